/*
 * Checks the text helpers that convert between UTF-8, UTF-16 units and UTF-16LE bytes, that
 * truncate by unit count and compare without case. It also checks the path helpers that normalise
 * directories, classify paths and find the program's directory. The path-kind cases make real
 * files in a TempDir, which is removed with its contents when the test ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/path.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

TEST(Text, RoundTripsBmpAndSupplementaryCharacters) {
    const std::string text = "A\xE5\xAE\x8B\xE4\xBD\x93 \xF0\x9F\x98\x80";  // A宋体 😀
    std::u16string units = Utf8ToUtf16(text);
    // Five characters give six units because the last one lies beyond the BMP and so takes two
    // units, which are checked at indexes 4 and 5.
    ASSERT_EQ(units.size(), 6u);  // A, two CJK, space, a surrogate pair
    EXPECT_EQ(units[4], 0xD83D);
    EXPECT_EQ(units[5], 0xDE00);
    EXPECT_EQ(Utf16ToUtf8(units), text);
    // Utf16Length must give the same count as the converted string's size.
    EXPECT_EQ(Utf16Length(text), 6u);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string expected;
    };
    const Case cases[] = {
        {"lone continuation", "\x80", u"\uFFFD"},
        {"truncated 3-byte", "a\xE5\xAE", u"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // Each malformed row gives one replacement unit per rejected byte. For example, the 4-byte
    // sequence above U+10FFFF gives four. Utf16Length is checked against the same count so that
    // the two functions agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.name;
        EXPECT_EQ(Utf16Length(c.utf8), c.expected.size()) << c.name;
    }
    // In the other direction, an unpaired surrogate becomes one replacement character, and the
    // unit after it is still kept.
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");  // unpaired high surrogate
    EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");    // unpaired low surrogate
}

TEST(Text, TruncateCountsUnitsAndNeverSplitsACharacter) {
    EXPECT_EQ(TruncateUtf16("abcdef", 3), "abc");
    EXPECT_EQ(TruncateUtf16("ab", 3), "ab");
    // The smiley needs two units: with room for one only it is dropped whole.
    EXPECT_EQ(TruncateUtf16("a\xF0\x9F\x98\x80", 2), "a");
    EXPECT_EQ(TruncateUtf16("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
}

TEST(Text, Utf16LeBytesDropTheOddLastByte) {
    // Five bytes give two whole units, and the fifth byte, which has no partner, is dropped.
    EXPECT_EQ(Utf16LeBytesToUnits(std::string("A\0B\0C", 5)), u"AB");
    // The byte-order-mark unit is written like any other unit, low byte first, and no extra mark
    // is added.
    EXPECT_EQ(UnitsToUtf16LeBytes(u"\uFEFFA"), std::string("\xFF\xFE"
                                                           "A\0",
                                                           4));
}

TEST(Text, NoCaseComparisonFoldsAsciiOnly) {
    EXPECT_TRUE(EqualsNoCase("Language", "LANGUAGE"));
    EXPECT_FALSE(EqualsNoCase("Language", "Languag"));
    // Once case is folded, "abc" sorts before "abd", so the result is -1.
    EXPECT_EQ(CompareNoCase("abc", "ABD"), -1);
    EXPECT_FALSE(EqualsNoCase("\xC3\xA9", "\xC3\x89"));  // é and É stay distinct
}

TEST(Path, NormalizeDirTurnsBackslashesAndAppendsOneSlash) {
    struct Case {
        const char* in;
        const char* out;
    };
    constexpr Case cases[] = {
        {"", ""},
        {"Lang", "Lang/"},
        {"Lang/", "Lang/"},
        {"Lang\\", "Lang/"},
        {"a\\b\\c", "a/b/c/"},
        {"/opt/provisor/lang/", "/opt/provisor/lang/"},
    };
    for (const auto& c : cases) {
        // The rows carry no name, so each row's index is worked out from its address within the
        // array.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        EXPECT_EQ(NormalizeDir(c.in), c.out) << c.in;
    }
}

TEST(Path, PathKindTellsMissingFileAndDirectory) {
    test::TempDir dir;
    std::string file = dir.Write("f.txt", "x");
    EXPECT_EQ(GetPathKind(dir.Path()), 2);
    EXPECT_EQ(GetPathKind(dir.Path() + "/"), 2);
    EXPECT_EQ(GetPathKind(file), 1);
    EXPECT_EQ(GetPathKind(dir.File("missing")), 0);
    // An empty path counts as missing (0), the same as a path that does not exist.
    EXPECT_EQ(GetPathKind(""), 0);
}

TEST(Path, ModuleDirIsTheTestExecutablesDirectory) {
    std::string dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // GetModuleDir ends with '/', so appending a bare file name to it must name an existing file.
    EXPECT_EQ(GetPathKind(dir + "support_tests"), 1);
}

}  // namespace
}  // namespace prov
