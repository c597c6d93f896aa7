/*
 * Serves the line view over HTTP: three embedded assets and GET /api/view, all with the same
 * hardening headers. A request to /api/view passes the bearer-token check and a parameter check,
 * then reaches View. View holds m_mutex while it opens the source on demand, builds the view for
 * the window ending now, and adds the source, window and time. A failed open is remembered with
 * its time and message, and requests within reopenAfterMs get that error without a new attempt. A
 * failed read drops the source so the next request reopens it.
 */
#include "journal/web/line_server.h"

#include <httplib.h>

#include <utility>

#include "journal/web/line_view.h"

namespace prov::journal::web {
namespace {

constexpr int kHttpOk = 200;
constexpr int kHttpBadRequest = 400;
constexpr int kHttpUnauthorised = 401;
constexpr int kHttpUnavailable = 503;

// Nothing but the program's own files: no inline script, nothing from elsewhere.
const char* const kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Harden(httplib::Response& res) {
    res.set_header("Content-Security-Policy", kContentPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

// Equal texts, in a time that does not depend on where they first differ.
bool SameSecret(const std::string& a, const std::string& b) {
    // A length mismatch already sets diff. The loop runs over a's length only, indexing b modulo
    // its size, so the work follows the supplied text's length rather than the token's contents.
    // An empty token never matches.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    }
    return diff == 0 && !b.empty();
}

std::string ErrorJson(const std::string& source, const std::string& error) {
    return DumpJson({{"ok", false}, {"source", source}, {"error", error}});
}

}  // namespace

LineServer::LineServer(ServerOptions options, SourceOpener open, UtcNow now)
    : m_options(std::move(options)),
      m_open(std::move(open)),
      m_now(std::move(now)),
      m_server(std::make_unique<httplib::Server>()) {
    Routes();
}

LineServer::~LineServer() = default;

bool LineServer::Authorised(const std::string& authorization) const {
    // An empty token turns the check off. Otherwise the header must begin with the exact,
    // case-sensitive text Bearer and a space.
    if (m_options.token.empty()) {
        return true;
    }
    const std::string prefix = "Bearer ";
    if (authorization.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return SameSecret(authorization.substr(prefix.size()), m_options.token);
}

std::pair<int, std::string> LineServer::View(const std::string& window) {
    int64_t length = 0;
    // The window name is checked before taking the lock, so a bad name costs no source work.
    if (!WindowLength(window, length)) {
        return {kHttpBadRequest, ErrorJson(m_options.source, "unknown window")};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = m_now();
    std::string error;
    if (!m_source) {
        // With reopenAfterMs at 2000 and a failed open at t = 10000, requests up to t = 11999 get
        // the cached error, and the one at 12000 tries again.
        if (m_lastOpenFailMs != 0 && now - m_lastOpenFailMs < m_options.reopenAfterMs) {
            return {kHttpUnavailable, ErrorJson(m_options.source, m_lastError)};
        }
        m_source = m_open(error);
        if (!m_source) {
            m_lastOpenFailMs = now;
            m_lastError = error;
            return {kHttpUnavailable, ErrorJson(m_options.source, error)};
        }
        m_lastOpenFailMs = 0;
    }
    nlohmann::json view;
    // The end is exclusive, so the range ends at now + 1 to keep a job starting in this very
    // millisecond.
    if (!BuildLineView(*m_source, now - length, now + 1, view, error)) {
        // Opened afresh next time: a replaced file or a restarted server is found again.
        m_source.reset();
        m_lastError = "reading failed: " + error;
        return {kHttpUnavailable, ErrorJson(m_options.source, m_lastError)};
    }
    view["ok"] = true;
    view["source"] = m_options.source;
    view["window"] = window;
    view["now_utc"] = now;
    return {kHttpOk, DumpJson(view)};
}

void LineServer::Routes() {
    auto asset = [this](const char* path, const char* body, const char* type) {
        m_server->Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
            Harden(res);
            res.set_content(body, type);
        });
    };
    asset("/", kLineIndexHtml, "text/html; charset=utf-8");
    asset("/app.js", kLineAppJs, "text/javascript; charset=utf-8");
    asset("/app.css", kLineAppCss, "text/css; charset=utf-8");
    m_server->Get("/api/view", [this](const httplib::Request& req, httplib::Response& res) {
        Harden(res);
        if (!Authorised(req.get_header_value("Authorization"))) {
            res.status = kHttpUnauthorised;
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_content(ErrorJson(m_options.source, "token missing or wrong"),
                            "application/json");
            return;
        }
        // Only the window parameter is accepted; any other parameter is refused rather than
        // ignored.
        if (req.params.size() > 1 || (req.params.size() == 1 && !req.has_param("window"))) {
            res.status = kHttpBadRequest;
            res.set_content(ErrorJson(m_options.source, "unknown parameter"), "application/json");
            return;
        }
        // Without a window parameter the hour window is used.
        auto [status, body] =
            View(req.has_param("window") ? req.get_param_value("window") : "hour");
        res.status = status;
        res.set_content(body, "application/json");
    });
    // Every other answer (unknown path, other methods, malformed requests) carries a
    // short text and nothing of the request.
    // The error handler also runs after our own handlers' 4xx and 5xx answers: those keep
    // their JSON body.
    m_server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        Harden(res);
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
        }
    });
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            Harden(res);
            res.status = 500;
            res.set_content("500\n", "text/plain");
        });
    m_server->set_payload_max_length(0);
}

bool LineServer::Bind(const std::string& host, int port) {
    if (port == 0) {
        // bind_to_any_port returns the chosen port, or a value not above zero when binding fails.
        m_port = m_server->bind_to_any_port(host);
        return m_port > 0;
    }
    if (!m_server->bind_to_port(host, port)) {
        return false;
    }
    m_port = port;
    return true;
}

bool LineServer::Serve() {
    return m_server->listen_after_bind();
}

void LineServer::Stop() {
    m_server->stop();
}

}  // namespace prov::journal::web
