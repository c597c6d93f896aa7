// Record model: UTC times, the items' JSON form, ids.
#include <nlohmann/json.hpp>
#include <set>

#include "journal/columns.h"
#include "journal/utf8_text.h"
#include "tests/journal/journal_fixture.h"

namespace prov::test {
namespace {

// Checks the journal record model on its own: ParseUtc accepts the listed UTC forms and rejects
// impossible dates, hour 24, trailing text, two-digit years and empty input, and FormatUtc's text
// parses back to the same count. JobValues and JobFromValues turn a job record into column strings
// and back without loss, while a non-numeric row or malformed items JSON is refused. NewUuid is
// sampled for version, variant and distinctness. ToJournalText escapes any byte string into valid
// UTF-8, and FromJournalText turns it back into the original bytes.
struct UtcCase {
    const char* name;
    const char* text;
    // When false the row's ms is never compared, so the zeros in failing rows carry no meaning.
    bool ok;
    // Milliseconds since the Unix epoch in UTC; the seconds-and-Z row is the minutes row plus
    // 5000, and the milliseconds row adds another 250.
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
        // Seeded with -1 so a success that leaves ms unwritten cannot match any expected value,
        // the epoch's 0 included.
        int64_t ms = -1;
        EXPECT_EQ(journal::ParseUtc(c.text, ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
            int64_t again = -1;
            // Whatever form a case was parsed from, the formatted text must parse back to the same
            // count.
            ASSERT_TRUE(journal::ParseUtc(journal::FormatUtc(ms), again));
            EXPECT_EQ(again, ms);
        }
    }
    // The space-separated input comes back with a T, three fractional digits and a trailing Z.
    EXPECT_EQ(journal::FormatUtc(1797323405250), "2026-12-15T08:30:05.250Z");
}

TEST(JobRecordTest, ValuesRoundTripWithItemsAndVerification) {
    journal::JobRecord r = SampleJob(7, false);
    // A non-default verify state on item 0 shows the field survives the column round trip, not
    // only its default.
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
    EXPECT_EQ(values[22], "0");  // a failed job has nothing to confirm: its failure counts
    journal::JobRecord back;
    ASSERT_TRUE(journal::JobFromValues(values, back));
    // Comparing the re-encoded strings checks every column at once, including the encoded items of
    // both entries.
    EXPECT_EQ(journal::JobValues(back), values);
    EXPECT_EQ(back.items[0].verify, journal::kVerifyMismatch);
    EXPECT_EQ(back.items[1].verify, journal::kNotVerified);

    values[5] = "x";  // row number
    // A row number that is not a number fails the whole decode instead of defaulting.
    EXPECT_FALSE(journal::JobFromValues(values, back));
    std::vector<journal::ItemRecord> items;
    // An item holding only an id is refused, as is text that is not JSON at all.
    EXPECT_FALSE(journal::JobRecord::ParseItemsJson("[{\"id\": 1}]", items));
    EXPECT_FALSE(journal::JobRecord::ParseItemsJson("{", items));
}

TEST(JobRecordTest, UuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = journal::NewUuid();
        ASSERT_EQ(id.size(), 36u);
        // In the 8-4-4-4-12 form index 14 is the version digit and index 19 the variant digit,
        // which for version 4 must be 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Outside text is any byte string: it reaches the journal as valid UTF-8 and reads back
// byte for byte.
TEST(JournalTextTest, AnyBytesBecomeValidUtf8AndReadBack) {
    struct TextCase {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const TextCase cases[] = {
        {"plain and valid UTF-8 stay", "Müller 操作员", "Müller 操作员"},
        {"Latin-1 byte", "M\xFCller", "M\\xFCller"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"cut sequence and lone continuation", "\xE6\x93 \x80", "\\xE6\\x93 \\x80"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        {"backslash that reads as an escape", "\\x41", "\\x5Cx41"},
        {"other backslashes stay", "USB\\VID_3A17\\x", "USB\\VID_3A17\\x"},
    };
    // Each case is checked both ways, so a backslash is escaped only where it would otherwise read
    // back as an escape.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = journal::ToJournalText(c.bytes);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(journal::FromJournalText(text), c.bytes);
    }
}

TEST(JournalTextTest, RecordsWithBytesThatAreNotUtf8NeverThrowAndKeepTheBytes) {
    journal::RunRecord run;
    run.files.push_back({1, "/srv/attr/\xE9t\xE9/permanent_attributes.bin", "ab"});
    std::string json;
    ASSERT_NO_THROW(json = run.FilesJson());
    // Parsing with exceptions off yields a discarded value on bad JSON, which the is_array check
    // then rejects.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(journal::FromJournalText(parsed[0]["path"].get<std::string>()), run.files[0].path);

    journal::JobRecord job = SampleJob(1);
    job.operatorName = "op\xFF";
    job.serial = "SN\x80";
    journal::JobRecord back;
    ASSERT_TRUE(journal::JobFromValues(journal::JobValues(job), back));
    EXPECT_EQ(back.operatorName, job.operatorName);
    EXPECT_EQ(back.serial, job.serial);
    // Column 3 holds the operator in its escaped form, the 0xFF byte written as four characters.
    EXPECT_EQ(journal::JobValues(job)[3], "op\\xFF");
}

}  // namespace
}  // namespace prov::test
