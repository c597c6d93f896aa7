#include "journal/web/line_view.h"

#include <gtest/gtest.h>

#include <sstream>

#include "journal/sqlite_journal.h"
#include "journal/web/line_report.h"
#include "tests/journal/journal_fixture.h"

namespace prov::journal::web {
namespace {

constexpr int64_t kFrom = 1765800000000;
constexpr int64_t kTo = kFrom + 3600 * 1000;

class LineViewTest : public ::testing::Test {
protected:
    void SetUp() override { m_file = m_dir.File("journal.db"); }

    void Record(const JobRecord& job) {
        SqliteJournal journal(m_file, nullptr);
        journal.RecordJob(job);
    }
    JobRecord Job(int n, bool success, const std::string& station, int row) {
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
    ASSERT_EQ(st1["rows"].size(), 16u);
    EXPECT_EQ(st1["rows"][2]["jobs"], 2);
    EXPECT_EQ(st1["rows"][2]["succeeded"], 1);
    EXPECT_EQ(st1["rows"][2]["last"]["outcome"], "success");
    EXPECT_EQ(st1["rows"][2]["location"], "1-3");
    EXPECT_EQ(st1["rows"][4]["last"]["outcome"], "failure");
    EXPECT_TRUE(st1["rows"][0]["last"].is_null());
    EXPECT_EQ(view["stations"][1]["jobs"], 1);
    EXPECT_EQ(view["stations"][1]["rows"][0]["last"]["outcome"], "success");

    EXPECT_EQ(view["totals"]["jobs"], 4);
    EXPECT_EQ(view["totals"]["succeeded"], 2);
    ASSERT_EQ(view["failures"].size(), 1u);
    EXPECT_EQ(view["failures"][0]["jobs"], 2);
    // The last failures, newest first, each with its items.
    ASSERT_EQ(view["last_failures"].size(), 2u);
    EXPECT_EQ(view["last_failures"][0]["row"], 5);
    EXPECT_EQ(view["last_failures"][0]["serial"], "SN3");
    EXPECT_EQ(view["last_failures"][0]["items"][0]["result"], -8);
}

TEST_F(LineViewTest, AnEmptyWindowHasNoStationsAndZeroTotals) {
    Record(Job(1, true, "st1", 1));
    nlohmann::json view = View(kTo, kTo + 1000);
    EXPECT_TRUE(view["stations"].empty());
    EXPECT_EQ(view["totals"]["jobs"], 0);
    EXPECT_TRUE(view["totals"]["first_utc"].is_null());
}

TEST_F(LineViewTest, HostileNamesStayTextInJsonAndHtml) {
    const std::string hostile = "<script>alert(1)</script>\"&'\xff\xfe";
    JobRecord job = Job(1, false, hostile, 2);
    job.serial = "<img src=x onerror=alert(2)>";
    Record(job);
    nlohmann::json view = View();
    // Bytes that are not UTF-8 are replaced, not a reason to fail the whole answer.
    std::string text;
    ASSERT_NO_THROW(text = DumpJson(view));
    nlohmann::json back = nlohmann::json::parse(text);
    EXPECT_EQ(back["stations"][0]["name"].get<std::string>().rfind("<script>alert(1)</script>", 0),
              0u);

    std::ostringstream html;
    WriteReport(view, nlohmann::json::array(), "<source>", html);
    EXPECT_EQ(html.str().find("<script"), std::string::npos);
    EXPECT_EQ(html.str().find("<img"), std::string::npos);
    EXPECT_EQ(html.str().find("<source>"), std::string::npos);
    EXPECT_NE(html.str().find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;"),
              std::string::npos);
}

TEST(HtmlEscape, EscapesEveryMarkupCharacter) {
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
    EXPECT_EQ(files[0]["runs"], 2);
    EXPECT_EQ(files[0]["product_id"], "0011");

    std::ostringstream html;
    ASSERT_TRUE(Report(*source, "journal.db", kFrom, kTo, html, error)) << error;
    EXPECT_NE(html.str().find(std::string(64, 'b')), std::string::npos);
    EXPECT_NE(html.str().find("<svg"), std::string::npos);
    EXPECT_EQ(html.str().find("<script"), std::string::npos);  // nothing to run offline
}

TEST(WindowLength, KnowsTheThreeWindowsOnly) {
    int64_t ms = 0;
    EXPECT_TRUE(WindowLength("shift", ms));
    EXPECT_EQ(ms, 8 * kHourMs);
    for (const char* bad : {"", "Hour", "hour ", "week", "1 OR 1=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(WindowLength(bad, ms));
    }
}

}  // namespace
}  // namespace prov::journal::web
