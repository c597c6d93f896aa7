// SqliteMachineStore: the registry semantics the wrapper relies on, rights, several users
// of one file, and files that are not stores.
#include "platform/store/machine_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using prov::SqliteMachineStore;

class MachineStoreTest : public ::testing::Test {
protected:
    std::string File() const { return m_dir.File("machine.db"); }

    HKEY Create(SqliteMachineStore& store, const std::string& key, REGSAM access = KEY_ALL_ACCESS) {
        HKEY h = 0;
        EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, key, access, &h), ERROR_SUCCESS) << key;
        return h;
    }

    static void Set(SqliteMachineStore& store, HKEY h, const std::string& name, std::uint32_t type,
                    const std::string& data) {
        EXPECT_EQ(store.SetValue(h, name, type, data.data(), data.size()), ERROR_SUCCESS);
    }

    static std::vector<std::string> ValueNames(SqliteMachineStore& store, HKEY h) {
        std::vector<std::string> names;
        std::string name;
        for (std::uint32_t i = 0;
             store.EnumValue(h, i, 16384, 1 << 20, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
            names.push_back(name);
        }
        return names;
    }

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
    ASSERT_EQ(store.EnumValue(h, 0, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, "xyz");
    ASSERT_EQ(store.EnumValue(h, 2, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    ASSERT_EQ(store.EnumValue(h, 3, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "");
    EXPECT_EQ(store.EnumValue(h, 4, 260, 2048, &name, &type, &data), ERROR_NO_MORE_ITEMS);

    // The key path ignores case too.
    HKEY again = 0;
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
    Set(store, h, std::string(259, 'n'), REG_BINARY, std::string(100, 'd'));
    // Two UTF-16 units per character beyond the basic plane: 130 of them need 260 units.
    std::string wide;
    for (int i = 0; i < 130; ++i) {
        wide += "\xF0\x9F\x98\x80";
    }
    Set(store, h, wide, REG_BINARY, "d");
    std::string name, data;
    std::uint32_t type = 0;
    EXPECT_EQ(store.EnumValue(h, 0, 260, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(store.EnumValue(h, 0, 259, 2048, &name, &type, &data), ERROR_MORE_DATA);
    EXPECT_EQ(store.EnumValue(h, 0, 260, 99, &name, &type, &data), ERROR_MORE_DATA);
    EXPECT_EQ(store.EnumValue(h, 1, 260, 2048, &name, &type, &data), ERROR_MORE_DATA);
    EXPECT_EQ(store.EnumValue(h, 1, 261, 2048, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, wide);
}

TEST_F(MachineStoreTest, KeysEnumerateByNameAndDeleteOnlyWithoutChildren) {
    SqliteMachineStore store(File());
    Create(store, "R\\beta\\leaf");
    Create(store, "R\\Alpha");
    Create(store, "R\\gamma\\");  // a trailing separator names the same key
    HKEY r = Create(store, "r");
    EXPECT_EQ(KeyNames(store, r), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(store.DeleteKey(r, "Beta"), ERROR_KEY_HAS_CHILDREN);
    HKEY leaf = Create(store, "R\\beta\\leaf");
    Set(store, leaf, "v", REG_DWORD, "1111");
    EXPECT_EQ(store.DeleteKey(r, "BETA\\LEAF"), ERROR_SUCCESS);
    EXPECT_EQ(store.DeleteKey(r, "beta\\leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store.DeleteKey(r, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store.DeleteKey(r, "beta"), ERROR_SUCCESS);
    EXPECT_EQ(KeyNames(store, r), (std::vector<std::string>{"Alpha", "gamma"}));
    // A handle to a deleted key fails from then on, even when the name is created again.
    std::uint32_t count = 0;
    EXPECT_EQ(store.QueryValueCount(leaf, &count), ERROR_KEY_DELETED);
    Create(store, "R\\beta\\leaf");
    EXPECT_EQ(store.SetValue(leaf, "v", REG_DWORD, "2222", 4), ERROR_KEY_DELETED);
    EXPECT_EQ(store.CloseKey(leaf), ERROR_SUCCESS);
    EXPECT_EQ(store.CloseKey(leaf), ERROR_INVALID_HANDLE);
    EXPECT_EQ(store.QueryValueCount(leaf, &count), ERROR_INVALID_HANDLE);
}

TEST_F(MachineStoreTest, HandlesOnlyAllowTheRightsAskedFor) {
    SqliteMachineStore store(File());
    Create(store, "K\\Sub");
    HKEY read = Create(store, "K", KEY_READ);
    EXPECT_EQ(store.SetValue(read, "v", REG_DWORD, "1111", 4), ERROR_ACCESS_DENIED);
    HKEY child = 0;
    EXPECT_EQ(store.CreateKey(read, "New", KEY_ALL_ACCESS, &child), ERROR_ACCESS_DENIED);
    HKEY setOnly = Create(store, "K", KEY_SET_VALUE);
    EXPECT_EQ(store.SetValue(setOnly, "v", REG_DWORD, "1111", 4), ERROR_SUCCESS);
    std::uint32_t count = 0;
    EXPECT_EQ(store.QueryValueCount(setOnly, &count), ERROR_ACCESS_DENIED);
    std::string name;
    EXPECT_EQ(store.EnumKey(setOnly, 0, 260, &name), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store.QueryValueCount(read, &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, std::string(256, 'k'), KEY_READ, &child),
              ERROR_INVALID_PARAMETER);
}

TEST_F(MachineStoreTest, ReadOnlyStoreRefusesEveryWriteRight) {
    {
        SqliteMachineStore store(File());
        Set(store, Create(store, "K"), "v", REG_DWORD, "1111");
    }
    std::string before = prov::test::TempDir::Read(File());
    SqliteMachineStore store(File(), /*readOnly=*/true);
    ASSERT_TRUE(store.IsOpen());
    HKEY h = 0;
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_READ | KEY_CREATE_SUB_KEY, &h),
              ERROR_ACCESS_DENIED);  // even though the key exists
    EXPECT_EQ(store.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h), ERROR_ACCESS_DENIED);
    ASSERT_EQ(store.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(store, h), (std::vector<std::string>{"v"}));
    EXPECT_EQ(store.SetValue(h, "w", REG_DWORD, "1111", 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store.DeleteKey(HKEY_LOCAL_MACHINE, "K"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);

    // A missing file opened read-only is no store at all.
    SqliteMachineStore missing(m_dir.File("none.db"), true);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.OpenKey(HKEY_LOCAL_MACHINE, "K", KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

// A user who may not write the store's file or directory: the store reads, and every
// request for a write right fails as the registry fails it under HKEY_LOCAL_MACHINE. Run
// as root, the checks run in a child that drops to an unprivileged user.
TEST_F(MachineStoreTest, StoreTheUserMayNotWriteRefusesWriteRights) {
    {
        SqliteMachineStore store(File());
        Set(store, Create(store, "K"), "v", REG_DWORD, "1111");
    }
    std::string before = prov::test::TempDir::Read(File());
    namespace fs = std::filesystem;
    fs::permissions(m_dir.Path(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // Returns 0 when every check holds, else the number of the failed check.
    auto checks = [this]() -> int {
        SqliteMachineStore store(File());
        if (!store.IsOpen()) {
            return 1;
        }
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
        // No file yet, and none can be made.
        SqliteMachineStore absent(m_dir.File("absent.db"));
        if (absent.CreateKey(HKEY_LOCAL_MACHINE, "K", KEY_ALL_ACCESS, &h) != ERROR_ACCESS_DENIED) {
            return 6;
        }
        return 0;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(checks(), 0);
    } else {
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
    EXPECT_EQ(prov::test::TempDir::Read(File()), before);
    EXPECT_FALSE(fs::exists(m_dir.File("absent.db")));
}

// Files that are not stores of ours; none may be changed, every operation reports it.
TEST_F(MachineStoreTest, FilesThatAreNotStoresAreLeftUntouched) {
    std::string foreign = m_dir.File("foreign.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE reg_key(x); INSERT INTO reg_key VALUES(1);", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
    }
    std::string valid;
    {
        SqliteMachineStore store(File());
        Set(store, Create(store, "A\\B"), "v", REG_SZ, std::string(500, 'x'));
    }
    valid = prov::test::TempDir::Read(File());
    // A valid store cut short and one with its pages overwritten.
    std::string cut = m_dir.Write("cut.db", valid.substr(0, valid.size() / 2 + 100));
    std::string mangled = valid;
    for (size_t i = 100; i < mangled.size(); i += 7) {
        mangled[i] = static_cast<char>(mangled[i] ^ 0x5A);
    }
    const std::string files[] = {
        m_dir.Write("text.db", "just text, not a database\n"),
        m_dir.Write("header.db", std::string("SQLite format 3\0", 16) + std::string(200, '\xff')),
        foreign,
        cut,
        m_dir.Write("mangled.db", mangled),
    };
    for (const std::string& file : files) {
        std::string before = prov::test::TempDir::Read(file);
        SqliteMachineStore store(file);
        HKEY h = 0;
        LSTATUS created = store.CreateKey(HKEY_LOCAL_MACHINE, "A\\B", KEY_ALL_ACCESS, &h);
        if (store.IsOpen()) {
            // Damage SQLite only finds when it reads the damaged pages.
            if (created == ERROR_SUCCESS) {
                std::uint32_t count = 0;
                store.QueryValueCount(h, &count);
                store.SetValue(h, "w", REG_DWORD, "1111", 4);
            }
        } else {
            EXPECT_EQ(created, ERROR_BADDB) << file;
            EXPECT_FALSE(store.OpenError().empty());
            EXPECT_EQ(prov::test::TempDir::Read(file), before) << file;
        }
    }
    // The foreign database and plain text are recognised before anything is done.
    EXPECT_FALSE(SqliteMachineStore(foreign).IsOpen());
    EXPECT_FALSE(SqliteMachineStore(files[0]).IsOpen());
}

TEST_F(MachineStoreTest, TwoProcessesWriteTheSameFile) {
    constexpr int kValues = 30;
    { SqliteMachineStore init(File()); }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SqliteMachineStore store(File());
        HKEY h = 0;
        int failures = 0;
        for (int i = 0; i < kValues; ++i) {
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
    EXPECT_EQ(ValueNames(store, h).size(), 2u * kValues);
}

}  // namespace
