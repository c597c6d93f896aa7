/*
 * Writes jobs with SqliteJournal and checks the JSON that BuildLineView makes from the file:
 * per-station and per-row counts, totals, failures, jobs in flight, and that the per-hour counts
 * table answers exactly as reading every job does. The fixture writes each record through a
 * journal opened and closed around it, and reads through OpenSqliteSource, so a view sees only
 * finished records. Further tests cover HTML escaping of names in the report, the attribute files
 * counted per run, and the fixed set of window names.
 */
#include "journal/web/line_view.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "journal/sqlite_journal.h"
#include "journal/web/line_report.h"
#include "tests/journal/journal_fixture.h"

namespace prov::journal::web {
namespace {

// The default view window is the hour from kFrom to kTo.
constexpr int64_t kFrom = 1765800000000;
constexpr int64_t kTo = kFrom + 3600 * 1000;

class LineViewTest : public ::testing::Test {
protected:
    void SetUp() override { m_file = m_dir.File("journal.db"); }

    // One journal per record, closed at once, so the file holds it before the next View reads.
    void Record(const JobRecord& job) {
        SqliteJournal journal(m_file, nullptr);
        journal.RecordJob(job);
    }
    JobRecord Job(int n, bool success, const std::string& station, int row) {
        // The location text and the row number are set together: row 3 becomes location "1-3",
        // which the view reports back.
        JobRecord job = test::SampleJob(n, success, station, "1-" + std::to_string(row));
        job.row = row;
        return job;
    }
    nlohmann::json View(int64_t from = kFrom, int64_t to = kTo) {
        std::string error;
        auto source = OpenSqliteSource(m_file, error);
        EXPECT_TRUE(source) << error;
        nlohmann::json view;
        EXPECT_TRUE(BuildLineView(*source, from, to, view, error)) << error;
        return view;
    }

    test::TempDir m_dir;
    std::string m_file;
};

TEST_F(LineViewTest, RowsCarryTheirCountsAndTheLastResultOnly) {
    Record(Job(1, false, "st1", 3));
    Record(Job(2, true, "st1", 3));  // the later job on row 3 sets its colour
    Record(Job(3, false, "st1", 5));
    Record(Job(4, true, "st2", 1));
    Record(Job(5000, false, "st2", 1));  // outside the window
    nlohmann::json view = View();

    ASSERT_EQ(view["stations"].size(), 2u);
    const nlohmann::json& st1 = view["stations"][0];
    EXPECT_EQ(st1["name"], "st1");
    EXPECT_EQ(st1["jobs"], 3);
    EXPECT_EQ(st1["succeeded"], 1);
    // Each station has 16 row entries, indexed from zero: row n sits at index n - 1, so rows[2] is
    // row 3.
    ASSERT_EQ(st1["rows"].size(), 16u);
    // Row 3 had jobs 1 (failed) and 2 (succeeded): two jobs, one success, and the last outcome is
    // job 2's.
    EXPECT_EQ(st1["rows"][2]["jobs"], 2);
    EXPECT_EQ(st1["rows"][2]["succeeded"], 1);
    EXPECT_EQ(st1["rows"][2]["last"]["outcome"], "success");
    EXPECT_EQ(st1["rows"][2]["location"], "1-3");
    EXPECT_EQ(st1["rows"][4]["last"]["outcome"], "failure");
    // Row 1 of st1 had no job, so its last result is null rather than an empty object.
    EXPECT_TRUE(st1["rows"][0]["last"].is_null());
    EXPECT_EQ(view["stations"][1]["jobs"], 1);
    EXPECT_EQ(view["stations"][1]["rows"][0]["last"]["outcome"], "success");

    // Job 5000 lies outside the window, so the totals count jobs 1 to 4 and their two successes.
    EXPECT_EQ(view["totals"]["jobs"], 4);
    EXPECT_EQ(view["totals"]["succeeded"], 2);
    ASSERT_EQ(view["failures"].size(), 1u);
    // One failure entry holds both in-window failures, jobs 1 and 3.
    EXPECT_EQ(view["failures"][0]["jobs"], 2);
    // The last failures, newest first, each with its items.
    ASSERT_EQ(view["last_failures"].size(), 2u);
    // Newest first: job 3 on row 5 comes before job 1 on row 3.
    EXPECT_EQ(view["last_failures"][0]["row"], 5);
    EXPECT_EQ(view["last_failures"][0]["serial"], "SN3");
    EXPECT_EQ(view["last_failures"][0]["items"][0]["result"], -8);
}

TEST_F(LineViewTest, AnEmptyWindowHasNoStationsAndZeroTotals) {
    Record(Job(1, true, "st1", 1));
    // The window starts at kTo, after the only job, so nothing falls in it.
    nlohmann::json view = View(kTo, kTo + 1000);
    EXPECT_TRUE(view["stations"].empty());
    EXPECT_EQ(view["totals"]["jobs"], 0);
    EXPECT_TRUE(view["totals"]["first_utc"].is_null());
}

// Runs SQL on a plain SQLite connection, used to strip tables and triggers so a file looks like a
// journal without them.
void RawExec(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Started at `startUtcMs` on `row`; the end record (Job(n, ...)) carries the same id.
JobRecord Started(int n, int row, int64_t startUtcMs) {
    // Same n as a later Job(n, ...), hence the same job id, so an end record can match this start.
    JobRecord job = test::SampleJob(n, true, "st1", "1-" + std::to_string(row));
    job.row = row;
    job.startUtcMs = startUtcMs;
    return job;
}

TEST_F(LineViewTest, JobsInFlightAreStartsWithoutAnEndAndGoStaleAfterTheBound) {
    {
        SqliteJournal journal(m_file, nullptr);
        journal.RecordStart(Started(1, 2, kTo - 60 * 1000));             // still running
        journal.RecordStart(Started(2, 3, kTo - kInFlightStaleMs - 1));  // station stopped
        journal.RecordStart(Started(3, 4, kTo - 30 * 1000));
        journal.RecordJob(Job(3, true, "st1", 4));       // ended: no longer in flight
        journal.RecordStart(Started(4, 5, kTo + 1000));  // after the view's moment
    }
    // Jobs 1 and 2 have starts and no end within the file; job 3 ended and job 4 started after
    // kTo, so both are left out.
    nlohmann::json flying = View()["in_flight"];
    ASSERT_EQ(flying.size(), 2u) << flying.dump();
    EXPECT_EQ(flying[0]["row"], 2);
    EXPECT_EQ(flying[0]["location"], "1-2");
    EXPECT_EQ(flying[0]["serial"], "SN1");
    EXPECT_EQ(flying[0]["start_utc"], kTo - 60 * 1000);
    // Started 60 s before kTo, well inside the staleness bound.
    EXPECT_FALSE(flying[0]["stale"].get<bool>());
    EXPECT_EQ(flying[1]["row"], 3);
    EXPECT_TRUE(flying[1]["stale"].get<bool>());
}

// The start and the end of one job may sit in two of the station's files (the journal moved
// on mid-job); a journal written before starts were kept has none and still reads.
TEST_F(LineViewTest, InFlightAcrossTheStationsFilesAndInOlderJournals) {
    // A second file beside the first with the journal- prefix; OpenStationSource reads both as one
    // station.
    const std::string later = m_dir.File("journal-20260101T000000000.db");
    {
        SqliteJournal first(m_file, nullptr);
        first.RecordStart(Started(1, 2, kTo - 1000));
        first.RecordStart(Started(2, 3, kTo - 1000));
        // Job 1 starts in the first file and ends in the second; only job 2 is still without an
        // end.
        SqliteJournal second(later, nullptr);
        second.RecordJob(Job(1, true, "st1", 2));
    }
    std::string error;
    auto station = OpenStationSource(m_file, error);
    ASSERT_TRUE(station) << error;
    nlohmann::json view;
    ASSERT_TRUE(BuildLineView(*station, kFrom, kTo, view, error)) << error;
    ASSERT_EQ(view["in_flight"].size(), 1u) << view["in_flight"].dump();
    EXPECT_EQ(view["in_flight"][0]["row"], 3);

    // Without the starts table and its trigger the file reads as a journal that never kept starts.
    RawExec(m_file, "DROP TRIGGER job_starts_end; DROP TABLE job_starts;");
    EXPECT_TRUE(View()["in_flight"].empty());
    // No job ends were written to m_file itself (job 1's end is in the other file), so its totals
    // are zero.
    EXPECT_EQ(View()["totals"]["jobs"], 0);
}

// The per-hour counts answer exactly what reading every job answers, whatever the window's
// edges: jobs on both sides of hour boundaries, at the window's ends, in a journal whose
// counts were built when an older journal was opened (the first half) and kept by the
// trigger since (the second).
TEST_F(LineViewTest, HourlyCountsAnswerExactlyAsTheJobsDo) {
    constexpr int64_t kHour = 3600 * 1000;
    // kFrom rounded down to a multiple of an hour.
    const int64_t base = kFrom / kHour * kHour;  // an hour boundary
    auto job = [&](int n, int64_t start) {
        // Job n succeeds unless n is a multiple of 3, goes to st0 or st1 by parity, to rows 1 to
        // 4, lasts 700 ms; a failure's result is -(n % 5), so n = 3 gives -3 and n = 9 gives -4.
        JobRecord r = Job(n, n % 3 != 0, "st" + std::to_string(n % 2), 1 + n % 4);
        r.startUtcMs = start;
        r.endUtcMs = start + 700;
        r.resultCode = r.success ? 0 : -(n % 5);
        return r;
    };
    // Starts on both sides of hour boundaries: one millisecond before base, at it, just after, the
    // last millisecond of an hour, and the next hour's first.
    const int64_t starts[] = {base - 1,
                              base,
                              base + 1,
                              base + kHour - 1,
                              base + kHour,
                              base + 90000,
                              base + 2 * kHour,
                              base + 2 * kHour + 5,
                              base + 3 * kHour - 1,
                              base + 4 * kHour + 1};
    {
        SqliteJournal journal(m_file, nullptr);
        for (int n = 0; n < 5; ++n) {
            journal.RecordJob(job(n, starts[n]));
        }
    }
    // Removing the hour counts and their trigger after five jobs means the next open has to build
    // the counts from the jobs already there.
    RawExec(m_file, "DROP TRIGGER job_hours_insert; DROP TABLE job_hours;");
    {
        SqliteJournal journal(m_file, nullptr);  // counts the jobs there
        for (int n = 5; n < 10; ++n) {
            journal.RecordJob(job(n, starts[n]));
        }
    }
    // A copy without the hour table, whose source has no HoursTable, so BuildLineView must read
    // every job to answer.
    const std::string plain = m_dir.File("plain.db");
    std::filesystem::copy_file(m_file, plain);
    RawExec(plain, "DROP TABLE job_hours;");

    const struct {
        const char* name;
        int64_t from, to;
    } kWindows[] = {
        {"whole hours", base, base + 3 * kHour},
        {"edges inside hours", base + 1, base + 3 * kHour - 1},
        {"less than an hour", base + 10, base + kHour - 10},
        {"an hour and a bit", base - 1, base + kHour + 1},
        {"everything", base - kHour, base + 5 * kHour},
        {"nothing", base + 5 * kHour, base + 6 * kHour},
    };
    for (const auto& w : kWindows) {
        SCOPED_TRACE(w.name);
        std::string error;
        auto counted = OpenSqliteSource(m_file, error);
        auto read = OpenSqliteSource(plain, error);
        ASSERT_TRUE(counted && read) << error;
        ASSERT_NE(counted->HoursTable(), nullptr);
        ASSERT_EQ(read->HoursTable(), nullptr);
        nlohmann::json fast, slow;
        ASSERT_TRUE(BuildLineView(*counted, w.from, w.to, fast, error)) << error;
        ASSERT_TRUE(BuildLineView(*read, w.from, w.to, slow, error)) << error;
        // Compared as dumped text, so counts, nulls and key order must all match.
        EXPECT_EQ(fast.dump(), slow.dump());
    }
    nlohmann::json all = View(base - kHour, base + 5 * kHour);
    // Guards the comparison above: identical answers from empty windows alone would prove nothing.
    EXPECT_EQ(all["totals"]["jobs"], 10) << "the windows above are not all empty";
}

TEST_F(LineViewTest, HostileNamesStayTextInJsonAndHtml) {
    // The station name ends in two bytes that are not UTF-8 after the markup characters.
    const std::string hostile = "<script>alert(1)</script>\"&'\xff\xfe";
    JobRecord job = Job(1, false, hostile, 2);
    job.serial = "<img src=x onerror=alert(2)>";
    Record(job);
    nlohmann::json view = View();
    // Bytes that are not UTF-8 are replaced, not a reason to fail the whole answer.
    std::string text;
    // nlohmann's dump throws on invalid UTF-8 by default; DumpJson must replace those bytes and
    // still return text.
    ASSERT_NO_THROW(text = DumpJson(view));
    nlohmann::json back = nlohmann::json::parse(text);
    // Replacement touches only the bad bytes: the name still starts with the markup text
    // unchanged.
    EXPECT_EQ(back["stations"][0]["name"].get<std::string>().rfind("<script>alert(1)</script>", 0),
              0u);

    std::ostringstream html;
    // The source name given here is markup too and must come out escaped like the job data.
    WriteReport(view, nlohmann::json::array(), "<source>", html);
    EXPECT_EQ(html.str().find("<script"), std::string::npos);
    EXPECT_EQ(html.str().find("<img"), std::string::npos);
    EXPECT_EQ(html.str().find("<source>"), std::string::npos);
    // All five markup characters of the name appear in escaped form, in order.
    EXPECT_NE(html.str().find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;"),
              std::string::npos);
}

TEST(HtmlEscape, EscapesEveryMarkupCharacter) {
    // Text without markup characters comes back unchanged.
    EXPECT_EQ(HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(HtmlEscape("plain 1-2-3"), "plain 1-2-3");
}

TEST_F(LineViewTest, ReportNamesTheAttributeFilesByContent) {
    Record(Job(1, true, "st1", 1));
    {
        SqliteJournal journal(m_file, nullptr);
        RunRecord run;
        run.runId = "run-1";
        run.station = "st1";
        run.startUtcMs = kFrom + 10;
        // Both runs below name the same file content, so the report lists it once.
        run.files.push_back({1, "/attr/a.bin", std::string(64, 'b'), "0011", "ffee"});
        journal.RecordRun(run);
        run.runId = "run-2";
        journal.RecordRun(run);
    }
    std::string error;
    auto source = OpenSqliteSource(m_file, error);
    ASSERT_TRUE(source) << error;
    nlohmann::json files;
    ASSERT_TRUE(ReadRunFiles(*source, kFrom, kTo, files, error)) << error;
    ASSERT_EQ(files.size(), 1u);
    // One file entry counted across both runs.
    EXPECT_EQ(files[0]["runs"], 2);
    EXPECT_EQ(files[0]["product_id"], "0011");

    std::ostringstream html;
    ASSERT_TRUE(Report(*source, "journal.db", kFrom, kTo, html, error)) << error;
    // The 64-character hash text appears in the report.
    EXPECT_NE(html.str().find(std::string(64, 'b')), std::string::npos);
    EXPECT_NE(html.str().find("<svg"), std::string::npos);
    EXPECT_EQ(html.str().find("<script"), std::string::npos);  // nothing to run offline
}

TEST(WindowLength, KnowsTheThreeWindowsOnly) {
    int64_t ms = 0;
    EXPECT_TRUE(WindowLength("shift", ms));
    // A shift is eight hours.
    EXPECT_EQ(ms, 8 * kHourMs);
    // Only the exact names count: empty, wrong case, a trailing space, an unknown window and SQL
    // text all fail.
    for (const char* bad : {"", "Hour", "hour ", "week", "1 OR 1=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(WindowLength(bad, ms));
    }
}

}  // namespace
}  // namespace prov::journal::web
