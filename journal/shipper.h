#pragma once
// Ships the station's journal to a central server: the local journal is the queue. Each
// pass reads the oldest unshipped records, stores them at the target in one transaction
// (the target skips records it already has, by job id), then marks them shipped locally.
// So records go in order and at least once, and the central copy has each job exactly
// once: a crash between the target's commit and the local mark only ships the batch again.
// While the target cannot be reached the records simply stay queued, across restarts. A
// record the server refuses for its values is set aside with the server's reason (logged,
// counted by the summary) and the queue moves on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/sqlite_journal.h"
#include "support/clock.h"

class cmLog;

namespace prov::journal {

// Where records are shipped (PostgreSQL in the station; a fake in tests). Used from one
// thread at a time.
class ShipTarget {
public:
    virtual ~ShipTarget() = default;
    // Makes sure a connection stands; false with the reason in `error`.
    virtual bool Connect(std::string& error) = 0;
    // Stores the batch in one transaction, skipping records already there. False with the
    // reason when nothing was committed.
    virtual bool Ship(const PendingBatch& batch, std::string& error) = 0;
    // Stores jobs started at the station and not ended there yet (the line's devices in
    // flight), skipping those already there and those whose end record is there. A start
    // leaves the target when its job's record arrives. False with the reason when nothing
    // was committed. Targets that keep no starts take them as stored.
    virtual bool ShipStarts(const std::vector<PendingRow>& starts, std::string& error) {
        (void)starts;
        (void)error;
        return true;
    }
    // What the target is, for log lines (never a password).
    virtual std::string Describe() const = 0;
    // True when the last failed Ship was the server refusing the records' values (it is
    // reachable and answered): the same batch would be refused again.
    virtual bool LastRefused() const { return false; }
    // From now on, no wait on the server (connecting, an answer) lasts longer than `ms`.
    // Called from another thread while the station stops.
    virtual void LimitWaits(uint32_t ms) { (void)ms; }
};

struct ShipperOptions {
    size_t batchSize = 500;
    // The most jobs in flight shipped in one pass (the latest starts).
    size_t maxStarts = 256;
    uint32_t intervalMs = 1000;  // between passes
    uint32_t retryMs = 5000;     // after a failure
    // A failure is logged when it starts, and again every this many failed passes.
    int repeatLogEvery = 60;
    // The longest the last pass may wait on the server when the station stops.
    uint32_t exitWaitMs = 2000;
};

class Shipper final {
public:
    // Nothing is owned; everything must outlive the shipper.
    Shipper(SqliteJournal& journal, ShipTarget& target, Clock& clock, cmLog* log,
            ShipperOptions options = {});
    ~Shipper();
    Shipper(const Shipper&) = delete;
    Shipper& operator=(const Shipper&) = delete;

    // Ships until the queue is empty or a step fails. Returns the number of job records
    // shipped, or -1 when a step failed (then logged).
    int64_t ShipPending();

    // Runs ShipPending on a thread of its own, every intervalMs (retryMs after a failure).
    void Start();
    // Ends the thread after one last pass (its waits on the server bounded by exitWaitMs)
    // and logs how many records stay queued.
    void Stop();

    // Job records shipped since construction.
    int64_t Shipped() const { return m_shipped.load(); }

private:
    void Run();
    void Failed(const std::string& step, const std::string& error);
    // Ships a batch the server refused record by record, setting aside the ones it refuses.
    bool ShipOneByOne(const PendingBatch& batch, int64_t& shipped);
    // Ships the starts of jobs in flight that the target has not had from this shipper.
    bool ShipNewStarts(std::string& error);

    SqliteJournal& m_journal;
    ShipTarget& m_target;
    Clock& m_clock;
    cmLog* m_log;
    ShipperOptions m_options;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_shipped{0};
    std::thread m_thread;
    bool m_failing = false;  // the last pass failed (logged once, then every repeatLogEvery)
    int m_failures = 0;
    // The job ids of the starts the target holds from this shipper's last shipped starts.
    std::set<std::string> m_startsShipped;
};

}  // namespace prov::journal
