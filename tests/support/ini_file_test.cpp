/*
 * Tests iniFile in two layers. Parse gets UTF-16 text directly and is checked on line kinds,
 * comments, case-insensitive section merging and the last value winning. Load gets UTF-16LE files
 * and is checked on the BOM, files it must refuse without waiting or reading forever, and
 * encodings it misreads. It is also checked on deep paths and on random bytes at and just over
 * kMaxFileBytes. Failed loads must leave earlier content in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/ini_file.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

namespace {

// UTF-16LE bytes of `text` with a BOM, as the station's ini files are stored.
std::string Utf16File(const std::string& text, bool bom = true) {
    // FF FE is the little-endian byte order mark; tests pass bom=false to build a file without it.
    return (bom ? std::string("\xFF\xFE") : std::string()) +
           prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text));
}

// Calling Parse directly skips the file reading and BOM handling that Load does.
iniFile Parsed(const std::string& text) {
    iniFile ini;
    ini.Parse(prov::Utf8ToUtf16(text));
    return ini;
}

// One line kind per row; "Sec" is the section each key row is placed under.
struct LineCase {
    const char* what;
    const char* text;     // file content
    const char* section;  // section expected to exist (nullptr: none but [Sec])
    const char* key;      // key expected in it (nullptr: none)
    const char* value;    // its value
};
// A line containing brackets is read as a header, even after "=". The name runs from the first "["
// to the last "]", then is trimmed. "#" cuts a value but not the blanks before it. ";" starts no
// comment.
constexpr LineCase kLineCases[] = {
    {"blank after = kept", "[Language]\nKinds = 2\n", "Language", "Kinds", " 2"},
    {"blanks before inline # kept", "[Sec]\nName=Text   # note\n", "Sec", "Name", "Text   "},
    {"trailing blanks trimmed", "[Sec]\nName=Text   \n", "Sec", "Name", "Text"},
    {"value cut at #", "[Sec]\nName=#x\n", "Sec", "Name", ""},
    {"semicolon is ordinary", "[Sec]\n;K=1\n", "Sec", ";K", "1"},
    {"CR LF line ends", "[Sec]\r\nK=v\r\n", "Sec", "K", "v"},
    {"header wins over =", "[Sec]\na=[b]\n", "b", nullptr, nullptr},
    {"name runs to last ]", "[Sec] # c ]\n", "Sec] # c ", nullptr, nullptr},
    {"# after header ignored", "[Sec] # c\nK=1\n", "Sec", "K", "1"},
    {"empty key name", "[Sec]\n=v\n", "Sec", "", "v"},
    {"empty section name", "[]\nK=v\n", "", "K", "v"},
    {"key names trimmed", "[Sec]\n\t K \t=v\n", "Sec", "K", "v"},
};

TEST(IniParse, LineKinds) {
    for (const auto& c : kLineCases) {
        SCOPED_TRACE(c.what);
        // A fresh parse per row, so no row sees sections or keys left by another.
        iniFile ini = Parsed(c.text);
        iniSection* sec = ini.GetSection(c.section);
        ASSERT_NE(sec, nullptr) << c.what;
        if (c.key != nullptr) {
            ASSERT_NE(sec->GetKey(c.key), nullptr) << c.what;
            EXPECT_EQ(sec->GetKeyValue(c.key), c.value) << c.what;
        } else {
            EXPECT_TRUE(sec->Keys().empty()) << c.what;
        }
    }
}

// Lines that store nothing: a "#" line, "x#=y" (cut to "x", which has no "="), a line with no "=",
// and a key before any section header.
TEST(IniParse, CommentsAndStrayKeysStoreNothing) {
    constexpr const char* kNothing[] = {
        "[Sec]\n#Name=x\n",
        "[Sec]\nx#=y\n",
        "[Sec]\nplain text\n",
        "K=1\n[Sec]\n",
    };
    for (const char* text : kNothing) {
        iniFile ini = Parsed(text);
        ASSERT_EQ(ini.Sections().size(), 1u) << text;
        EXPECT_TRUE(ini.GetSection("Sec")->Keys().empty()) << text;
    }
    // A header inside a comment line creates no section.
    iniFile comment = Parsed("# [Sec]\n");
    EXPECT_TRUE(comment.Sections().empty());
}

TEST(IniParse, SectionsMergeIgnoringCaseAndLastKeyWins) {
    // Both headers name the same section despite spaces and case. "k=2" replaces "K=1", leaving
    // two keys, K and A.
    iniFile ini = Parsed("[ Sec ]\nK=1\nA=x\n[other]\n[sec]\nk=2\n");
    iniSection* sec = ini.GetSection("SEC");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(ini.GetSection("  Sec\t"), sec);
    // The stored name keeps the case of the first header seen, not the later "[sec]".
    EXPECT_EQ(sec->GetName(), "Sec");  // as first written, trimmed
    EXPECT_EQ(sec->Keys().size(), 2u);
    EXPECT_EQ(sec->GetKeyValue("K"), "2");
    EXPECT_EQ(sec->GetKeyValue("a"), "x");
    EXPECT_EQ(sec->GetKeyValue("missing"), "");
    EXPECT_EQ(ini.GetSection("absent"), nullptr);
}

TEST(IniParse, CrOnlyLineEndsMakeOneLine) {
    // A bare CR is not a line end, so the whole text is one line. Its only "]" makes it a header
    // named "Sec", with no keys.
    iniFile ini = Parsed("[Sec]\rK=1\rJ=2\r");
    // One line: a header whose name runs to the last "]".
    ASSERT_EQ(ini.Sections().size(), 1u);
    EXPECT_NE(ini.GetSection("Sec"), nullptr);
    EXPECT_TRUE(ini.GetSection("Sec")->Keys().empty());
}

class IniLoadTest : public ::testing::Test {
protected:
    prov::test::TempDir m_dir;
};

// The non-ASCII title is written as UTF-16 and must come back as the same UTF-8 bytes; the section
// is found by a lowercase name.
TEST_F(IniLoadTest, LoadsUtf16WithBomAndNonAsciiValues) {
    std::string path = m_dir.Write(
        "zh.ini", Utf16File("[DIALOG_102]\r\nDIALOG_TITLE=\xE7\xBB\x88\xE7\xAB\xAF\r\n"));
    iniFile ini;
    ASSERT_TRUE(ini.Load(path));
    ASSERT_NE(ini.GetSection("dialog_102"), nullptr);
    EXPECT_EQ(ini.GetSection("DIALOG_102")->GetKeyValue("DIALOG_TITLE"),
              "\xE7\xBB\x88\xE7\xAB\xAF");
}

TEST_F(IniLoadTest, BomBeforeAKeyLineDropsThatLineOnly) {
    // The BOM stays part of the first line; a key line there has no section and is lost.
    std::string path = m_dir.Write("a.ini", Utf16File("K=1\n[S]\nJ=2\n"));
    iniFile ini;
    ASSERT_TRUE(ini.Load(path));
    EXPECT_EQ(ini.GetSection("S")->GetKeyValue("J"), "2");
}

// A missing file, a directory, a FIFO and a link to a device all fail; the section loaded first
// must survive them. An empty file then loads and clears everything.
TEST_F(IniLoadTest, FailedLoadKeepsEarlierContentAndEmptyFileEmpties) {
    iniFile ini;
    ASSERT_TRUE(ini.Load(m_dir.Write("a.ini", Utf16File("[A]\nk=v\n"))));
    EXPECT_FALSE(ini.Load(m_dir.File("missing.ini")));
    EXPECT_FALSE(ini.Load(m_dir.Path()));  // a directory is not a file
    // Neither waited on (a FIFO without a writer) nor read for ever (a device).
    ASSERT_EQ(mkfifo(m_dir.File("fifo.ini").c_str(), 0600), 0);
    EXPECT_FALSE(ini.Load(m_dir.File("fifo.ini")));
    ASSERT_EQ(symlink("/dev/zero", m_dir.File("zero.ini").c_str()), 0);
    EXPECT_FALSE(ini.Load(m_dir.File("zero.ini")));
    EXPECT_EQ(ini.GetSection("A")->GetKeyValue("k"), "v");
    ASSERT_TRUE(ini.Load(m_dir.Write("empty.ini", "")));
    EXPECT_TRUE(ini.Sections().empty());
}

TEST_F(IniLoadTest, OtherEncodingsLoadButYieldNothingUsable) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // UTF-8 bytes pair into units that are no ASCII letters, so "[Language]" is not found. With an
    // odd byte count, the trailing byte is dropped and the rest still parses.
    const Case cases[] = {
        {"utf-8", "[Language]\r\nKinds=2\r\n"},
        {"odd byte count", Utf16File("[Language]\nKinds=2\n") + "\x41"},
        {"binary junk", std::string("\x00\xD8\x00\xDC\xFF\xFF\x5B\x00\x00\x00\x5D", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iniFile ini;
        ASSERT_TRUE(ini.Load(m_dir.Write("x.ini", c.bytes))) << c.what;
        if (std::string(c.what) == "odd byte count") {
            EXPECT_EQ(ini.GetSection("Language")->GetKeyValue("Kinds"), "2");
        } else {
            EXPECT_EQ(ini.GetSection("Language"), nullptr) << c.what;
        }
    }
}

// Two 200-character directory levels push the path past 259 characters, and Load must still open
// it.
TEST_F(IniLoadTest, LongPathsOpenOnLinux) {
    std::string name(200, 'd');
    std::string path = m_dir.Write(name + "/" + name + "/config.ini", Utf16File("[S]\nk=v\n"));
    ASSERT_GT(path.size(), 259u);
    iniFile ini;
    EXPECT_TRUE(ini.Load(path));
}

}  // namespace

namespace {

TEST(IniBadInput, JunkUpToTheLimitLoadsWithoutHarmAndBeyondIsRefused) {
    prov::test::TempDir dir;
    // Bytes that pair into every kind of unit, lone surrogates and brackets included.
    std::string junk(iniFile::kMaxFileBytes, '\0');
    // xorshift32 from a fixed seed makes the same junk on every run, with every kind of unit.
    uint32_t x = 2463534242u;
    for (char& c : junk) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift32
        c = static_cast<char>(x);
    }
    iniFile ini;
    // A file of exactly kMaxFileBytes loads; one byte more is refused and the earlier sections
    // stay as they were.
    ASSERT_TRUE(ini.Load(dir.Write("big.ini", junk)));
    // Every stored section name, however odd, must look up to its own section object.
    for (const auto& [name, section] : ini.Sections()) {
        EXPECT_EQ(ini.GetSection(name), section.get());
    }
    const size_t sections = ini.Sections().size();
    EXPECT_FALSE(ini.Load(dir.Write("bigger.ini", junk + "x")));
    EXPECT_EQ(ini.Sections().size(), sections) << "a refused file changes nothing";
}

}  // namespace
