// Reading the journal back: filters, the three list formats, the summary.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "journal/pg_central.h"

#include "journal/journal_query.h"
#include "journal/sqlite_journal.h"
#include "tests/journal/journal_fixture.h"

namespace prov::test {
namespace {

// Fills a SQLite journal with six jobs across two stations and three ports, then reads it back
// through OpenSqliteSource. ListJobs is checked for filtering by time window, location, station,
// outcome and serial, for start order, for CSV quoting and for item details in JSON lines.
// Summarise is checked for yield per port and station and for failure groups. Further tests check
// that OpenSqliteSource refuses a missing file, junk, a FIFO and a file the caller may not read,
// each with a telling error, and that a connection string libpq cannot parse is reported by key
// without its text.
class JournalQueryTest : public ::testing::Test {
protected:
    // SampleJob(n) starts at a base time plus n seconds, so jobs 1 to 6 start one second apart in
    // recording order, which the time filter relies on.
    void SetUp() override {
        journal::SqliteJournal j(m_dir.File("journal.db"), nullptr);
        // st1: port 1-1-1 two successes, one failure (item 1, -8); port 1-1-2 one failure
        // (item 1, -8) and one success with an unconfirmed item. st2: one readiness failure.
        j.RecordJob(SampleJob(1, true, "st1", "1-1-1"));
        j.RecordJob(SampleJob(2, true, "st1", "1-1-1"));
        j.RecordJob(SampleJob(3, false, "st1", "1-1-1"));
        j.RecordJob(SampleJob(4, false, "st1", "1-1-2"));
        // A serial with a comma and quotes exercises CSV quoting and lets the JSON test pick this
        // one job by exact serial.
        journal::JobRecord unconfirmed = SampleJob(5, true, "st1", "1-1-2");
        unconfirmed.items[0].result = -4;
        unconfirmed.items[0].confirmed = false;
        unconfirmed.serial = "SN,\"quoted\"";
        j.RecordJob(unconfirmed);
        journal::JobRecord notReady = SampleJob(6, false, "st2", "2-1");
        // With no items and readyResult -6 this job failed before any write; it forms its own
        // failure group in the summary.
        notReady.items.clear();
        notReady.readyResult = -6;
        notReady.resultCode = -6;
        notReady.statusKey = "IDS_TEST_DEVICE_ERROR";
        j.RecordJob(notReady);
        std::string error;
        m_source = journal::OpenSqliteSource(m_dir.File("journal.db"), error);
        ASSERT_TRUE(m_source) << error;
    }
    std::string List(const journal::JobFilter& filter, journal::ListFormat format) {
        std::ostringstream out;
        std::string error;
        // EXPECT rather than ASSERT keeps one failing list from stopping the loop over filter
        // cases.
        EXPECT_TRUE(journal::ListJobs(*m_source, filter, format, 0, out, error)) << error;
        return out.str();
    }
    std::vector<std::string> Serials(const journal::JobFilter& filter) {
        std::vector<std::string> serials;
        // Each output line is one job's JSON object, so the serials come out in list order.
        std::istringstream lines(List(filter, journal::ListFormat::JsonLines));
        for (std::string line; std::getline(lines, line);) {
            serials.push_back(nlohmann::json::parse(line).at("serial").get<std::string>());
        }
        return serials;
    }

    TempDir m_dir;
    std::unique_ptr<journal::SqlSource> m_source;
};

struct FilterCase {
    const char* name;
    journal::JobFilter filter;
    std::vector<std::string> serials;
};

TEST_F(JournalQueryTest, FiltersSelectTheRightJobsInStartOrder) {
    // t0 is job 0's start, so job n starts at t0 + n*1000: the window from t0+2000 to t0+4000
    // holds jobs 2 and 3, and job 4, starting exactly at t0+4000, falls outside.
    const int64_t t0 = SampleJob(0).startUtcMs;
    // Fields are set in order from, to, location, station, outcome, serial, with {} or an empty
    // string leaving a field unfiltered; the last case passes a quote and SQL keywords as a
    // location and expects no rows, so values are matched only as data.
    const FilterCase cases[] = {
        {"everything", {}, {"SN1", "SN2", "SN3", "SN4", "SN,\"quoted\"", "SN6"}},
        {"from is inclusive, to exclusive", {t0 + 2000, t0 + 4000, "", "", "", ""}, {"SN2", "SN3"}},
        {"location", {{}, {}, "1-1-2", "", "", ""}, {"SN4", "SN,\"quoted\""}},
        {"station", {{}, {}, "", "st2", "", ""}, {"SN6"}},
        {"outcome", {{}, {}, "", "", "failure", ""}, {"SN3", "SN4", "SN6"}},
        {"serial", {{}, {}, "", "", "", "SN2"}, {"SN2"}},
        {"a quote in a value is only a value", {{}, {}, "' OR 1=1 --", "", "", ""}, {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serials(c.filter), c.serials);
    }
}

TEST_F(JournalQueryTest, CsvQuotesAndJsonLinesCarryTheItems) {
    journal::JobFilter filter;
    filter.location = "1-1-2";
    std::string csv = List(filter, journal::ListFormat::Csv);
    // rfind at position 0 succeeds only when the output begins with this header.
    EXPECT_EQ(csv.rfind("job_id,run_id,station,", 0), 0u);
    // The serial's inner quotes are doubled and the whole field quoted because it holds a comma.
    EXPECT_NE(csv.find(",\"SN,\"\"quoted\"\"\","), std::string::npos);
    // Three newlines: the header and the two jobs at 1-1-2.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);

    filter.serial = "SN,\"quoted\"";
    // Adding the serial leaves a single job, so the whole output parses as one JSON object.
    nlohmann::json line = nlohmann::json::parse(List(filter, journal::ListFormat::JsonLines));
    EXPECT_EQ(line.at("unconfirmed"), 1);
    EXPECT_EQ(line.at("items").at(0).at("result"), -4);
    EXPECT_EQ(line.at("items").at(0).at("confirmed"), false);
    // The start time is written in FormatUtc's text form, not as milliseconds.
    EXPECT_EQ(line.at("start"), journal::FormatUtc(SampleJob(5).startUtcMs));
}

TEST_F(JournalQueryTest, SummaryGivesYieldPerPortAndStationAndFailureReasons) {
    journal::Summary s;
    std::string error;
    ASSERT_TRUE(journal::Summarise(*m_source, {}, s, error)) << error;
    // Job 5 counts as a success despite its unconfirmed item, so jobs 1, 2 and 5 make the three.
    EXPECT_EQ(s.jobs, 6);
    EXPECT_EQ(s.succeeded, 3);
    EXPECT_EQ(s.unconfirmedItems, 1);  // the -4 (failed writes are failures, not unconfirmed)
    EXPECT_EQ(s.jobsWithUnconfirmed, 1);
    EXPECT_EQ(s.perPort[1].unconfirmedItems, 1);
    // Ports come in the order 1-1-1, 1-1-2, then st2's 2-1, which is why index 1 above holds job
    // 5's unconfirmed item.
    ASSERT_EQ(s.perPort.size(), 3u);
    EXPECT_EQ(s.perPort[0].location, "1-1-1");
    EXPECT_EQ(s.perPort[0].jobs, 3);
    EXPECT_EQ(s.perPort[0].succeeded, 2);
    EXPECT_EQ(s.perPort[2].station, "st2");
    ASSERT_EQ(s.perStation.size(), 2u);
    // Station st1 holds jobs 1 to 5, three of them successes.
    EXPECT_EQ(s.perStation[0].jobs, 5);
    EXPECT_EQ(s.perStation[0].succeeded, 3);
    // Jobs 3 and 4 share a status key and -8, so they form one group of two; job 6 forms the
    // second.
    ASSERT_EQ(s.failures.size(), 2u);
    EXPECT_EQ(s.failures[0].statusKey, "IDS_WRITE_PERM_ATTR_ERROR");
    EXPECT_EQ(s.failures[0].resultCode, -8);
    EXPECT_EQ(s.failures[0].jobs, 2);
    EXPECT_EQ(s.failures[1].resultCode, -6);

    journal::JobFilter st2;
    st2.station = "st2";
    // Reusing s shows a second call replaces earlier counts: only job 6 remains, with one failure
    // group.
    ASSERT_TRUE(journal::Summarise(*m_source, st2, s, error)) << error;
    EXPECT_EQ(s.jobs, 1);
    EXPECT_EQ(s.failures.size(), 1u);
    std::ostringstream json;
    // Passing true gives JSON output, which is parsed back here.
    journal::WriteSummary(s, true, json);
    EXPECT_EQ(nlohmann::json::parse(json.str()).at("per_station").at(0).at("failed"), 1);
}

TEST(JournalSourceTest, RefusesFilesThatAreNoJournal) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(journal::OpenSqliteSource(dir.File("missing.db"), error));
    // The error checked below is the one from this second, junk-file call.
    EXPECT_FALSE(journal::OpenSqliteSource(dir.Write("x.db", std::string(512, 'x')), error));
    EXPECT_NE(error.find("not a provisioning journal"), std::string::npos) << error;
}

TEST(JournalSourceTest, FifoIsRefusedAtOnceAndAUserOutsideTheGroupIsToldWhy) {
    TempDir dir;
    const std::string fifo = dir.File("journal.db");
    // A FIFO at the journal's path; opening it must fail at once rather than block.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0664), 0);
    std::string error;
    EXPECT_FALSE(journal::OpenSqliteSource(fifo, error));  // would hang in SQLite's open
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    std::filesystem::remove(fifo);

    const std::string file = dir.File("journal.db");
    {
        journal::SqliteJournal j(file, nullptr);
        j.RecordJob(SampleJob(1));
    }
    // Directory 0755 and file 0660 leave the journal readable only to its owner and group.
    chmod(dir.Path().c_str(), 0755);
    chmod(file.c_str(), 0660);
    // Becoming another user needs root, so without it the test skips after the FIFO part has
    // already run.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a user outside the journal's group";
    }
    // The user switch happens in a forked child so the test process keeps its identity; the
    // child's exit code carries the result: 9 the switch failed, 2 the open succeeded, 3 the
    // message lacked a required part, 0 passed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const passwd* nobody = getpwnam("nobody");
        // Supplementary groups are dropped and the group set before setuid, since after it the
        // process can no longer change them.
        if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0) {
            // _exit skips the atexit handlers and test teardown the child inherited from the
            // parent.
            _exit(9);
        }
        std::string why;
        const bool opened = static_cast<bool>(journal::OpenSqliteSource(file, why));
        _exit(opened ? 2
              : why.find("permission denied") != std::string::npos &&
                      why.find("adduser") != std::string::npos &&
                      why.find("0660") != std::string::npos
                  ? 0
                  : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A connection string libpq cannot parse: the error names the key, never the text.
TEST(CentralConnectionTest, MalformedConnectionStringIsNamedByKeyWithoutItsText) {
    struct ConninfoCase {
        const char* name;
        const char* conninfo;
        const char* secret;
        const char* key;
    };
    // Each connection string carries a marker text that must not appear in the error, and a key
    // the error must name.
    const ConninfoCase cases[] = {
        {"password with a space", "host=db user=st password=ab se3cret dbname=f", "se3cret",
         "'password'"},
        {"unclosed quote", "host=db password='se3cret", "se3cret", "'password'"},
        {"unknown key", "host=db se3cret=1", "se3cret", "unknown key"},
    };
    for (const ConninfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        journal::PgShipTarget target(c.conninfo);
        std::string error;
        // Each case fails in parsing; the error must name the bad key, or say unknown key, and
        // leave out the marker.
        EXPECT_FALSE(target.Connect(error));
        EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
        EXPECT_NE(error.find(c.key), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace prov::test
