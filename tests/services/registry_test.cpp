// cm::cmRegistry over a temp SqliteMachineStore: opening, loading, write-through, numbers,
// deletion, and stores that cannot be written or read.
#include "services/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/machine_store.h"
#include "tests/support/temp_dir.h"

namespace {

using cm::cmRegCreate;
using cm::cmRegEntry;
using cm::cmRegistry;

// Key path under HKEY_LOCAL_MACHINE that most tests seed and open.
constexpr const char* kKey = "Software\\Permafix";

// Passes every call to a real store, counting writes and refusing to delete keys named
// `stuck` (a key that cannot be deleted, as one without the right would be).
class SpyStore final : public prov::MachineStore {
public:
    // Only a reference to the real store is kept, so the real store must outlive the spy; every
    // test declares it first.
    explicit SpyStore(prov::MachineStore& inner) : m_inner(inner) {}
    LSTATUS CreateKey(HKEY r, std::string_view s, REGSAM a, HKEY* k) override {
        return m_inner.CreateKey(r, s, a, k);
    }
    LSTATUS OpenKey(HKEY r, std::string_view s, REGSAM a, HKEY* k) override {
        return m_inner.OpenKey(r, s, a, k);
    }
    LSTATUS CloseKey(HKEY k) override { return m_inner.CloseKey(k); }
    LSTATUS QueryValueCount(HKEY k, std::uint32_t* n) override {
        return m_inner.QueryValueCount(k, n);
    }
    LSTATUS EnumValue(HKEY k, std::uint32_t i, std::size_t nm, std::size_t dm, std::string* n,
                      std::uint32_t* t, std::string* d) override {
        return m_inner.EnumValue(k, i, nm, dm, n, t, d);
    }
    LSTATUS SetValue(HKEY k, std::string_view n, std::uint32_t t, const void* d,
                     std::size_t s) override {
        // The call is counted before it is forwarded, so a failed write counts too; tests compare
        // this counter to tell whether a setter reached the store.
        ++setValueCalls;
        return m_inner.SetValue(k, n, t, d, s);
    }
    LSTATUS EnumKey(HKEY k, std::uint32_t i, std::size_t nm, std::string* n) override {
        // Counted so that the tree-delete test can put a bound on how often subkeys are
        // enumerated.
        ++enumKeyCalls;
        return m_inner.EnumKey(k, i, nm, n);
    }
    LSTATUS DeleteKey(HKEY k, std::string_view s) override {
        // The refusal happens only when the caller passes exactly this name, compared with case,
        // and the real store is then never asked to delete it.
        if (s == stuck) {
            return ERROR_ACCESS_DENIED;
        }
        return m_inner.DeleteKey(k, s);
    }

    int setValueCalls = 0;
    int enumKeyCalls = 0;
    // Name whose deletion is refused; tests set it before a registry uses the spy.
    std::string stuck;

private:
    prov::MachineStore& m_inner;
};

// Lays n out as four little-endian bytes, the REG_DWORD layout the tests compare against:
// 0x12345678 becomes 78 56 34 12.
std::string Le32(std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

// Writes each UTF-16 code unit low byte first and appends one zero unit, so u"t" gives 't', 0, 0,
// 0; zero units inside s are copied as well, which is how the REG_MULTI_SZ seeds carry their
// separators.
std::string Utf16Z(const std::u16string& s) {
    std::string out;
    for (char16_t u : s) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out + std::string(2, '\0');
}

class RegistryTest : public ::testing::Test {
protected:
    // Every connection in a test, whether it seeds, reads back or sits under the registry, opens
    // this one file.
    std::string File() const { return m_dir.File("machine.db"); }

    // Writes values straight into the store, as another tool would.
    void Seed(const std::string& key,
              const std::vector<std::tuple<std::string, std::uint32_t, std::string>>& values) {
        // Uses a connection of its own that ends with the call, so the values arrive the way an
        // outside writer's would.
        prov::SqliteMachineStore store(File());
        HKEY h = 0;
        // An ASSERT here returns only from Seed, and the calling test carries on.
        ASSERT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
        for (const auto& [name, type, data] : values) {
            ASSERT_EQ(store.SetValue(h, name, type, data.data(), data.size()), ERROR_SUCCESS);
        }
        store.CloseKey(h);
    }

    // Reads one value through a second connection; false when it is missing.
    bool ReadBack(const std::string& key, const std::string& name, std::uint32_t* type,
                  std::string* data) {
        prov::SqliteMachineStore other(File());
        HKEY h = 0;
        if (other.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ, &h) != ERROR_SUCCESS) {
            return false;
        }
        std::string n;
        // Walks the values by index until EnumValue reports anything but success, with limits of
        // 16384 name characters and 1 MiB of data; type and data hold the last value read, so they
        // mean something only when true is returned.
        for (std::uint32_t i = 0;
             other.EnumValue(h, i, 16384, 1 << 20, &n, type, data) == ERROR_SUCCESS; ++i) {
            if (n == name) {
                return true;
            }
        }
        return false;
    }

    // True when the key opens for reading through a fresh connection.
    bool KeyExists(const std::string& key) {
        prov::SqliteMachineStore other(File());
        HKEY h = 0;
        return other.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ, &h) == ERROR_SUCCESS;
    }

    prov::test::TempDir m_dir;
};

// Without cmRegCreate, opening a missing key fails, leaves the object closed and creates nothing;
// with the flag the key is made and starts with no entries.
TEST_F(RegistryTest, CreatesMissingKeyOnlyWithCreateFlag) {
    prov::SqliteMachineStore store(File());
    {
        cmRegistry reg(0, store);
        EXPECT_FALSE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
        EXPECT_FALSE(reg.IsOpen());
    }
    EXPECT_FALSE(KeyExists(kKey));
    cmRegistry reg(cmRegCreate, store);
    EXPECT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    EXPECT_EQ(reg.EntryCount(), 0u);
    EXPECT_TRUE(KeyExists(kKey));
}

TEST_F(RegistryTest, LoadsValuesInStoreOrderAndFindsEntriesIgnoringCase) {
    // Five values of five kinds in this order; loading keeps that order and drops the
    // REG_EXPAND_SZ one, so indexes 0 to 3 follow the seed.
    Seed(kKey, {{"ABC", REG_DWORD, Le32(0x12345678)},
                {"Path", REG_SZ, Utf16Z(u"C:\\x \u00fc")},
                {"Blob", REG_BINARY, std::string("\x01\x00\x02", 3)},
                {"List", REG_MULTI_SZ, Utf16Z(std::u16string(u"one\0two\0", 8))},
                {"Expand", REG_EXPAND_SZ, Utf16Z(u"%x%")}});
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    // REG_EXPAND_SZ is not one of the kinds the wrapper reads.
    ASSERT_EQ(reg.EntryCount(), 4u);
    EXPECT_EQ(reg.EntryAt(0).GetName(), "ABC");
    EXPECT_EQ(reg.EntryAt(1).GetName(), "Path");
    // Same address: the lookup ignores case and hands back the stored entry itself.
    EXPECT_EQ(&reg.Entry("abc"), &reg.EntryAt(0));
    EXPECT_EQ(reg.Entry("abc").GetKind(), static_cast<int>(REG_DWORD));
    EXPECT_EQ(reg.Entry("abc").GetNumber(), 0x12345678u);
    // The value was seeded as UTF-16 and is compared here with a UTF-8 literal, so loading
    // converts the text.
    EXPECT_EQ(reg.Entry("PATH").GetText(), "C:\\x \u00fc");
    EXPECT_EQ(reg.Entry("blob").GetBytes(), (std::vector<std::uint8_t>{1, 0, 2}));
    // The seeded data is "one", zero, "two", zero, followed by Utf16Z's own zero unit; only the
    // two texts come back.
    EXPECT_EQ(reg.Entry("list").GetTexts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(reg.EntryCount(), 4u);
    // A name never seen is appended empty.
    cmRegEntry& fresh = reg.Entry("New");
    // Kind 0 marks an entry that holds nothing yet.
    EXPECT_EQ(fresh.GetKind(), 0);
    EXPECT_EQ(reg.EntryCount(), 5u);
    EXPECT_EQ(&reg.EntryAt(4), &fresh);
}

TEST_F(RegistryTest, OpeningWritesNothingBackAndSettersWriteThroughAtOnce) {
    Seed(kKey, {{"A", REG_DWORD, Le32(1)},
                {"B", REG_SZ, Utf16Z(u"t")},
                {"C", REG_BINARY, "xy"},
                {"D", REG_MULTI_SZ, Utf16Z(std::u16string(u"m\0", 2))}});
    prov::SqliteMachineStore real(File());
    SpyStore spy(real);
    cmRegistry reg(cmRegCreate, spy);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    // Loading four entries caused no store write at all.
    EXPECT_EQ(spy.setValueCalls, 0);
    EXPECT_EQ(reg.Flags(), cmRegCreate);  // the loading flag is gone again

    // A name made of backslashes, '#', '&', '?' and braces is written exactly as given, and
    // ReadBack finds it under the identical name.
    reg.Entry("\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{x}").SetNumber(5);
    // One setter call makes exactly one store write.
    EXPECT_EQ(spy.setValueCalls, 1);
    std::uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(ReadBack(kKey, "\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{x}", &type, &data));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, Le32(5));

    reg.Entry("b").SetText("new");  // existing value, other case: same value in the key
    // ReadBack compares names exactly, so finding the new text under "B" shows that the write used
    // the stored spelling.
    ASSERT_TRUE(ReadBack(kKey, "B", &type, &data));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Utf16Z(u"new"));
}

TEST_F(RegistryTest, NothingIsWrittenWithoutOpenKeyOrName) {
    prov::SqliteMachineStore real(File());
    SpyStore spy(real);
    cmRegistry reg(cmRegCreate, spy);
    reg.Entry("X").SetNumber(1);  // no key open
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    reg.Entry("").SetNumber(2);  // no name
    reg.CloseKey();
    reg.Entry("X").SetNumber(3);  // closed again
    // None of the three setters reached the store, yet the entry in memory keeps the last number.
    EXPECT_EQ(spy.setValueCalls, 0);
    EXPECT_EQ(reg.Entry("X").GetNumber(), 3u);
}

// Reference: the C library's strtoul with base 0, limited to 32 bits.
struct NumberCase {
    const char* text;
    std::uint32_t number;
};
// "08" gives 0 because a leading 0 selects octal and 8 stops the scan; "-1" wraps to the largest
// value; the last two rows overflow and clamp to 0xFFFFFFFF.
constexpr NumberCase kNumberCases[] = {
    {"0x1F", 31},
    {"0X1f", 31},
    {"017", 15},
    {"12ab", 12},
    {"", 0},
    {"abc", 0},
    {"0", 0},
    {"08", 0},
    {"0x", 0},
    {"  42", 42},
    {"+7", 7},
    {"-1", 0xFFFFFFFFu},
    {"4294967295", 0xFFFFFFFFu},
    {"99999999999", 0xFFFFFFFFu},
    {"0xFFFFFFFF1", 0xFFFFFFFFu},
};

TEST_F(RegistryTest, GetNumberReadsTextsByPrefix) {
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    for (const NumberCase& c : kNumberCases) {
        // The row index in a failure message names the failing case.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kNumberCases)));
        // The same entry is used for every row; SetText replaces the previous text, and with no
        // key open nothing reaches the store.
        cmRegEntry& e = reg.Entry("N");
        e.SetText(c.text);
        EXPECT_EQ(e.GetNumber(), c.number) << '"' << c.text << '"';
    }
}

TEST_F(RegistryTest, GetNumberOfOtherKindsIsTheLastStoredNumber) {
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    cmRegEntry& e = reg.Entry("N");
    // A fresh entry reads as 0.
    EXPECT_EQ(e.GetNumber(), 0u);
    e.SetNumber(9);
    const char16_t list[] = u"a\0b\0";
    // Five units: "a", zero, "b", zero, and the literal's own closing zero.
    e.SetTextList(list, 5);
    EXPECT_EQ(e.GetKind(), static_cast<int>(REG_MULTI_SZ));
    // The list kind keeps the 9 stored by the earlier SetNumber.
    EXPECT_EQ(e.GetNumber(), 9u);
    e.SetText("12");
    // Text kinds are parsed instead: "12" gives 12.
    EXPECT_EQ(e.GetNumber(), 12u);
}

TEST_F(RegistryTest, SetBytesOfSizeZeroChangesNothing) {
    prov::SqliteMachineStore real(File());
    SpyStore spy(real);
    cmRegistry reg(cmRegCreate, spy);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    cmRegEntry& e = reg.Entry("Bin");
    e.SetNumber(4);
    int writes = spy.setValueCalls;
    // A size of zero leaves the kind, the bytes and the store untouched; the REG_DWORD entry still
    // reports no bytes.
    e.SetBytes("abc", 0);
    EXPECT_EQ(e.GetKind(), static_cast<int>(REG_DWORD));
    EXPECT_TRUE(e.GetBytes().empty());
    EXPECT_EQ(spy.setValueCalls, writes);
    std::uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(ReadBack(kKey, "Bin", &type, &data));
    EXPECT_EQ(type, REG_DWORD);
}

// Multi-text lists: texts count when their terminator lies within the data.
struct ListCase {
    std::u16string_view data;
    std::vector<std::string> texts;
};

TEST_F(RegistryTest, SetTextListSplitsAtTerminatorsAndWritesTheGivenLength) {
    const ListCase cases[] = {
        {std::u16string_view(u"a\0bc\0\0", 6), {"a", "bc"}},
        {std::u16string_view(u"a\0bc", 4), {"a"}},  // "bc" has no terminator
        // A final terminator closes the list, so "b" has none of its own.
        {std::u16string_view(u"a\0\0b\0", 5), {"a", ""}},
        {std::u16string_view(u"a\0", 2), {}},  // two units or fewer: no texts
        {std::u16string_view(u"", 0), {}},
    };
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    for (const ListCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        // Each case replaces the same value L and then reads it back through another connection.
        cmRegEntry& e = reg.Entry("L");
        e.SetTextList(c.data.data(), c.data.size());
        EXPECT_EQ(e.GetTexts(), c.texts) << c.data.size();
        std::uint32_t type = 0;
        std::string data;
        ASSERT_TRUE(ReadBack(kKey, "L", &type, &data));
        EXPECT_EQ(type, REG_MULTI_SZ);
        // The store receives every given unit at two bytes each, including units that formed no
        // text.
        EXPECT_EQ(data.size(), c.data.size() * 2);
    }
}

TEST_F(RegistryTest, SetTextCutsLongTextsAtTheBufferSize) {
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    cmRegEntry& e = reg.Entry("T");
    // 2047 characters fit unchanged.
    e.SetText(std::string(2047, 'a'));
    EXPECT_EQ(e.GetText().size(), 2047u);
    // 3000 characters are cut to the first 2047.
    e.SetText(std::string(3000, 'b'));
    EXPECT_EQ(e.GetText(), std::string(2047, 'b'));
    std::uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(ReadBack(kKey, "T", &type, &data));
    EXPECT_EQ(data.size(), 2048u * 2);  // the cut text and its terminator
    // A character that needs two units is not split at the limit.
    e.SetText(std::string(2046, 'c') + "\xF0\x9F\x98\x80");
    // 2046 units plus an emoji that needs a surrogate pair would make 2048 units, one over the
    // limit, so the whole pair is dropped.
    EXPECT_EQ(e.GetText(), std::string(2046, 'c'));
}

TEST_F(RegistryTest, ReopeningKeepsEntriesForTheSameKeyAndDropsThemForAnother) {
    Seed(kKey, {{"A", REG_DWORD, Le32(1)}});
    Seed("Software\\Other", {{"Z", REG_DWORD, Le32(2)}});
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    reg.CloseKey();
    // Set while closed, so this entry exists only in memory.
    reg.Entry("MemoryOnly").SetNumber(3);
    Seed(kKey, {{"A", REG_DWORD, Le32(10)}});  // changed meanwhile by someone else
    // Same path in other case: the object keeps its entries and reloads values from the store,
    // leaving A and MemoryOnly.
    ASSERT_TRUE(reg.OpenKey("SOFTWARE\\permafix", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    ASSERT_EQ(reg.EntryCount(), 2u);
    EXPECT_EQ(reg.Entry("A").GetNumber(), 10u);  // refreshed
    EXPECT_EQ(reg.Entry("MemoryOnly").GetNumber(), 3u);
    // A different key clears all entries and loads only Z.
    ASSERT_TRUE(reg.OpenKey("Software\\Other", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    ASSERT_EQ(reg.EntryCount(), 1u);
    EXPECT_EQ(reg.EntryAt(0).GetName(), "Z");
}

TEST_F(RegistryTest, LoadValuesSkipsValuesThatDoNotFitItsBuffers) {
    // The test expects 2049 data bytes and a 260-character name to be skipped, while 2048 bytes
    // and 259 characters are kept in store order.
    Seed(kKey, {{"Big", REG_BINARY, std::string(2049, 'x')},
                {"Edge", REG_BINARY, std::string(2048, 'y')},
                {std::string(260, 'n'), REG_DWORD, Le32(1)},
                {std::string(259, 'm'), REG_DWORD, Le32(2)}});
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    ASSERT_EQ(reg.EntryCount(), 2u);
    EXPECT_EQ(reg.EntryAt(0).GetName(), "Edge");
    EXPECT_EQ(reg.EntryAt(0).GetBytes().size(), 2048u);
    EXPECT_EQ(reg.EntryAt(1).GetName(), std::string(259, 'm'));
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTreeAndKeepsEntries) {
    Seed(kKey, {{"A", REG_DWORD, Le32(1)}});
    // Four levels below kKey, plus a side branch and a second direct child.
    Seed(std::string(kKey) + "\\L1\\L2\\L3\\L4", {{"Deep", REG_SZ, Utf16Z(u"d")}});
    Seed(std::string(kKey) + "\\L1\\Side", {});
    Seed(std::string(kKey) + "\\M", {});
    // Its name starts with the deleted key's name, but it is a sibling and must survive.
    Seed("Software\\PermafixSibling", {{"Keep", REG_DWORD, Le32(7)}});
    prov::SqliteMachineStore store(File());
    cmRegistry reg(cmRegCreate, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    reg.DeleteKey();
    // Deleting also closes the object.
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_FALSE(KeyExists(kKey));
    EXPECT_TRUE(KeyExists("Software\\PermafixSibling"));
    // Only the store lost the values; entry A stays in memory with its number.
    ASSERT_EQ(reg.EntryCount(), 1u);
    EXPECT_EQ(reg.Entry("A").GetNumber(), 1u);
}

TEST_F(RegistryTest, DeleteKeyTreeEndsAndKeepsOnlyWhatCannotGo) {
    // Three leaf keys under T; a and Stuck each get one child.
    for (const char* k : {"Software\\T\\a\\a1", "Software\\T\\Stuck\\x", "Software\\T\\z"}) {
        Seed(k, {});
    }
    prov::SqliteMachineStore real(File());
    SpyStore spy(real);
    // Deleting "Stuck" is refused, so Stuck and T survive while everything else goes.
    spy.stuck = "Stuck";
    cmRegistry reg(cmRegCreate, spy);
    ASSERT_TRUE(reg.OpenKey("Software\\T", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    reg.DeleteKey();
    // A loose bound on enumeration: the walk has to end even though one key can never be removed.
    EXPECT_LT(spy.enumKeyCalls, 50);
    EXPECT_FALSE(KeyExists("Software\\T\\a"));
    EXPECT_FALSE(KeyExists("Software\\T\\z"));
    // x below Stuck is still deleted, because children are removed before their parent is tried.
    EXPECT_FALSE(KeyExists("Software\\T\\Stuck\\x"));
    EXPECT_TRUE(KeyExists("Software\\T\\Stuck"));
    EXPECT_TRUE(KeyExists("Software\\T"));      // still holds the stuck key
    reg.DeleteKeyTree(HKEY_LOCAL_MACHINE, "");  // nothing to do
    // A zero root handle is expected to remove nothing.
    reg.DeleteKeyTree(0, "Software");
    EXPECT_TRUE(KeyExists("Software\\T"));
}

TEST_F(RegistryTest, ReadOnlyStoreFailsToOpenForCreateAndLosesNothing) {
    Seed(kKey, {{"A", REG_DWORD, Le32(4)}});
    // Raw file bytes, compared at the end to show that nothing was written.
    std::string before = prov::test::TempDir::Read(File());
    prov::SqliteMachineStore store(File(), /*readOnly=*/true);
    ASSERT_TRUE(store.IsOpen());
    EXPECT_FALSE(store.IsWritable());
    {
        cmRegistry reg(cmRegCreate, store);
        // With cmRegCreate, opening fails on a store that cannot be written, even though the key
        // exists.
        EXPECT_FALSE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
        reg.Entry("A").SetNumber(8);  // the map carries on in memory
        EXPECT_EQ(reg.Entry("A").GetNumber(), 8u);
        // DeleteKey on the closed object leaves the file as it was.
        reg.DeleteKey();
    }
    // Reading still works without asking for write rights.
    cmRegistry reader(0, store);
    // Without cmRegCreate and with KEY_READ, the same store opens the key.
    ASSERT_TRUE(reader.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_READ));
    EXPECT_EQ(reader.Entry("A").GetNumber(), 4u);
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);
}

// A file that is not a store is kept aside and the port map goes on in a new store.
TEST_F(RegistryTest, StoreThatIsNotADatabaseIsKeptAsideAndTheMapGoesOn) {
    std::string junk = "this is not a database, just some text\n" + std::string(3000, '\x5a');
    // Replaces the store file before any connection opens it.
    m_dir.Write("machine.db", junk);
    // This store is expected to find a non-database, move it aside and start an empty store in its
    // place.
    prov::SqliteMachineStore store(File());
    {
        cmRegistry reg(cmRegCreate, store);
        ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
        reg.Entry("Row").SetNumber(5);
    }
    cmRegistry reader(0, store);
    ASSERT_TRUE(reader.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_READ));
    EXPECT_EQ(reader.Entry("Row").GetNumber(), 5u);
    int kept = 0;
    // Looks for files whose names start with the machine.db.damaged- prefix; exactly one must
    // exist, holding the junk byte for byte.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        if (entry.path().filename().string().rfind("machine.db.damaged-", 0) == 0) {
            EXPECT_EQ(prov::test::TempDir::Read(entry.path().string()), junk);
            ++kept;
        }
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(RegistryTest, DefaultStoreIsTheMachineWideFileSetting) {
    // Sets the file used by registries built without a store argument.
    prov::SetMachineStoreFile(File());
    {
        cmRegistry reg(cmRegCreate);
        ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
        reg.Entry("P").SetNumber(3);
    }
    // An empty name puts the default back, so the setting does not leak into other tests.
    prov::SetMachineStoreFile("");
    EXPECT_EQ(prov::MachineStoreFile(), prov::kDefaultMachineStoreFile);
    std::uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(ReadBack(kKey, "P", &type, &data));
    EXPECT_EQ(data, Le32(3));
}

TEST_F(RegistryTest, ObjectsOnSeveralThreadsShareOneStoreFile) {
    constexpr int kThreads = 4;
    constexpr int kValues = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns its connection and builds a new cmRegistry for each value, so only the
        // file is shared.
        threads.emplace_back([this, t] {
            prov::SqliteMachineStore store(File());  // a connection of its own
            for (int i = 0; i < kValues; ++i) {
                cmRegistry reg(cmRegCreate, store);
                // An open that fails skips the write, and the count check below then fails.
                if (reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS)) {
                    reg.Entry("t" + std::to_string(t) + "v" + std::to_string(i))
                        .SetNumber(static_cast<std::uint32_t>(i));
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    prov::SqliteMachineStore store(File());
    cmRegistry reg(0, store);
    ASSERT_TRUE(reg.OpenKey(kKey, HKEY_LOCAL_MACHINE, KEY_READ));
    EXPECT_EQ(reg.EntryCount(), static_cast<std::size_t>(kThreads * kValues));
    // "T3V9" finds t3v9 through the case-blind lookup; it is the last value of the last thread.
    EXPECT_EQ(reg.Entry("T3V9").GetNumber(), 9u);
}

}  // namespace
