/*
 * Runs a LineServer over a real journal file on a loopback port and sends it HTTP requests through
 * httplib, checking bearer-token access, the answers to malformed or unexpected requests, and how
 * a missing or damaged journal is reported. Start binds port 0 so the system picks a free port,
 * runs Serve on its own thread and points a client at the bound port. TearDown stops the server
 * before joining that thread. The server opens the journal through the factory given to it, so the
 * tests that record a job after Start see that job in the next answer.
 */
#include "journal/web/line_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>
#include <thread>

#include "journal/sqlite_journal.h"
#include "tests/journal/journal_fixture.h"

namespace prov::journal::web {
namespace {

constexpr const char* kToken = "s3cret-token";

class LineServerTest : public ::testing::Test {
protected:
    void Start(const std::string& token) {
        ServerOptions options;
        options.token = token;
        options.source = m_file;
        // Set to 0: the missing-journal test expects a job recorded after a failed request to be
        // found by the very next request.
        options.reopenAfterMs = 0;
        m_server = std::make_unique<LineServer>(
            options, [this](std::string& error) { return OpenSqliteSource(m_file, error); },
            [this] { return m_now.load(); });
        ASSERT_TRUE(m_server->Bind("127.0.0.1", 0));
        m_thread = std::thread([this] { m_server->Serve(); });
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_server->Port());
        m_client->set_connection_timeout(5);
    }
    // Only a test that called Start has a server; Stop must come before join, since join waits for
    // Serve to return.
    void TearDown() override {
        if (m_server) {
            m_server->Stop();
            m_thread.join();
        }
    }
    // Each call opens and closes its own journal, so the record is complete in the file before the
    // server reads it.
    void RecordJob(int n) {
        SqliteJournal journal(m_file, nullptr);
        journal.RecordJob(test::SampleJob(n));
    }
    int Status(const std::string& path, const httplib::Headers& headers = {}) {
        auto res = m_client->Get(path, headers);
        // A missing response (connection refused or timed out) gives -1, which no expected status
        // matches.
        return res ? res->status : -1;
    }

    test::TempDir m_dir;
    std::string m_file = m_dir.File("journal.db");
    // Held fixed and read atomically by the server thread through the clock lambda.
    std::atomic<int64_t> m_now{1765800000000 + 60 * 1000};
    std::unique_ptr<LineServer> m_server;
    std::thread m_thread;
    std::unique_ptr<httplib::Client> m_client;
};

TEST_F(LineServerTest, AnswersTheViewWithTheRightTokenOnly) {
    RecordJob(1);
    Start(kToken);
    const httplib::Headers right = {{"Authorization", std::string("Bearer ") + kToken}};
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer s3cret-tokex"}}, 401},
        {"token prefix", {{"Authorization", "Bearer s3cret"}}, 401},
        {"token as basic", {{"Authorization", std::string("Basic ") + kToken}}, 401},
        {"right token", right, 200},
    };
    // Each near miss (one character off, a prefix of the token, the right token under the Basic
    // scheme) must get 401; only the exact bearer token gets 200.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Status("/api/view?window=hour", c.headers), c.status);
    }
    auto res = m_client->Get("/api/view?window=hour", right);
    ASSERT_TRUE(res);
    nlohmann::json view = nlohmann::json::parse(res->body);
    EXPECT_EQ(view["ok"], true);
    EXPECT_EQ(view["totals"]["jobs"], 1);
    // The page itself holds no data and loads without the token.
    EXPECT_EQ(Status("/"), 200);
    // The script asset is served without the token as well.
    EXPECT_EQ(Status("/app.js"), 200);
}

// The empty token turns access checks off (a request with no header gets 200 in the
// missing-journal test), so each 4xx here comes from the request itself.
TEST_F(LineServerTest, HostileRequestsGetA4xxAndNothingElse) {
    RecordJob(1);
    Start("");
    struct Case {
        const char* name;
        const char* path;
        int status;
    } cases[] = {
        {"unknown window", "/api/view?window=week", 400},
        {"SQL in the window", "/api/view?window=hour%27%20OR%201=1--", 400},
        {"unknown parameter", "/api/view?window=hour&station=x", 400},
        {"unknown path", "/etc/passwd", 404},
        {"path climbing out", "/../../etc/passwd", 400},
        {"encoded climb", "/%2e%2e/%2e%2e/etc/passwd", 404},
        {"asset under another name", "/app.js/../journal.db", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = m_client->Get(c.path);
        ASSERT_TRUE(res);
        // Any 4xx passes; the test does not fix the exact code, only that no request reaches a 5xx
        // or a 2xx.
        EXPECT_GE(res->status, 400);
        EXPECT_LT(res->status, 500);
        EXPECT_EQ(res->body.find("IDS_"), std::string::npos);  // no journal data
    }
    // Writes are not routes at all.
    auto post = m_client->Post("/api/view", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_GE(post->status, 400);
    EXPECT_LT(post->status, 500);
}

// No file exists at m_file yet: the view answers 503 with ok false rather than an empty view.
TEST_F(LineServerTest, AMissingJournalIsReportedAndFoundOnceItExists) {
    Start("");
    auto res = m_client->Get("/api/view?window=hour");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(nlohmann::json::parse(res->body)["ok"], false);
    RecordJob(1);
    res = m_client->Get("/api/view?window=hour");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body)["totals"]["jobs"], 1);
}

// 8192 bytes of text are not a database, so the answer must be a 503 whose error names the
// journal, not zero totals.
TEST_F(LineServerTest, ADamagedJournalIsReportedNotServedAsEmpty) {
    m_dir.Write("journal.db", std::string(8192, 'x'));
    Start("");
    auto res = m_client->Get("/api/view?window=day");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(nlohmann::json::parse(res->body)["error"].get<std::string>().find("journal"),
              std::string::npos);
}

}  // namespace
}  // namespace prov::journal::web
