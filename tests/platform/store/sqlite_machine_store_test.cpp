// SqliteMachineStore: the registry semantics the wrapper relies on, rights, several users
// of one file, and files that are not stores.
#include "platform/store/machine_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using prov::SqliteMachineStore;

class MachineStoreTest : public ::testing::Test {
protected:
    // Each test gets its own temp dir, so every test starts with no store file.
    std::string File() const { return m_dir.File("machine.db"); }

    // CreateKey opens the key if it exists and creates it otherwise. On failure the expectation
    // fails and the returned handle stays 0.
    HKEY Create(SqliteMachineStore& store, const std::string& key, REGSAM access = KEY_ALL_ACCESS) {
        HKEY h = 0;
        EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, key, access, &h), ERROR_SUCCESS) << key;
        return h;
    }

    // Passes the string's size, so embedded NULs and empty data reach the store as they are.
    static void Set(SqliteMachineStore& store, HKEY h, const std::string& name, std::uint32_t type,
                    const std::string& data) {
        EXPECT_EQ(store.SetValue(h, name, type, data.data(), data.size()), ERROR_SUCCESS);
    }

    // Asks for names by index from 0 up until the first non-success, normally ERROR_NO_MORE_ITEMS.
    // The 16384-unit name buffer and 1 MiB data limit are large enough that no value here stops
    // the walk early. Null type and data pointers ask for the name alone.
    static std::vector<std::string> ValueNames(SqliteMachineStore& store, HKEY h) {
        std::vector<std::string> names;
        std::string name;
        for (std::uint32_t i = 0;
             store.EnumValue(h, i, 16384, 1 << 20, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
            names.push_back(name);
        }
        return names;
    }

    // The same walk over subkeys, with a 256-unit name limit.
    static std::vector<std::string> KeyNames(SqliteMachineStore& store, HKEY h) {
        std::vector<std::string> names;
        std::string name;
        for (std::uint32_t i = 0; store.EnumKey(h, i, 256, &name) == ERROR_SUCCESS; ++i) {
            names.push_back(name);
        }
        return names;
    }

    prov::test::TempDir m_dir;
};

// Setting "ZETA" hits the existing "Zeta", because names match ignoring case. The value keeps its
// first spelling and its place, takes the new type and data, and the count stays at 4.
TEST_F(MachineStoreTest, ValuesKeepCreationOrderAndNamesIgnoreCase) {
    SqliteMachineStore store(File());
    HKEY h = Create(store, "Software\\Permafix");
    Set(store, h, "Zeta", REG_DWORD, "1234");
    Set(store, h, "alpha", REG_SZ, std::string("a\0\0\0", 4));
    Set(store, h, "Mid", REG_QWORD, "12345678");  // a type the wrapper ignores, kept as is
    Set(store, h, "ZETA", REG_BINARY, "xyz");     // same value: keeps place and spelling
    Set(store, h, "Empty", REG_BINARY, "");
    EXPECT_EQ(ValueNames(store, h), (std::vector<std::string>{"Zeta", "alpha", "Mid", "Empty"}));
    std::uint32_t count = 0;
    ASSERT_EQ(store.QueryValueCount(h, &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 4u);

    std::string name, data;
    std::uint32_t type = 0;
    // Index 0 is still Zeta, now holding the REG_BINARY "xyz" that the second write gave it.
    ASSERT_EQ(store.EnumValue(h, 0, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, "xyz");
    ASSERT_EQ(store.EnumValue(h, 2, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    ASSERT_EQ(store.EnumValue(h, 3, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "");
    // An index equal to the value count is the end of the walk.
    EXPECT_EQ(store.EnumValue(h, 4, 260, 2048, &name, &type, &data), ERROR_NO_MORE_ITEMS);

    // The key path ignores case too.
    HKEY again = 0;
    // The path matches ignoring case in every component, so this opens the same key and sees its 4
    // values.
    ASSERT_EQ(store.OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\permafix", KEY_READ, &again),
              ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(store, again).size(), 4u);
    // Other roots are other trees.
    HKEY user = 0;
    EXPECT_EQ(store.OpenKey(HKEY_CURRENT_USER, "Software\\Permafix", KEY_READ, &user),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(MachineStoreTest, EnumerationRefusesWhatDoesNotFitTheBuffers) {
    SqliteMachineStore store(File());
    HKEY h = Create(store, "K");
    // A name of 259 characters needs 260 units once its terminator is counted, and the data needs
    // 100 bytes.
    Set(store, h, std::string(259, 'n'), REG_BINARY, std::string(100, 'd'));
    // Two UTF-16 units per character beyond the basic plane: 130 of them need 260 units.
    std::string wide;
    // Each 4-byte UTF-8 sequence here is one character that takes two UTF-16 units, so the limit
    // is checked in UTF-16 units, not bytes.
    for (int i = 0; i < 130; ++i) {
        wide += "\xF0\x9F\x98\x80";
    }
    Set(store, h, wide, REG_BINARY, "d");
    std::string name, data;
    std::uint32_t type = 0;
    // Index 0 is the 259-character name, since values keep creation order. It fits exactly in 260
    // units; 259 units, or a 99-byte data buffer, gives ERROR_MORE_DATA.
    EXPECT_EQ(store.EnumValue(h, 0, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(store.EnumValue(h, 0, 259, 2048, &name, &type, &data), ERROR_MORE_DATA);
    EXPECT_EQ(store.EnumValue(h, 0, 260, 99, &name, &type, &data), ERROR_MORE_DATA);
    // The 260-unit name needs 261 with its terminator, so 260 is refused and 261 succeeds.
    EXPECT_EQ(store.EnumValue(h, 1, 260, 2048, &name, &type, &data), ERROR_MORE_DATA);
    EXPECT_EQ(store.EnumValue(h, 1, 261, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, wide);
}

TEST_F(MachineStoreTest, KeysEnumerateByNameAndDeleteOnlyWithoutChildren) {
    SqliteMachineStore store(File());
    // Creating R\beta\leaf also creates R and R\beta.
    Create(store, "R\\beta\\leaf");
    Create(store, "R\\Alpha");
    Create(store, "R\\gamma\\");  // a trailing separator names the same key
    HKEY r = Create(store, "r");
    // Subkeys come back sorted by name ignoring case, not in creation order: Alpha, beta, gamma.
    EXPECT_EQ(KeyNames(store, r), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // A key with a subkey cannot be deleted. Values do not block deletion, as the leaf below
    // shows.
    EXPECT_EQ(store.DeleteKey(r, "Beta"), ERROR_KEY_HAS_CHILDREN);
    HKEY leaf = Create(store, "R\\beta\\leaf");
    Set(store, leaf, "v", REG_DWORD, "1111");
    EXPECT_EQ(store.DeleteKey(r, "BETA\\LEAF"), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteKey(r, "beta\\leaf"), ERROR_FILE_NOT_FOUND);
    // An empty subkey name would mean the key itself, and is refused.
    EXPECT_EQ(store.DeleteKey(r, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store.DeleteKey(r, "beta"), ERROR_SUCCESS);
    EXPECT_EQ(KeyNames(store, r), (std::vector<std::string>{"Alpha", "gamma"}));
    // A handle to a deleted key fails from then on, even when the name is created again.
    std::uint32_t count = 0;
    // Deleting the leaf also marks the handle opened before as deleted.
    EXPECT_EQ(store.QueryValueCount(leaf, &count), ERROR_KEY_DELETED);
    Create(store, "R\\beta\\leaf");
    // Recreating the same path does not bring the old handle back to life; it still points at the
    // deleted key.
    EXPECT_EQ(store.SetValue(leaf, "v", REG_DWORD, "2222", 4), ERROR_KEY_DELETED);
    // A stale handle can still be closed once; after that it is no handle at all.
    EXPECT_EQ(store.CloseKey(leaf), ERROR_SUCCESS);
    EXPECT_EQ(store.CloseKey(leaf), ERROR_INVALID_HANDLE);
    EXPECT_EQ(store.QueryValueCount(leaf, &count), ERROR_INVALID_HANDLE);
}

TEST_F(MachineStoreTest, HandlesOnlyAllowTheRightsAskedFor) {
    SqliteMachineStore store(File());
    // Created with full access and left open; only the handles below are checked for their rights.
    Create(store, "K\\Sub");
    HKEY read = Create(store, "K", KEY_READ);
    // Each handle allows only the rights it was opened with. KEY_READ cannot set values or create
    // subkeys.
    EXPECT_EQ(store.SetValue(read, "v", REG_DWORD, "1111", 4), ERROR_ACCESS_DENIED);
    HKEY child = 0;
    EXPECT_EQ(store.CreateKey(read, "New", KEY_ALL_ACCESS, &child), ERROR_ACCESS_DENIED);
    // A set-only handle may write values, but may not count values or list subkeys.
    HKEY setOnly = Create(store, "K", KEY_SET_VALUE);
    EXPECT_EQ(store.SetValue(setOnly, "v", REG_DWORD, "1111", 4), ERROR_SUCCESS);
    std::uint32_t count = 0;
    EXPECT_EQ(store.QueryValueCount(setOnly, &count), ERROR_ACCESS_DENIED);
    std::string name;
    EXPECT_EQ(store.EnumKey(setOnly, 0, 260, &name), ERROR_ACCESS_DENIED);
    // Reading sees the one value written through the other handle to the same key.
    EXPECT_EQ(store.QueryValueCount(read, &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);
    // A 256-character key name is refused as a bad parameter before any rights come into it.
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, std::string(256, 'k'), KEY_READ, &child),
              ERROR_INVALID_PARAMETER);
}

TEST_F(MachineStoreTest, ReadOnlyStoreRefusesEveryWriteRight) {
    {
        // The file is written first with a writable store; that store is closed at the brace,
        // before the read-only one opens it.
        SqliteMachineStore store(File());
        Set(store, Create(store, "K"), "v", REG_DWORD, "1111");
    }
    std::string before = prov::test::TempDir::Read(File());
    SqliteMachineStore store(File(), /*readOnly=*/true);
    ASSERT_TRUE(store.IsOpen());
    HKEY h = 0;
    // Any request that includes a write right fails on a read-only store, whether or not the key
    // exists.
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_READ | KEY_CREATE_SUB_KEY, &h),
              ERROR_ACCESS_DENIED);  // even though the key exists
    EXPECT_EQ(store.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
    ASSERT_EQ(store.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(store, h), (std::vector<std::string>{"v"}));
    EXPECT_EQ(store.SetValue(h, "w", REG_DWORD, "1111", 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store.DeleteKey(HKEY_LOCAL_MACHINE, "K"), ERROR_ACCESS_DENIED);
    // The read-only store left the file's bytes exactly as they were.
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);

    // A missing file opened read-only is no store at all.
    SqliteMachineStore missing(m_dir.File("none.db"), true);
    // Read-only opening never creates the file, so the store stays closed and every key is
    // reported as not found.
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

// A user who may not write the store's file or directory: the store reads, and every
// request for a write right fails as the registry fails it under HKEY_LOCAL_MACHINE. Run
// as root, the checks run in a child that drops to an unprivileged user.
TEST_F(MachineStoreTest, StoreTheUserMayNotWriteRefusesWriteRights) {
    {
        // A writable store fills the file, then closes at the brace before the rights are taken
        // away.
        SqliteMachineStore store(File());
        Set(store, Create(store, "K"), "v", REG_DWORD, "1111");
    }
    std::string before = prov::test::TempDir::Read(File());
    namespace fs = std::filesystem;
    // The directory loses every write bit, so no new file can be made beside the store. The store
    // file itself keeps its owner's write bit, so for the test's own user only the directory
    // stands in the way. An unprivileged other user is refused by both.
    fs::permissions(m_dir.Path(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // Returns 0 when every check holds, else the number of the failed check.
    auto checks = [this]() -> int {
        // Each check returns a distinct number, so a child's exit status names the failing step.
        SqliteMachineStore store(File());
        if (!store.IsOpen()) {
            return 1;
        }
        // IsWritable must already see that writing is impossible, before any write is tried.
        if (store.IsWritable()) {
            return 2;
        }
        HKEY h = 0;
        if (store.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h) != ERROR_ACCESS_DENIED) {
            return 3;
        }
        if (store.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &h) != ERROR_SUCCESS) {
            return 4;
        }
        std::uint32_t count = 0;
        if (store.QueryValueCount(h, &count) != ERROR_SUCCESS || count != 1) {
            return 5;
        }
        // The refusal is reported with its cause.
        std::string said;
        // The reporter is set only now, so just the SetValue refusal is captured. Its message must
        // give both the cause and the errno.
        store.SetReporter([&](const std::string& line) { said += line; });
        if (store.SetValue(h, "v", REG_DWORD, "2222", 4) != ERROR_ACCESS_DENIED ||
            said.find("access denied") == std::string::npos ||
            said.find("errno " + std::to_string(EACCES)) == std::string::npos) {
            return 7;
        }
        // No file yet, and none can be made.
        SqliteMachineStore absent(m_dir.File("absent.db"));
        // CreateKey on a path with no file would have to create one in the read-only directory, so
        // it is refused with access denied.
        if (absent.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h) != ERROR_ACCESS_DENIED) {
            return 6;
        }
        return 0;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(checks(), 0);
    } else {
        // As root the checks run in a forked child after dropping to an unprivileged uid. Exit 100
        // means the drop itself failed, and any other nonzero status is the number of the failed
        // check.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr uid_t kNobody = 65534;
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(100);
            }
            _exit(checks());
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check";
    }
    // Neither run changed the store file or created absent.db.
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);
    EXPECT_FALSE(fs::exists(m_dir.File("absent.db")));
}

// Files aside the store's own: every "<file>.damaged-*" beside it, by name.
std::vector<std::string> DamagedCopies(const std::string& file) {
    namespace fs = std::filesystem;
    // Lists only files in the store's own directory.
    std::vector<std::string> found;
    const std::string prefix = fs::path(file).filename().string() + ".damaged-";
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 is a starts-with test. Journals moved along with a copy are left
        // out, so each moved store counts once.
        if (name.rfind(prefix, 0) == 0 && name.find("-journal") == std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// One line per entry, each ending in a newline, used to show every report when an expectation
// fails.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    return all;
}

// A damaged or foreign file is never changed in place: it is renamed beside the store
// with the date in its name (bytes intact), a new store starts at once, and the report
// says where the old one went.
TEST_F(MachineStoreTest, DamagedOrForeignFilesAreMovedAsideAndANewStoreStarts) {
    // Two 3000-byte values make the store span several pages, so cutting it short and mangling it
    // below both hit real data.
    std::string valid;
    {
        SqliteMachineStore store(File());
        Set(store, Create(store, "A\\B"), "v", REG_SZ, std::string(3000, 'x'));
        Set(store, Create(store, "A\\C"), "w", REG_SZ, std::string(3000, 'y'));
    }
    valid = prov::test::TempDir::Read(File());
    std::string mangled = valid;
    // XORs every 7th byte from offset 100 on, which leaves SQLite's 100-byte file header as it
    // was: the file still looks like a database until its pages are read.
    for (size_t i = 100; i < mangled.size(); i += 7) {
        mangled[i] = static_cast<char>(mangled[i] ^ 0x5A);
    }
    std::string foreign;
    {
        std::string path = m_dir.File("foreign.db");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // A real SQLite file that holds a table named reg_key with the wrong columns.
        sqlite3_exec(db, "CREATE TABLE reg_key(x); INSERT INTO reg_key VALUES(1);", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
        foreign = prov::test::TempDir::Read(path);
    }
    // The cases range from clearly not a database to a store whose damage only shows once its
    // pages are read.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"plain text", "just text, not a database\n"},
        {"a database header and junk",
         std::string("SQLite format 3\0", 16) + std::string(200, '\xff')},
        {"another program's database", foreign},
        {"a store cut short mid-page", valid.substr(0, valid.size() / 2 + 100)},
        {"a store with overwritten pages", mangled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prov::test::TempDir dir;
        std::string file = dir.Write("machine.db", c.bytes);
        std::vector<std::string> reports;
        SqliteMachineStore store(file);
        store.SetReporter([&](const std::string& line) { reports.push_back(line); });
        HKEY h = 0;
        // Damage found on opening, or at the latest by the first operation that reads it.
        LSTATUS created = store.CreateKey(HKEY_LOCAL_MACHINE, "A\\B", KEY_ALL_ACCESS, &h);
        // Damage found on the first use may surface as ERROR_BADDB. By the second call the file
        // must have been moved aside and a new store started.
        if (created != ERROR_SUCCESS) {
            EXPECT_EQ(created, ERROR_BADDB);
            created = store.CreateKey(HKEY_LOCAL_MACHINE, "A\\B", KEY_ALL_ACCESS, &h);
        }
        ASSERT_EQ(created, ERROR_SUCCESS) << Joined(reports);
        // The new store takes writes at once.
        EXPECT_EQ(store.SetValue(h, "new", REG_DWORD, "1111", 4), ERROR_SUCCESS);
        std::vector<std::string> aside = DamagedCopies(file);
        // Exactly one moved copy per damaged file, holding the original bytes.
        ASSERT_EQ(aside.size(), 1u) << Joined(reports);
        EXPECT_EQ(prov::test::TempDir::Read(aside[0]), c.bytes);
        // The report must name the copy's full path. The length check below uses the sample only
        // for its size: ".damaged-" plus 8 digits, a dash and 6 digits.
        EXPECT_NE(Joined(reports).find("moved aside to " + aside[0]), std::string::npos)
            << Joined(reports);
        // The date is in the name: machine.db.damaged-YYYYMMDD-HHMMSS.
        EXPECT_EQ(aside[0].size(), file.size() + std::string(".damaged-20260101-120000").size());
    }
}

TEST_F(MachineStoreTest, StoreMovedAsideTakesItsSideFilesAlong) {
    // Another program's database, with a write of that program in flight: its rollback
    // journal beside it belongs to it. Left behind, it would be taken for the new store's.
    std::string file = File();
    // The other connection stays open, and its uncommitted BEGIN IMMEDIATE write keeps a rollback
    // journal beside the file until sqlite3_close at the end.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE reg_key(x); INSERT INTO reg_key VALUES(1);"
                           "BEGIN IMMEDIATE; INSERT INTO reg_key VALUES(2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string journal = prov::test::TempDir::Read(file + "-journal");
    ASSERT_FALSE(journal.empty()) << "the other program's write is in flight";
    std::vector<std::string> reports;
    {
        SqliteMachineStore store(file);
        store.SetReporter([&](const std::string& line) { reports.push_back(line); });
        HKEY h = 0;
        // As in the damage test, the first attempt may fail while the file is moved aside; the
        // second runs on the new store.
        if (store.CreateKey(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) {
            store.CreateKey(HKEY_LOCAL_MACHINE, "A", KEY_ALL_ACCESS, &h);
        }
    }
    std::vector<std::string> aside = DamagedCopies(file);
    ASSERT_EQ(aside.size(), 1u) << Joined(reports);
    // The journal has to travel with the file, under the moved name plus "-journal".
    EXPECT_EQ(prov::test::TempDir::Read(aside[0] + "-journal"), journal);
    // Passes when there is no journal at the old path, or only one that is not the foreign one.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(file + "-journal", ec) &&
                 prov::test::TempDir::Read(file + "-journal") == journal)
        << "the old journal stayed beside the new store";
    sqlite3_close(other);
}

// Things at the store's path that are not files of any kind a store could be: never
// opened (a FIFO would block), never moved, every use says why.
TEST_F(MachineStoreTest, LinksDirectoriesAndFifosAreLeftAloneAndReported) {
    // The link's target must still be empty at the end, which shows the store never wrote through
    // the link.
    std::string target = m_dir.Write("elsewhere.db", "");
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
    } cases[] = {
        {"symbolic link",
         [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "symbolic link"},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0775), 0); },
         "not a regular file"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prov::test::TempDir dir;
        std::string file = dir.File("machine.db");
        c.make(file);
        std::vector<std::string> reports;
        SqliteMachineStore store(file);
        store.SetReporter([&](const std::string& line) { reports.push_back(line); });
        HKEY h = 0;
        // Exactly one report per case, naming the kind of object, and nothing is moved aside.
        EXPECT_NE(store.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(c.says), std::string::npos) << reports[0];
        EXPECT_TRUE(DamagedCopies(file).empty());
    }
    EXPECT_EQ(prov::test::TempDir::Read(target), "");
}

// A higher user_version marks a store from a newer station. It is refused with ERROR_BADDB, but
// neither moved nor changed.
TEST_F(MachineStoreTest, StoreOfANewerStationIsLeftUntouched) {
    {
        SqliteMachineStore store(File());
        Create(store, "K");
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        // The store file is closed here; only the version field is changed.
        sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    std::string before = prov::test::TempDir::Read(File());
    SqliteMachineStore store(File());
    HKEY h = 0;
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h), ERROR_BADDB);
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);
    EXPECT_TRUE(DamagedCopies(File()).empty());
}

// The file deleted or replaced under a running store: the next use opens what is at the
// path now; handles from before are stale.
TEST_F(MachineStoreTest, DeletedOrReplacedFileIsReopenedOnNextUse) {
    // One store lives through both changes. The reports it gives are counted: one after the
    // delete, two after the replace.
    std::vector<std::string> reports;
    SqliteMachineStore store(File());
    store.SetReporter([&](const std::string& line) { reports.push_back(line); });
    HKEY old = Create(store, "K");
    Set(store, old, "before", REG_DWORD, "1111");

    // The file disappears while the store is open. The next CreateKey opens a fresh file at the
    // path.
    ASSERT_EQ(unlink(File().c_str()), 0);
    HKEY h = Create(store, "K");
    Set(store, h, "after", REG_DWORD, "2222");
    // Handles opened before the delete point into the old file and fail as deleted keys.
    EXPECT_EQ(store.SetValue(old, "stale", REG_DWORD, "3333", 4), ERROR_KEY_DELETED);
    {
        // A separate read-only store sees only the value written after the delete.
        SqliteMachineStore reader(File(), true);
        HKEY r = Create(reader, "K", KEY_READ);
        EXPECT_EQ(ValueNames(reader, r), (std::vector<std::string>{"after"}));
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("was deleted"), std::string::npos) << reports[0];

    // Replaced by another store (a restored copy): its values are the ones seen.
    std::string other = m_dir.File("restored.db");
    {
        // A second store builds a file with one value, and it then replaces the path by rename.
        SqliteMachineStore restored(other);
        Set(restored, Create(restored, "K"), "restored", REG_DWORD, "4444");
    }
    ASSERT_EQ(rename(other.c_str(), File().c_str()), 0);
    // The running store notices the new file and shows only its value, reporting the change as a
    // replacement.
    h = Create(store, "K", KEY_READ);
    EXPECT_EQ(ValueNames(store, h), (std::vector<std::string>{"restored"}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("was replaced"), std::string::npos) << reports[1];
}

// Disk full, access denied and a damaged file each keep their own code.
TEST(StoreStatusTest, SqliteFaultsKeepTheirMeaning) {
    // The errno is only a hint alongside the SQLite code. A write I/O error counts as a full disk
    // for ENOSPC and EDQUOT, but as a device error for EIO, and EROFS makes a general I/O error
    // count as access denied.
    const struct {
        const char* name;
        int sqlite;
        int sysErrno;
        LSTATUS expected;
    } cases[] = {
        {"database full", SQLITE_FULL, 0, ERROR_DISK_FULL},
        {"write error, no space", SQLITE_IOERR_WRITE, ENOSPC, ERROR_DISK_FULL},
        {"write error, quota", SQLITE_IOERR_WRITE, EDQUOT, ERROR_DISK_FULL},
        {"write error, device", SQLITE_IOERR_WRITE, EIO, ERROR_IO_DEVICE},
        {"cannot open, permission", SQLITE_CANTOPEN, EACCES, ERROR_ACCESS_DENIED},
        {"read-only file system", SQLITE_IOERR, EROFS, ERROR_ACCESS_DENIED},
        {"read-only database", SQLITE_READONLY, 0, ERROR_ACCESS_DENIED},
        {"corrupt", SQLITE_CORRUPT, 0, ERROR_BADDB},
        {"not a database", SQLITE_NOTADB, 0, ERROR_BADDB},
        {"busy", SQLITE_BUSY, 0, ERROR_BUSY},
        {"done", SQLITE_DONE, 0, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prov::StoreStatusFromSqlite(c.sqlite, c.sysErrno), c.expected);
    }
}

// A write that runs out of room on a real (small) file system is told as a full disk,
// and the store is neither damaged nor moved. Mounting needs root.
TEST_F(MachineStoreTest, FullDiskIsToldAsSuchAndDamagesNothing) {
    // A 256 KiB tmpfs is mounted inside the temp dir. Mounting needs root, so without it the test
    // is skipped.
    std::string mnt = m_dir.File("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    // MNT_DETACH unmounts lazily, even if something in the mount is still open, and the destructor
    // does it on every way out, including a failed ASSERT.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string file = mnt + "/machine.db";
    std::vector<std::string> reports;
    {
        SqliteMachineStore store(file);
        store.SetReporter([&](const std::string& line) { reports.push_back(line); });
        HKEY h = Create(store, "K");
        Set(store, h, "small", REG_DWORD, "1111");
        // Fill the rest of the file system.
        std::string chunk(4096, 'f');
        // Writes 4 KiB at a time until a write comes up short or a flush fails, which leaves the
        // file system with too little room for another page.
        FILE* filler = std::fopen((mnt + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        std::string big(64 * 1024, 'b');
        // The 64 KiB value cannot fit. The failure must come back as ERROR_DISK_FULL, with one
        // report, and the earlier value untouched.
        EXPECT_EQ(store.SetValue(h, "big", REG_BINARY, big.data(), big.size()), ERROR_DISK_FULL);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("SetValue failed, disk full"), std::string::npos) << reports[0];
        EXPECT_EQ(ValueNames(store, h), (std::vector<std::string>{"small"}));
    }
    // A new store opened on the same file still reads the earlier value, and nothing was moved
    // aside.
    SqliteMachineStore again(file);
    EXPECT_EQ(ValueNames(again, Create(again, "K", KEY_READ)), (std::vector<std::string>{"small"}));
    EXPECT_TRUE(DamagedCopies(file).empty());
}

TEST_F(MachineStoreTest, TwoProcessesWriteTheSameFile) {
    constexpr int kValues = 30;
    { SqliteMachineStore init(File()); }
    // The store file exists before the fork, so neither process has to create it while the other
    // runs.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SqliteMachineStore store(File());
        HKEY h = 0;
        int failures = 0;
        for (int i = 0; i < kValues; ++i) {
            // Any nonzero status counts as a failure. The child reopens the key on each round, as
            // the parent does, and exits 1 if anything failed.
            failures += store.CreateKey(HKEY_LOCAL_MACHINE, "Shared", KEY_ALL_ACCESS, &h) != 0;
            failures += store.SetValue(h, "child" + std::to_string(i), REG_DWORD, "1111", 4) != 0;
            store.CloseKey(h);
        }
        _exit(failures == 0 ? 0 : 1);
    }
    SqliteMachineStore store(File());
    for (int i = 0; i < kValues; ++i) {
        HKEY h = Create(store, "Shared");
        Set(store, h, "parent" + std::to_string(i), REG_DWORD, "2222");
        store.CloseKey(h);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    HKEY h = Create(store, "Shared", KEY_READ);
    // Distinct names from both processes: 30 from the child and 30 from the parent, so 60 values
    // when no write is lost.
    EXPECT_EQ(ValueNames(store, h).size(), 2u * kValues);
}

}  // namespace
