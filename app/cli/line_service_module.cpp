// The module behind LineService: the line server itself. Only the entry point is exported
// (the static libraries' symbols stay inside, see CMakeLists.txt).
#include "app/cli/line_service.h"

namespace prov {
namespace {

class ModuleLineService final : public LineService {
public:
    ModuleLineService(const journal::web::ServerOptions& options,
                      const journal::web::SourceOpener& open, const journal::web::UtcNow& now)
        : m_server(options, open, now) {}

    bool Bind(const std::string& host, int port) override { return m_server.Bind(host, port); }
    int Port() const override { return m_server.Port(); }
    bool Serve() override { return m_server.Serve(); }
    void Stop() override { m_server.Stop(); }

private:
    journal::web::LineServer m_server;
};

}  // namespace
}  // namespace prov

extern "C" __attribute__((visibility("default"))) prov::LineService* provisor_line_service_create(
    const prov::journal::web::ServerOptions& options, const prov::journal::web::SourceOpener& open,
    const prov::journal::web::UtcNow& now) {
    return new prov::ModuleLineService(options, open, now);
}
