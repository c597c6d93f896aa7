#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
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

LSTATUS FromErrno(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EISDIR:
            return ERROR_BADDB;
        default:
            return ERROR_IO_DEVICE;
    }
}

std::string ErrnoText(int err) {
    return "errno " + std::to_string(err) + ": " + std::strerror(err);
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

LSTATUS StoreStatusFromSqlite(int sqliteCode, int systemErrno) {
    switch (sqliteCode & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return systemErrno == 0 ? ERROR_ACCESS_DENIED : FromErrno(systemErrno);
        case SQLITE_IOERR:
            return systemErrno == 0 ? ERROR_IO_DEVICE : FromErrno(systemErrno);
        default:  // corrupt, not a database, misuse of a damaged schema
            return ERROR_BADDB;
    }
}

struct SqliteMachineStore::Impl {
    struct Handle {
        int64_t id;
        REGSAM access;
        std::uint64_t generation;  // handles of an earlier file are stale
    };
    // What opening found.
    enum class Opened { kOk, kFailed, kDamaged };

    std::string file;
    bool readOnly = false;
    sqlite3* db = nullptr;
    bool writable = false;
    std::string notWritableWhy;
    bool empty = false;  // a read-only database without our tables: a store with no keys
    LSTATUS failure = ERROR_SUCCESS;
    std::string error;
    // Damage found by an operation after the file was opened: moved aside on next use.
    std::string damage;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t generation = 0;
    // Counts the files taken into use (see FileGeneration): every open that succeeded. A
    // new file may get the inode of the one deleted before it, so identity cannot tell.
    std::uint64_t fileGeneration = 0;
    int watchFd = -1;  // the open file, for its link count
    // The cause of the current operation's failure, for the report.
    std::string cause;
    StoreReporter reporter;
    std::mutex lock;
    std::unordered_map<HKEY, Handle> handles;
    HKEY nextHandle = kFirstHandle;

    // Lines told before anyone listens (a store moved aside while the program starts)
    // wait for the reporter; a few are enough to tell the story.
    static constexpr size_t kMaxPendingReports = 16;
    std::vector<std::string> pending;

    void Report(const std::string& line) {
        if (reporter) {
            reporter("MachineStore-->" + line);
        } else if (pending.size() < kMaxPendingReports) {
            pending.push_back("MachineStore-->" + line);
        }
    }

    void Close() {
        if (db != nullptr) {
            sqlite3_close_v2(db);  // completes once the caller's statements are finalized
            db = nullptr;
        }
        if (watchFd >= 0) {
            ::close(watchFd);
            watchFd = -1;
        }
    }

    // True when the file the store has open is no longer the one at the path: deleted, or
    // replaced. A file made after the deletion may get the old inode number, so the open
    // file's link count is looked at too.
    bool FileChanged(bool* gone) {
        struct stat st {};
        *gone = ::lstat(file.c_str(), &st) != 0;
        if (*gone || st.st_dev != dev || st.st_ino != ino) {
            return true;
        }
        struct stat open {};
        if (watchFd >= 0 && ::fstat(watchFd, &open) == 0 && open.st_nlink == 0) {
            *gone = true;
            return true;
        }
        return false;
    }

    void Fail(LSTATUS code, std::string what) {
        failure = code;
        error = std::move(what);
        Close();
    }

    // The registry code of a SQLite result, remembering its cause for the report. Damage
    // found here is moved aside on the next use.
    LSTATUS Sql(int rc) {
        if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) {
            return ERROR_SUCCESS;
        }
        int sysErr = db != nullptr ? sqlite3_system_errno(db) : 0;
        int primary = rc & 0xFF;
        bool fileError = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
                         primary == SQLITE_FULL || primary == SQLITE_READONLY;
        LSTATUS status = StoreStatusFromSqlite(rc, fileError ? sysErr : 0);
        cause = std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if (fileError && sysErr != 0) {
            cause += " (" + ErrnoText(sysErr) + ")";
        }
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
            damage = file + " is damaged: " + cause;
        }
        return status;
    }

    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // Opens the file, moving a damaged one aside once and starting a new store.
    void Open() {
        ++generation;
        for (int attempt = 0; attempt < 2; ++attempt) {
            failure = ERROR_SUCCESS;
            error.clear();
            damage.clear();
            empty = false;
            writable = false;
            std::string why;
            const Opened opened = OpenOnce(&why);
            if (opened == Opened::kOk && db != nullptr) {
                ++fileGeneration;
            }
            if (opened != Opened::kDamaged) {
                return;
            }
            if (!MoveAside(why)) {
                return;
            }
        }
    }

    // Makes the file when it is missing, so that it is group-writable whatever the umask.
    bool CreateFile() {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (fd >= 0) {
            ::fchmod(fd, 0664);
            ::close(fd);
            return true;
        }
        if (errno == EEXIST) {
            return true;  // another process made it first
        }
        int err = errno;
        Fail(FromErrno(err), "cannot create " + file + " (" + ErrnoText(err) + ")");
        return false;
    }

    Opened OpenOnce(std::string* damagedWhy) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            int err = errno;
            if (err != ENOENT) {
                Fail(FromErrno(err), "cannot look at " + file + " (" + ErrnoText(err) + ")");
                return Opened::kFailed;
            }
            if (readOnly) {
                Fail(ERROR_FILE_NOT_FOUND, file + " does not exist");
                return Opened::kFailed;
            }
            if (!CreateFile()) {
                return Opened::kFailed;
            }
        } else if (S_ISLNK(st.st_mode)) {
            Fail(ERROR_ACCESS_DENIED,
                 file + " is a symbolic link; a store is never opened through one (left as it is)");
            return Opened::kFailed;
        } else if (!S_ISREG(st.st_mode)) {
            Fail(ERROR_BADDB,
                 file + " is not a regular file (a directory, FIFO or device); left " + "as it is");
            return Opened::kFailed;
        }

        int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
        int rc = sqlite3_open_v2(file.c_str(), &db,
                                 flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            int sysErr = db != nullptr ? sqlite3_system_errno(db) : 0;
            std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            if (sysErr != 0) {
                text += " (" + ErrnoText(sysErr) + ")";
            }
            Fail(StoreStatusFromSqlite(rc, sysErr), "cannot open " + file + ": " + text);
            return Opened::kFailed;
        }
        if (::stat(file.c_str(), &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
        }
        if (watchFd < 0) {
            watchFd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 0);
        writable = !readOnly;
        notWritableWhy = "the store was opened read-only";
        if (writable) {
            // The rollback journal lives beside the file: without a writable directory
            // no write could commit.
            std::string dir = file.substr(0, file.rfind('/') + 1);
            if (dir.empty()) {
                dir = ".";
            }
            if (::access(dir.c_str(), W_OK) != 0) {
                notWritableWhy = "this user may not write the store's directory " + dir + " (" +
                                 ErrnoText(errno) + ")";
                writable = false;
            } else if (::access(file.c_str(), W_OK) != 0) {
                notWritableWhy = "this user may not write " + file + " (" + ErrnoText(errno) + ")";
                writable = false;
            } else if (sqlite3_db_readonly(db, "main") != 0) {
                notWritableWhy = file + " could only be opened for reading";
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
                return Refused(step, damagedWhy);
            }
            objects = count.Int(0);
        }
        if (objects > 0) {
            Stmt app(db, "PRAGMA application_id");
            int step = app.Step();
            if (step != SQLITE_ROW) {
                return Refused(step, damagedWhy);
            }
            if (app.Int(0) != kApplicationId) {
                *damagedWhy = file + " is a database of another program (application id " +
                              std::to_string(app.Int(0)) + ")";
                Fail(ERROR_BADDB, *damagedWhy);
                return Opened::kDamaged;
            }
            Stmt ver(db, "PRAGMA user_version");
            if (ver.Step() == SQLITE_ROW && ver.Int(0) > kSchemaVersion) {
                Fail(ERROR_BADDB, file + " was written by a newer version of the station " +
                                      "(schema " + std::to_string(ver.Int(0)) +
                                      "); left untouched");
                return Opened::kFailed;
            }
            // Damage that the first page does not show (a file cut short, pages
            // overwritten) is found before anything is written over it.
            Stmt check(db, "PRAGMA quick_check(1)");
            step = check.Step();
            if (step != SQLITE_ROW) {
                return Refused(step, damagedWhy);
            }
            std::string verdict = check.Text(0);
            if (verdict != "ok") {
                *damagedWhy = file + " is damaged: " + verdict;
                Fail(ERROR_BADDB, *damagedWhy);
                return Opened::kDamaged;
            }
            return Opened::kOk;
        }
        if (!writable) {
            empty = true;
            return Opened::kOk;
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
            LSTATUS status = Sql(rc);
            Fail(status, "cannot set up " + file + ": " + cause);
            return Opened::kFailed;
        }
        return Opened::kOk;
    }

    // A read during opening failed: damage, or a fault of the file system or a lock.
    Opened Refused(int rc, std::string* damagedWhy) {
        LSTATUS status = Sql(rc);
        if (!damage.empty()) {
            *damagedWhy = file + " is not a store: " + cause;
            Fail(ERROR_BADDB, *damagedWhy);
            return Opened::kDamaged;
        }
        Fail(status, "cannot read " + file + ": " + cause);
        return Opened::kFailed;
    }

    // Renames the damaged file (and the journal that belongs to it) out of the way, so a
    // new store can start without losing the evidence. False, with the failure set, when
    // it stays where it is.
    bool MoveAside(const std::string& why) {
        Close();
        if (readOnly || ::access((file.substr(0, file.rfind('/') + 1) + ".").c_str(), W_OK) != 0) {
            Fail(ERROR_BADDB, why + "; left where it is (this user may not move it aside)");
            return false;
        }
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
            // Someone else moved it (another station did the same) or replaced it: look
            // again at whatever is there now.
            Report(why + "; it was replaced meanwhile, opening the new file");
            return true;
        }
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        std::string target;
        for (int n = 1; n < 100; ++n) {
            target = file + ".damaged-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
            struct stat taken {};
            if (::lstat(target.c_str(), &taken) != 0 && errno == ENOENT) {
                break;
            }
        }
        if (::rename(file.c_str(), target.c_str()) != 0) {
            int err = errno;
            Fail(FromErrno(err), why + "; cannot move it aside to " + target + " (" +
                                     ErrnoText(err) + "), left where it is");
            return false;
        }
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            std::string side = file + suffix;
            if (::lstat(side.c_str(), &st) == 0) {
                ::rename(side.c_str(), (target + suffix).c_str());
            }
        }
        Report(why + "; moved aside to " + target + ", a new store is started");
        return true;
    }

    // Called first by every operation: reopens a file that was deleted or replaced, moves
    // damage found earlier aside, and tries a file that failed to open again.
    void EnsureCurrent() {
        cause.clear();
        if (!damage.empty()) {
            std::string why = damage;
            ++generation;
            if (MoveAside(why)) {
                Open();
            }
            return;
        }
        if (db == nullptr) {
            if (!empty) {
                Open();
            }
            return;
        }
        bool gone = false;
        if (FileChanged(&gone)) {
            Report(file + (gone ? " was deleted" : " was replaced") +
                   " while the store was open; opening it again");
            Close();
            Open();
        }
    }

    // Reports a failed operation with its cause and returns its status.
    LSTATUS Finish(const char* operation, LSTATUS status) {
        if (status == ERROR_SUCCESS) {
            return status;
        }
        const bool down = db == nullptr && !empty;  // the file could not be opened
        switch (down ? ERROR_BADDB : status) {
            case ERROR_ACCESS_DENIED:
            case ERROR_BADDB:
            case ERROR_BUSY:
            case ERROR_DISK_FULL:
            case ERROR_IO_DEVICE:
                break;
            default:
                return status;  // an answer, not a fault of the store
        }
        const char* kind = status == ERROR_DISK_FULL        ? "disk full"
                           : status == ERROR_ACCESS_DENIED  ? "access denied"
                           : status == ERROR_BADDB          ? "not a usable store"
                           : status == ERROR_BUSY           ? "busy"
                           : status == ERROR_FILE_NOT_FOUND ? "no store file"
                                                            : "input/output error";
        std::string why = !cause.empty() ? cause : (!error.empty() ? error : std::string("-"));
        Report(std::string(operation) + " failed, " + kind + " (err=" + std::to_string(status) +
               "): " + why);
        return status;
    }

    // The store refuses a right that changes it; says why.
    LSTATUS NotWritable() {
        cause = notWritableWhy;
        return ERROR_ACCESS_DENIED;
    }

    // The database id of a predefined root; 0 when the root has no row (yet).
    LSTATUS RootId(HKEY root, bool create, int64_t* id) {
        *id = 0;
        const char* name = RootName(root);
        if (empty) {
            return create ? NotWritable() : ERROR_SUCCESS;
        }
        Stmt find(db, "SELECT id FROM reg_key WHERE parent=0 AND name=?");
        find.Bind(1, name);
        int rc = find.Step();
        if (rc == SQLITE_ROW) {
            *id = find.Int(0);
            return ERROR_SUCCESS;
        }
        if (rc != SQLITE_DONE) {
            return Sql(rc);
        }
        if (!create) {
            return ERROR_SUCCESS;
        }
        Stmt add(db, "INSERT INTO reg_key(parent, name) VALUES(0, ?)");
        add.Bind(1, name);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            return Sql(rc);
        }
        *id = sqlite3_last_insert_rowid(db);
        return ERROR_SUCCESS;
    }

    bool KeyExists(int64_t id, LSTATUS* status) {
        Stmt find(db, "SELECT 1 FROM reg_key WHERE id=?");
        find.Bind(1, id);
        int rc = find.Step();
        *status =
            rc == SQLITE_ROW ? ERROR_SUCCESS : (rc == SQLITE_DONE ? ERROR_KEY_DELETED : Sql(rc));
        return rc == SQLITE_ROW;
    }

    // Resolve without creating the root, then ERROR_ACCESS_DENIED unless the handle
    // carries `right`.
    LSTATUS ResolveFor(HKEY key, REGSAM right, int64_t* id) {
        REGSAM rights = 0;
        LSTATUS status = Resolve(key, false, id, &rights);
        if (status == ERROR_SUCCESS && (rights & right) == 0) {
            cause = "the key was opened without that right";
            status = ERROR_ACCESS_DENIED;
        }
        return status;
    }

    // Resolves a handle to its key id and rights. A root without a row resolves to id 0
    // (an empty key) unless `createRoot`.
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
        if (it->second.generation != generation) {
            return ERROR_KEY_DELETED;  // opened on a file that is no longer the store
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
            return Sql(rc);
        }
        if (!create) {
            return ERROR_FILE_NOT_FOUND;
        }
        Stmt add(db, "INSERT INTO reg_key(parent, name) VALUES(?, ?)");
        add.Bind(1, parent).Bind(2, name);
        rc = add.Step();
        if (rc != SQLITE_DONE) {
            return Sql(rc);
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
            return NotWritable();
        }
        if (empty) {
            return ERROR_FILE_NOT_FOUND;
        }
        bool tx = create;
        if (tx) {
            int rc = Exec("BEGIN IMMEDIATE");
            if (rc != SQLITE_OK) {
                return Sql(rc);
            }
        }
        int64_t id = 0;
        REGSAM rights = 0;
        LSTATUS status = Resolve(root, create, &id, &rights);
        if (status == ERROR_SUCCESS && needCreateRight && !parts.empty() &&
            (rights & KEY_CREATE_SUB_KEY) == 0) {
            cause = "the parent key was opened without the right to create sub-keys";
            status = ERROR_ACCESS_DENIED;
        }
        if (status == ERROR_SUCCESS && id == 0) {
            status = ERROR_FILE_NOT_FOUND;  // a root that was never written to
        }
        for (size_t i = 0; status == ERROR_SUCCESS && i < parts.size(); ++i) {
            status = Child(id, parts[i], create, &id);
        }
        if (tx) {
            status = End(status);
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        HKEY handle = nextHandle++;
        handles[handle] = Handle{id, access, generation};
        *result = handle;
        return ERROR_SUCCESS;
    }

    // Commits the write transaction when `status` is success, else rolls it back.
    LSTATUS End(LSTATUS status) {
        int rc = Exec(status == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
        if (status == ERROR_SUCCESS && rc != SQLITE_OK) {
            status = Sql(rc);
            Exec("ROLLBACK");
        }
        return status;
    }

    // Opens a write transaction for SetValue / DeleteKey; ERROR_SUCCESS when it is open.
    LSTATUS BeginWrite() {
        if (db == nullptr && !empty) {
            return failure;
        }
        if (!writable) {
            return NotWritable();
        }
        return Sql(Exec("BEGIN IMMEDIATE"));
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
    if (m_impl->watchFd >= 0) {
        ::close(m_impl->watchFd);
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

void SqliteMachineStore::SetReporter(StoreReporter reporter) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->reporter = std::move(reporter);
    if (m_impl->reporter) {
        for (const std::string& line : m_impl->pending) {
            m_impl->reporter(line);
        }
        m_impl->pending.clear();
    }
}

std::uint64_t SqliteMachineStore::FileGeneration() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->EnsureCurrent();
    return m_impl->db != nullptr ? m_impl->fileGeneration : 0;
}

LSTATUS SqliteMachineStore::CreateKey(HKEY root, std::string_view subKey, REGSAM access,
                                      HKEY* result) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->EnsureCurrent();
    return m_impl->Finish("CreateKey", m_impl->Walk(root, subKey, access, true, result));
}

LSTATUS SqliteMachineStore::OpenKey(HKEY root, std::string_view subKey, REGSAM access,
                                    HKEY* result) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->EnsureCurrent();
    return m_impl->Finish("OpenKey", m_impl->Walk(root, subKey, access, false, result));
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
    m_impl->EnsureCurrent();
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_QUERY_VALUE, &id);
    if (status == ERROR_SUCCESS && id != 0) {
        Stmt q(m_impl->db, "SELECT count(*) FROM reg_value WHERE key=?");
        q.Bind(1, id);
        int rc = q.Step();
        if (rc == SQLITE_ROW) {
            *count = static_cast<std::uint32_t>(q.Int(0));
        } else {
            status = m_impl->Sql(rc);
        }
    }
    return m_impl->Finish("QueryValueCount", status);
}

LSTATUS SqliteMachineStore::EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax,
                                      std::size_t dataMax, std::string* name, std::uint32_t* type,
                                      std::string* data) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->EnsureCurrent();
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_QUERY_VALUE, &id);
    if (status != ERROR_SUCCESS) {
        return m_impl->Finish("EnumValue", status);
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
        return m_impl->Finish("EnumValue", m_impl->Sql(rc));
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
    m_impl->EnsureCurrent();
    LSTATUS status = m_impl->BeginWrite();
    if (status != ERROR_SUCCESS) {
        return m_impl->Finish("SetValue", status);
    }
    int64_t id = 0;
    REGSAM rights = 0;
    status = m_impl->Resolve(key, true, &id, &rights);
    if (status == ERROR_SUCCESS && (rights & KEY_SET_VALUE) == 0) {
        m_impl->cause = "the key was opened without the right to set values";
        status = ERROR_ACCESS_DENIED;
    }
    if (status == ERROR_SUCCESS) {
        Stmt up(m_impl->db,
                "INSERT INTO reg_value(key, name, type, data) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
        up.Bind(1, id).Bind(2, name).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
        status = m_impl->Sql(up.Step());
    }
    return m_impl->Finish("SetValue", m_impl->End(status));
}

LSTATUS SqliteMachineStore::EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax,
                                    std::string* name) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->EnsureCurrent();
    int64_t id = 0;
    LSTATUS status = m_impl->ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, &id);
    if (status != ERROR_SUCCESS) {
        return m_impl->Finish("EnumKey", status);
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
        return m_impl->Finish("EnumKey", m_impl->Sql(rc));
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
    m_impl->EnsureCurrent();
    LSTATUS status = m_impl->BeginWrite();
    if (status != ERROR_SUCCESS) {
        return m_impl->Finish("DeleteKey", status);
    }
    int64_t id = 0;
    REGSAM rights = 0;
    status = m_impl->Resolve(key, false, &id, &rights);
    if (status == ERROR_SUCCESS && id == 0) {
        status = ERROR_FILE_NOT_FOUND;
    }
    for (size_t i = 0; status == ERROR_SUCCESS && i < parts.size(); ++i) {
        status = m_impl->Child(id, parts[i], false, &id);
    }
    if (status == ERROR_SUCCESS) {
        Stmt kids(m_impl->db, "SELECT count(*) FROM reg_key WHERE parent=?");
        kids.Bind(1, id);
        int rc = kids.Step();
        status = rc != SQLITE_ROW ? m_impl->Sql(rc)
                                  : (kids.Int(0) > 0 ? ERROR_KEY_HAS_CHILDREN : ERROR_SUCCESS);
    }
    if (status == ERROR_SUCCESS) {
        Stmt values(m_impl->db, "DELETE FROM reg_value WHERE key=?");
        values.Bind(1, id);
        status = m_impl->Sql(values.Step());
    }
    if (status == ERROR_SUCCESS) {
        Stmt self(m_impl->db, "DELETE FROM reg_key WHERE id=?");
        self.Bind(1, id);
        status = m_impl->Sql(self.Step());
    }
    return m_impl->Finish("DeleteKey", m_impl->End(status));
}

}  // namespace prov
