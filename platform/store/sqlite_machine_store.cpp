#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/store/machine_store.h"

namespace prov {
namespace {

// Marks a database as one of our stores ("PRVS"); a database without it is not touched.
constexpr int kApplicationId = 0x50525653;
constexpr int kSchemaVersion = 1;
// Longest key name in one path component, in UTF-16 units (the registry's limit).
constexpr size_t kMaxKeyNameUnits = 255;
// Handles of opened keys count up from here; predefined roots are 0x80000000 and up.
constexpr HKEY kFirstHandle = 0x1000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_key("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"  // 0 for the predefined roots
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS reg_value("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, name));";

// UTF-16 units of a UTF-8 text (4-byte sequences count two; stray bytes count one).
size_t Utf16Units(std::string_view s) {
    size_t units = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

const char* RootName(HKEY root) {
    switch (root) {
        case HKEY_CLASSES_ROOT:
            return "HKEY_CLASSES_ROOT";
        case HKEY_CURRENT_USER:
            return "HKEY_CURRENT_USER";
        case HKEY_LOCAL_MACHINE:
            return "HKEY_LOCAL_MACHINE";
        case HKEY_USERS:
            return "HKEY_USERS";
        default:
            return nullptr;
    }
}

LSTATUS FromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_BADDB;
    }
}

// Splits a key path at '\'; empty components (doubled or trailing separators) are
// skipped. False when a component is longer than the registry allows.
bool SplitPath(std::string_view path, std::vector<std::string_view>* parts) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (Utf16Units(part) > kMaxKeyNameUnits) {
                return false;
            }
            parts->push_back(part);
        }
        start = end + 1;
    }
    return true;
}

// One prepared statement, finalized on scope exit.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Ok() const { return m_rc == SQLITE_OK; }
    int PrepareRc() const { return m_rc; }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& Bind(int i, std::string_view text) {
        sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const void* data, size_t size) {
        if (size == 0) {
            sqlite3_bind_zeroblob(m_stmt, i, 0);  // a null pointer would bind NULL
        } else {
            sqlite3_bind_blob(m_stmt, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
        }
        return *this;
    }
    int Step() { return Ok() ? sqlite3_step(m_stmt) : m_rc; }
    int64_t Int(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string Text(int col) {
        const unsigned char* p = sqlite3_column_text(m_stmt, col);
        return p == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    std::string Blob(int col) {
        const void* p = sqlite3_column_blob(m_stmt, col);
        int n = sqlite3_column_bytes(m_stmt, col);
        return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

}  // namespace

struct SqliteMachineStore::Impl {
    struct Handle {
        int64_t id;
        REGSAM access;
    };

    std::string file;
    bool readOnly = false;
    sqlite3* db = nullptr;
    bool writable = false;
    bool empty = false;  // a read-only database without our tables: a store with no keys
    LSTATUS failure = ERROR_SUCCESS;
    std::string error;
    std::mutex lock;
    std::unordered_map<HKEY, Handle> handles;
    HKEY nextHandle = kFirstHandle;

    void Fail(LSTATUS code, std::string what) {
        failure = code;
        error = std::move(what);
        if (db != nullptr) {
            sqlite3_close_v2(db);  // completes once the caller's statements are finalized
            db = nullptr;
        }
    }

    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    void Open() {
        int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            Fail(rc == SQLITE_CANTOPEN && readOnly && access(file.c_str(), F_OK) != 0
                     ? ERROR_FILE_NOT_FOUND
                     : FromSqlite(rc),
                 "cannot open " + file + ": " + sqlite3_errstr(rc));
            return;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 0);
        writable = sqlite3_db_readonly(db, "main") == 0;
        if (writable) {
            // The rollback journal lives beside the file: without a writable directory
            // no write could commit.
            std::string dir = file.substr(0, file.rfind('/') + 1);
            if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0 ||
                access(file.c_str(), W_OK) != 0) {
                writable = false;
            }
        }
        // Any read shows whether this is a database at all. The statement ends before any
        // write: a connection still reading cannot take the write lock without risking a
        // deadlock, and SQLite then refuses at once instead of waiting.
        int64_t objects = 0;
        {
            Stmt count(db, "SELECT count(*) FROM sqlite_master");
            int step = count.Step();
            if (step != SQLITE_ROW) {
                Fail(FromSqlite(step), file + " is not a store: " + sqlite3_errstr(step));
                return;
            }
            objects = count.Int(0);
        }
        if (objects > 0) {
            Stmt app(db, "PRAGMA application_id");
            Stmt ver(db, "PRAGMA user_version");
            if (app.Step() != SQLITE_ROW || app.Int(0) != kApplicationId ||
                ver.Step() != SQLITE_ROW || ver.Int(0) > kSchemaVersion) {
                Fail(ERROR_BADDB, file + " is a database of another kind; left untouched");
            }
            return;
        }
        if (!writable) {
            empty = true;
            return;
        }
        // A new (or empty) file becomes a store; another process may be doing the same.
        rc = Exec("BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            rc = Exec(kSchema);
            if (rc == SQLITE_OK) {
                std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                      ";PRAGMA user_version=" + std::to_string(kSchemaVersion);
                rc = Exec(pragmas.c_str());
            }
            rc = rc == SQLITE_OK ? Exec("COMMIT") : (Exec("ROLLBACK"), rc);
        }
        if (rc != SQLITE_OK) {
            Fail(FromSqlite(rc), "cannot set up " + file + ": " + sqlite3_errstr(rc));
        }
    }

    // The database id of a predefined root; 0 when the root has no row (yet).
    LSTATUS RootId(HKEY root, bool create, int64_t* id) {
        *id = 0;
        const char* name = RootName(root);
        if (empty) {
            return create ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        }
        Stmt find(db, "SELECT id FROM reg_key WHERE parent=0 AND name=?");
        find.Bind(1, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW) {
            *id = find.Int(0);
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_DONE) {
            return FromSqlite(rc);
        }
        if (!create) {
            return ERROR_SUCCESS;
        }
        Stmt add(db, "INSERT INTO reg_key(parent, name) VALUES(0, ?)");
        add.Bind(1, name);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            return FromSqlite(rc);
        }
        *id = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    }

    bool KeyExists(int64_t id, LSTATUS* status) {
        Stmt find(db, "SELECT 1 FROM reg_key WHERE id=?");
        find.Bind(1, id);
        int rc = find.Step();
        *status = rc == SQLITE_ROW ? ERROR_SUCCESS
                                   : (rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc));
        return rc == SQLITE_ROW;
    }

    // Resolves a handle to its key id and rights. A root without a row resolves to id 0
    // (an empty key) unless `createRoot`.
    // Resolve without creating the root, then ERROR_ACCESS_DENIED unless the handle
    // carries `right`.
    LSTATUS ResolveFor(HKEY key, REGSAM right, int64_t* id) {
        REGSAM rights = 0;
        LSTATUS status = Resolve(key, false, id, &rights);
        if (status == ERROR_SUCCESS && (rights & right) == 0) {
            status = ERROR_ACCESS_DENIED;
        }
        return status;
    }

    LSTATUS Resolve(HKEY key, bool createRoot, int64_t* id, REGSAM* rights) {
        if (db == nullptr && !empty) {
            return failure;
        }
        if (RootName(key) != nullptr) {
            *rights = KEY_ALL_ACCESS;
            return RootId(key, createRoot, id);
        }
        auto it = handles.find(key);
        if (it == handles.end()) {
            return ERROR_INVALID_HANDLE;
        }
        *id = it->second.id;
        *rights = it->second.access;
        LSTATUS status;
        KeyExists(*id, &status);
        return status;
    }

    LSTATUS Child(int64_t parent, std::string_view name, bool create, int64_t* id) {
        Stmt find(db, "SELECT id FROM reg_key WHERE parent=? AND name=?");
        find.Bind(1, parent).Bind(2, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW) {
            *id = find.Int(0);
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_DONE) {
            return FromSqlite(rc);
        }
        if (!create) {
            return ERROR_FILE_NOT_FOUND;
        }
        Stmt add(db, "INSERT INTO reg_key(parent, name) VALUES(?, ?)");
        add.Bind(1, parent).Bind(2, name);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            return FromSqlite(rc);
        }
        *id = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    }

    // Create-or-open first looks without a write transaction: the common case (the key
    // is there) then takes no write lock and costs no sync.
    LSTATUS Walk(HKEY root, std::string_view subKey, REGSAM access, bool create, HKEY* result) {
        if (create) {
            LSTATUS quick = WalkOnce(root, subKey, access, false, true, result);
            if (quick != ERROR_FILE_NOT_FOUND) {
                return quick;
            }
        }
        return WalkOnce(root, subKey, access, create, create, result);
    }

    LSTATUS WalkOnce(HKEY root, std::string_view subKey, REGSAM access, bool create,
                     bool needCreateRight, HKEY* result) {
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        *result = 0;
        if (db == nullptr && !empty) {
            return failure;
        }
        std::vector<std::string_view> parts;
        if (!SplitPath(subKey, &parts)) {
            return ERROR_INVALID_PARAMETER;
        }
        if ((access & kKeyWriteRights) != 0 && !writable) {
            return ERROR_ACCESS_DENIED;
        }
        if (empty) {
            return ERROR_FILE_NOT_FOUND;
        }
        bool tx = create;
        if (tx) {
            int rc = Exec("BEGIN IMMEDIATE");
            if (rc != SQLITE_OK) {
                return FromSqlite(rc);
            }
        }
        int64_t id = 0;
        REGSAM rights = 0;
        LSTATUS status = Resolve(root, create, &id, &rights);
        if (status == ERROR_SUCCESS && needCreateRight && !parts.empty() &&
            (rights & KEY_CREATE_SUB_KEY) == 0) {
            status = ERROR_ACCESS_DENIED;
        }
        if (status == ERROR_SUCCESS && id == 0) {
            status = ERROR_FILE_NOT_FOUND;  // a root that was never written to
        }
        for (size_t i = 0; status == ERROR_SUCCESS && i < parts.size(); ++i) {
            status = Child(id, parts[i], create, &id);
        }
        if (tx) {
            int rc = Exec(status == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
            if (status == ERROR_SUCCESS && rc != SQLITE_OK) {
                Exec("ROLLBACK");
                status = FromSqlite(rc);
            }
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        HKEY handle = nextHandle++;
        handles[handle] = Handle{id, access};
        *result = handle;
        return ERROR_SUCCESS;
    }
};

SqliteMachineStore::SqliteMachineStore(std::string file, bool readOnly)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->file = std::move(file);
    m_impl->readOnly = readOnly;
    m_impl->Open();
}

SqliteMachineStore::~SqliteMachineStore() {
    if (m_impl->db != nullptr) {
        sqlite3_close(m_impl->db);
    }
}

bool SqliteMachineStore::IsOpen() const {
    return m_impl->db != nullptr;
}
bool SqliteMachineStore::IsWritable() const {
    return m_impl->db != nullptr && m_impl->writable;
}
const std::string& SqliteMachineStore::OpenError() const {
    return m_impl->error;
}
const std::string& SqliteMachineStore::File() const {
    return m_impl->file;
}

LSTATUS SqliteMachineStore::CreateKey(HKEY root, std::string_view subKey, REGSAM access,
                                      HKEY* result) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->Walk(root, subKey, access, true, result);
}

LSTATUS SqliteMachineStore::OpenKey(HKEY root, std::string_view subKey, REGSAM access,
                                    HKEY* result) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->Walk(root, subKey, access, false, result);
}

LSTATUS SqliteMachineStore::CloseKey(HKEY key) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (RootName(key) != nullptr) {
        return ERROR_SUCCESS;
    }
    return m_impl->handles.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS SqliteMachineStore::QueryValueCount(HKEY key, std::uint32_t* count) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *count = 0;
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_QUERY_VALUE, &id);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (id == 0) {
        return ERROR_SUCCESS;
    }
    Stmt q(m_impl->db, "SELECT count(*) FROM reg_value WHERE key=?");
    q.Bind(1, id);
    int rc = q.Step();
    if (rc != SQLITE_ROW) {
        return FromSqlite(rc);
    }
    *count = static_cast<std::uint32_t>(q.Int(0));
    return ERROR_SUCCESS;
}

LSTATUS SqliteMachineStore::EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax,
                                      std::size_t dataMax, std::string* name, std::uint32_t* type,
                                      std::string* data) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_QUERY_VALUE, &id);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (id == 0) {
        return ERROR_NO_MORE_ITEMS;
    }
    Stmt q(m_impl->db,
           "SELECT name, type, data FROM reg_value WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
    q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
    int rc = q.Step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (rc != SQLITE_ROW) {
        return FromSqlite(rc);
    }
    std::string valueName = q.Text(0);
    std::string valueData = q.Blob(2);
    if (Utf16Units(valueName) + 1 > nameMax || valueData.size() > dataMax) {
        return ERROR_MORE_DATA;
    }
    if (name != nullptr) {
        *name = std::move(valueName);
    }
    if (type != nullptr) {
        *type = static_cast<std::uint32_t>(q.Int(1));
    }
    if (data != nullptr) {
        *data = std::move(valueData);
    }
    return ERROR_SUCCESS;
}

LSTATUS SqliteMachineStore::SetValue(HKEY key, std::string_view name, std::uint32_t type,
                                     const void* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_impl->db == nullptr && !m_impl->empty) {
        return m_impl->failure;
    }
    if (!m_impl->writable) {
        return ERROR_ACCESS_DENIED;
    }
    int rc = m_impl->Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
        return FromSqlite(rc);
    }
    int64_t id = 0;
    REGSAM rights = 0;
    LSTATUS status = m_impl->Resolve(key, true, &id, &rights);
    if (status == ERROR_SUCCESS && (rights & KEY_SET_VALUE) == 0) {
        status = ERROR_ACCESS_DENIED;
    }
    if (status == ERROR_SUCCESS) {
        Stmt up(m_impl->db,
                "INSERT INTO reg_value(key, name, type, data) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
        up.Bind(1, id).Bind(2, name).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
        status = FromSqlite(up.Step());
    }
    rc = m_impl->Exec(status == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
    if (status == ERROR_SUCCESS && rc != SQLITE_OK) {
        m_impl->Exec("ROLLBACK");
        status = FromSqlite(rc);
    }
    return status;
}

LSTATUS SqliteMachineStore::EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax,
                                    std::string* name) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, &id);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (id == 0) {
        return ERROR_NO_MORE_ITEMS;
    }
    Stmt q(m_impl->db, "SELECT name FROM reg_key WHERE parent=? ORDER BY name LIMIT 1 OFFSET ?");
    q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
    int rc = q.Step();
    if (rc == SQLITE_DONE) {
        return ERROR_NO_MORE_ITEMS;
    }
    if (rc != SQLITE_ROW) {
        return FromSqlite(rc);
    }
    std::string keyName = q.Text(0);
    if (Utf16Units(keyName) + 1 > nameMax) {
        return ERROR_MORE_DATA;
    }
    if (name != nullptr) {
        *name = std::move(keyName);
    }
    return ERROR_SUCCESS;
}

LSTATUS SqliteMachineStore::DeleteKey(HKEY key, std::string_view subKey) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    std::vector<std::string_view> parts;
    if (!SplitPath(subKey, &parts)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (parts.empty()) {
        return ERROR_INVALID_PARAMETER;  // never the key itself, never a root
    }
    if (m_impl->db == nullptr && !m_impl->empty) {
        return m_impl->failure;
    }
    if (!m_impl->writable) {
        return ERROR_ACCESS_DENIED;
    }
    int rc = m_impl->Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
        return FromSqlite(rc);
    }
    int64_t id = 0;
    REGSAM rights = 0;
    LSTATUS status = m_impl->Resolve(key, false, &id, &rights);
    if (status == ERROR_SUCCESS && id == 0) {
        status = ERROR_FILE_NOT_FOUND;
    }
    for (size_t i = 0; status == ERROR_SUCCESS && i < parts.size(); ++i) {
        status = m_impl->Child(id, parts[i], false, &id);
    }
    if (status == ERROR_SUCCESS) {
        Stmt kids(m_impl->db, "SELECT count(*) FROM reg_key WHERE parent=?");
        kids.Bind(1, id);
        rc = kids.Step();
        status = rc != SQLITE_ROW ? FromSqlite(rc)
                                  : (kids.Int(0) > 0 ? ERROR_KEY_HAS_CHILDREN : ERROR_SUCCESS);
    }
    if (status == ERROR_SUCCESS) {
        Stmt values(m_impl->db, "DELETE FROM reg_value WHERE key=?");
        values.Bind(1, id);
        status = FromSqlite(values.Step());
    }
    if (status == ERROR_SUCCESS) {
        Stmt self(m_impl->db, "DELETE FROM reg_key WHERE id=?");
        self.Bind(1, id);
        status = FromSqlite(self.Step());
    }
    rc = m_impl->Exec(status == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
    if (status == ERROR_SUCCESS && rc != SQLITE_OK) {
        m_impl->Exec("ROLLBACK");
        status = FromSqlite(rc);
    }
    return status;
}

}  // namespace prov
