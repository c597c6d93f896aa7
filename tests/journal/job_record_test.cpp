// Record model: UTC times, the items' JSON form, ids.
#include <set>

#include "journal/columns.h"
#include "tests/journal/journal_fixture.h"

namespace prov::test {
namespace {

struct UtcCase {
    const char* name;
    const char* text;
    bool ok;
    int64_t ms;
};
// Expected values computed with `date -u -d <text> +%s%3N`.
constexpr UtcCase kUtcCases[] = {
    {"date only", "2026-12-15", true, 1797292800000},
    {"minutes", "2026-12-15T08:30", true, 1797323400000},
    {"seconds and Z", "2026-12-15T08:30:05Z", true, 1797323405000},
    {"milliseconds, space", "2026-12-15 08:30:05.250", true, 1797323405250},
    {"leap day", "2024-02-29", true, 1709164800000},
    {"epoch", "1970-01-01T00:00:00Z", true, 0},
    {"no leap day", "2026-02-29", false, 0},
    {"month 13", "2026-13-01", false, 0},
    {"hour 24", "2026-12-15T24:00", false, 0},
    {"trailing junk", "2026-12-15x", false, 0},
    {"short year", "26-12-15", false, 0},
    {"empty", "", false, 0},
};

TEST(JobRecordTest, ParsesUtcTimesAndFormatsThemBack) {
    for (const UtcCase& c : kUtcCases) {
        SCOPED_TRACE(c.name);
        int64_t ms = -1;
        EXPECT_EQ(journal::ParseUtc(c.text, ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
            int64_t again = -1;
            ASSERT_TRUE(journal::ParseUtc(journal::FormatUtc(ms), again));
            EXPECT_EQ(again, ms);
        }
    }
    EXPECT_EQ(journal::FormatUtc(1797323405250), "2026-12-15T08:30:05.250Z");
}

TEST(JobRecordTest, ValuesRoundTripWithItemsAndVerification) {
    journal::JobRecord r = SampleJob(7, false);
    r.items[0].verify = journal::kVerifyMismatch;
    journal::ItemRecord unconfirmed = r.items[0];
    unconfirmed.id = 2;
    unconfirmed.result = -4;
    unconfirmed.confirmed = false;
    unconfirmed.verify = journal::kNotVerified;
    r.items.push_back(unconfirmed);
    r.resetSent = true;
    r.resetResult = -4;

    std::vector<std::string> values = journal::JobValues(r);
    ASSERT_EQ(values.size(), journal::kJobColumnCount);
    EXPECT_EQ(values[22], "1");  // the -4 item; the failed one was not taken as written
    journal::JobRecord back;
    ASSERT_TRUE(journal::JobFromValues(values, back));
    EXPECT_EQ(journal::JobValues(back), values);
    EXPECT_EQ(back.items[0].verify, journal::kVerifyMismatch);
    EXPECT_EQ(back.items[1].verify, journal::kNotVerified);

    values[5] = "x";  // row number
    EXPECT_FALSE(journal::JobFromValues(values, back));
    std::vector<journal::ItemRecord> items;
    EXPECT_FALSE(journal::JobRecord::ParseItemsJson("[{\"id\": 1}]", items));
    EXPECT_FALSE(journal::JobRecord::ParseItemsJson("{", items));
}

TEST(JobRecordTest, UuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = journal::NewUuid();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace prov::test
