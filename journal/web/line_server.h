#pragma once
// The line view's web server: the page (HTML, CSS and script embedded in the program) and
// one JSON answer, GET /api/view?window=hour|shift|day. Read-only by construction: the
// only routes are GETs, and the source is opened for reading. With a token, /api/view
// answers 401 unless the request carries "Authorization: Bearer <token>" (the page reads
// it from its address's #fragment, which never reaches the server or its logs).
// A source that cannot be opened or read is answered 503 with the reason, and opened
// afresh on a later request, so the page recovers when the journal or the server does.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "journal/sql_source.h"

namespace httplib {
class Server;
}

namespace prov::journal::web {

// Opens the source; null with the reason in `error`.
using SourceOpener = std::function<std::unique_ptr<SqlSource>(std::string& error)>;
// Milliseconds since 1970-01-01 UTC.
using UtcNow = std::function<int64_t()>;

struct ServerOptions {
    std::string token;   // empty: no token asked
    std::string source;  // what the page names as its source (a file, a server)
    // Seconds between attempts to open a source that failed (a central server that is down
    // is not asked on every poll).
    int64_t reopenAfterMs = 2000;
};

class LineServer final {
public:
    LineServer(ServerOptions options, SourceOpener open, UtcNow now);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Binds to host:port (port 0: any free port). False when it cannot.
    bool Bind(const std::string& host, int port);
    int Port() const { return m_port; }
    // Serves until Stop (from another thread or a signal watcher).
    bool Serve();
    void Stop();

    // The answer to /api/view for a window name: HTTP status and JSON body.
    std::pair<int, std::string> View(const std::string& window);

private:
    void Routes();
    bool Authorised(const std::string& authorization) const;

    ServerOptions m_options;
    SourceOpener m_open;
    UtcNow m_now;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::mutex m_mutex;  // the source is used by one request at a time
    std::unique_ptr<SqlSource> m_source;
    int64_t m_lastOpenFailMs = 0;
    std::string m_lastError;
};

// The page's assets, embedded at build time.
extern const char kLineIndexHtml[];
extern const char kLineAppJs[];
extern const char kLineAppCss[];

}  // namespace prov::journal::web
