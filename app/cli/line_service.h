#pragma once
// The line view's web server as `journal serve` drives it. The server, and the HTTP library
// with the TLS stack it pulls in, live in a module beside the program that only
// `journal serve` loads: every other command (above all `run`) starts without them.

#include <memory>
#include <string>

#include "journal/web/line_server.h"

namespace prov {

class LineService {
public:
    virtual ~LineService() = default;
    // Binds to host:port (port 0: any free port). False when it cannot.
    virtual bool Bind(const std::string& host, int port) = 0;
    // The bound port; 0 before Bind.
    virtual int Port() const = 0;
    // Serves until Stop (from another thread). False when serving failed.
    virtual bool Serve() = 0;
    virtual void Stop() = 0;
};

// The module's file name (looked for beside the program) and its one entry point.
inline constexpr char kLineServiceModule[] = "provisor_line_server.so";
inline constexpr char kLineServiceEntry[] = "provisor_line_service_create";
using LineServiceFactory = LineService* (*)(const journal::web::ServerOptions& options,
                                            const journal::web::SourceOpener& open,
                                            const journal::web::UtcNow& now);

// Loads the module (once; it stays loaded) and makes a server. Null, with the cause in
// `error`, when the module is missing or not ours.
std::unique_ptr<LineService> LoadLineService(const journal::web::ServerOptions& options,
                                             const journal::web::SourceOpener& open,
                                             const journal::web::UtcNow& now, std::string& error);

}  // namespace prov
