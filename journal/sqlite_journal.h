#pragma once
// The station's journal: a SQLite file (by default beside the machine store) that keeps
// every job and run record, and doubles as the queue of records not yet shipped to a
// central server (a "shipped" mark per record).
//
// Durability: WAL mode with full sync; a job record is on disk when RecordJob returns and a
// crash leaves no half record. A run record alone is not synced: it reaches the disk with
// the first job record after it, or when the journal is closed. Records handed in together (jobs
// that end at the same moment) share one transaction: the first caller writes the whole group while
// the others wait for it, so the journal costs one sync per group, not one per job. The file is
// created group-writable (0664): every operator of the station's group writes it.
//
// What is opened as the journal: a regular file (no symbolic link, no second hard link) in
// a real directory, whose SQLite header carries the journal's application id (or an empty
// file the station has just made). Anything else is never written to.
//
// Bad files never stop the station. A file that is not a journal of ours (corrupt, another
// program's database), that cannot be written (read-only) or that was deleted or replaced
// while open is left as it is: the failure is logged and a new journal is started beside
// it (journal-<UTC time>.db); the record that met the failure goes into the new one. Side
// files (-wal, -shm, -journal) left beside a file that is not ours are moved away, so no
// later open replays them into it. A full disk keeps the journal: the records that could
// not be written are counted and logged, and writing goes on in the same file once space
// returns. When no journal can be written at all, records are lost with a log line each
// and provisioning goes on.
//
// Every journal file of the station (journal.db and the journal-<time>.db started beside
// it) is part of the queue until all its records are shipped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal/job_record.h"

class cmLog;
struct sqlite3;
struct sqlite3_stmt;

namespace prov::journal {

// A stored record on its way to the central server: its local sequence number and its
// values in column order (columns.h).
struct PendingRow {
    int64_t seq = 0;
    std::vector<std::string> values;
};
struct PendingBatch {
    std::vector<PendingRow> runs;
    std::vector<PendingRow> jobs;
    // The journal file the rows were read from (its path and identity): the rows are
    // marked there and nowhere else.
    std::string file;
    std::string fileId;  // the identity stamped into the file when it was made
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool Empty() const { return runs.empty() && jobs.empty(); }
};

// The application id stamped into every journal file ("PRVJ").
inline constexpr int kJournalApplicationId = 0x5052564A;
// The `shipped` column: queued, at the central server, or refused by it (set aside with
// the server's reason in `ship_error`).
inline constexpr int kQueued = 0;
inline constexpr int kShipped = 1;
inline constexpr int kSetAside = 2;

// Why `file` may not be a journal (a link, not a regular file, not in a real directory),
// or empty when it may (a missing file may be).
std::string JournalPlaceProblem(const std::string& file);
// The station's journal files: `baseFile` and the journal-<time>.db files beside it, the
// ones that exist, oldest name first after the base.
std::vector<std::string> StationJournalFiles(const std::string& baseFile);

class SqliteJournal final : public JobJournal {
public:
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens `file`, creating it when missing. `log` (not owned, may be null) gets one line
    // per failure.
    SqliteJournal(std::string file, cmLog* log);
    ~SqliteJournal() override;
    SqliteJournal(const SqliteJournal&) = delete;
    SqliteJournal& operator=(const SqliteJournal&) = delete;

    // True while a journal file is open for writing.
    bool IsOpen();
    // The file records go to now (a new one after a failure).
    std::string File();

    void RecordJob(const JobRecord& record) override;
    void RecordRun(const RunRecord& record) override;
    void RecordStart(const JobRecord& started) override;

    // The oldest records not yet shipped of one journal file of the station (the one
    // written now first): every pending run, then up to `maxJobs` jobs, in the order they
    // were recorded. False when no journal can be read.
    bool ReadPending(size_t maxJobs, PendingBatch& batch);
    // The jobs started and not ended in the journal file written now, the latest first, at
    // most `max` (none while no file is open). False when the file cannot be read.
    bool ReadStarts(size_t max, std::vector<PendingRow>& starts);
    // Marks exactly the batch's records as shipped, in the file they were read from. A file
    // that is gone (or is another file now) has nothing left to mark: true.
    bool MarkShipped(const PendingBatch& batch);
    // Sets the batch's records aside: the central server refused them for `reason`.
    bool SetAside(const PendingBatch& batch, const std::string& reason);
    // Job records not yet shipped in all the station's journal files (-1 when none can be
    // read).
    int64_t PendingJobs();
    // Records that could not be written since the journal was opened.
    int64_t LostRecords();

private:
    struct Entry {
        enum class Kind { Job, Run, Start } kind = Kind::Job;
        const char* Name() const {
            return kind == Kind::Job ? "job" : kind == Kind::Run ? "run" : "job start";
        }
        std::vector<std::string> values;
        bool done = false;
    };
    void Submit(Entry& entry);
    void WriteGroup(const std::vector<Entry*>& group);       // m_mutex held
    void WriteGroupNow(const std::vector<Entry*>& group);    // m_mutex held
    bool OpenFile(const std::string& file, bool mayCreate);  // m_mutex held
    void Close();                                            // m_mutex held
    // The insert of `kind`'s records into m_db, prepared on first use and kept until the
    // connection closes; null when it cannot be prepared.
    sqlite3_stmt* InsertStatement(Entry::Kind kind);  // m_mutex held
    bool StillOurFile();                              // m_mutex held
    // Runs `write` in one transaction; on failure starts a new journal and tries once more.
    template <class Write>
    bool Store(const char* what, size_t records, Write write);  // m_mutex held
    bool StartNewJournal(const std::string& reason);            // m_mutex held
    void ReportRecovery();  // m_mutex held; logs the records lost before a write succeeded
    // The open connection for the batch's file, or a new one in `own` (null: gone).
    sqlite3* ConnectionFor(const PendingBatch& batch, sqlite3*& own);  // m_mutex held

    std::string m_file;
    std::string m_baseFile;
    cmLog* m_log;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    uint64_t m_dev = 0;
    uint64_t m_ino = 0;
    int64_t m_lost = 0;               // records not written since the journal was opened
    int64_t m_lostReported = 0;       // of those, the ones a recovery line has reported
    sqlite3_stmt* m_inserts[3] = {};  // by Entry::Kind, for m_db

    // The group waiting to be written, and whether a caller is writing one now.
    std::mutex m_queueMutex;
    std::condition_variable m_queueDone;
    std::deque<Entry*> m_queue;
    bool m_writing = false;
};

}  // namespace prov::journal
