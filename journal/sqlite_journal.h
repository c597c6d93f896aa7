#pragma once
// The station's journal: a SQLite file (by default beside the machine store) that keeps
// every job and run record, and doubles as the queue of records not yet shipped to a
// central server (a "shipped" mark per record).
//
// Durability: WAL mode with full sync, one transaction per record, so a record is on disk
// when RecordJob returns and a crash leaves no half record. The file is created
// group-writable (0664): every operator of the station's group writes it.
//
// Bad files never stop the station. A file that is not a journal of ours (corrupt, another
// program's database), that cannot be written (read-only, full disk) or that was deleted or
// replaced while open is left as it is: the failure is logged and a new journal is started
// beside it (journal-<UTC time>.db); the record that met the failure goes into the new
// one. When no journal can be written at all, records are lost with a log line each and
// provisioning goes on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "journal/job_record.h"

class cmLog;
struct sqlite3;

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
    bool Empty() const { return runs.empty() && jobs.empty(); }
};

// The application id stamped into every journal file ("PRVJ").
inline constexpr int kJournalApplicationId = 0x5052564A;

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

    // The oldest records not yet shipped: every pending run, then up to `maxJobs` jobs, in
    // the order they were recorded. False when the journal cannot be read.
    bool ReadPending(size_t maxJobs, PendingBatch& batch);
    // Marks the batch's records as shipped.
    bool MarkShipped(const PendingBatch& batch);
    // Number of job records not yet shipped (-1 when unknown).
    int64_t PendingJobs();

private:
    bool OpenFile(const std::string& file, bool mayCreate);  // m_mutex held
    void Close();                                            // m_mutex held
    bool StillOurFile();                                     // m_mutex held
    // Runs `write` in one transaction; on failure starts a new journal and tries once more.
    template <class Write>
    void Store(const char* what, Write write);
    bool StartNewJournal(const std::string& reason);  // m_mutex held

    std::string m_file;
    std::string m_baseFile;
    cmLog* m_log;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    uint64_t m_dev = 0;
    uint64_t m_ino = 0;
};

}  // namespace prov::journal
