/*
 * Moves the local journal's pending records to a ship target on its own thread. Run repeats
 * ShipPending, pausing intervalMs after a good pass and retryMs after a failed one. ShipPending
 * connects, then reads, ships and marks batches until none is left, ships row by row when the
 * target refuses a batch, and ships the jobs in flight last. Failures go through Failed, which
 * thins out repeated log lines until a pass succeeds.
 */
#include "journal/shipper.h"

#include <algorithm>

#include "support/log.h"

namespace prov::journal {

Shipper::Shipper(SqliteJournal& journal, ShipTarget& target, Clock& clock, cmLog* log,
                 ShipperOptions options)
    : m_journal(journal), m_target(target), m_clock(clock), m_log(log), m_options(options) {}

Shipper::~Shipper() {
    Stop();
}

// The first failure of a streak is always logged, then every repeatLogEvery-th one: with 10,
// failures 1, 10, 20 and so on. ShipPending resets the streak after a good pass.
void Shipper::Failed(const std::string& step, const std::string& error) {
    ++m_failures;
    if (!m_failing || m_failures % m_options.repeatLogEvery == 0) {
        if (m_log != nullptr) {
            m_log->WriteLog("Error:JournalShipper-->%s %s failed: %s; %lld records queued",
                            m_target.Describe().c_str(), step.c_str(), error.c_str(),
                            static_cast<long long>(m_journal.PendingJobs()));
        }
    }
    m_failing = true;
}

// Ships each row alone, runs before jobs as in Ship, reconnecting each time because a failed Ship
// drops the connection. A refused row is set aside and the loop goes on. Any other failure returns
// false, and the caller then reports the batch's error. Only jobs count towards `shipped`.
bool Shipper::ShipOneByOne(const PendingBatch& batch, int64_t& shipped) {
    auto one = [&](const PendingRow& row, bool job) {
        PendingBatch single;
        single.file = batch.file;
        single.fileId = batch.fileId;
        single.dev = batch.dev;
        single.ino = batch.ino;
        (job ? single.jobs : single.runs).push_back(row);
        std::string error;
        std::string connectError;
        if (!m_target.Connect(connectError)) {
            return false;
        }
        if (m_target.Ship(single, error)) {
            shipped += job ? 1 : 0;
            m_shipped += job ? 1 : 0;
            return m_journal.MarkShipped(single);
        }
        if (!m_target.LastRefused()) {
            return false;
        }
        if (m_log != nullptr) {
            m_log->WriteLog(
                "Error:JournalShipper-->%s refused %s %s of %s: %s; set aside, the "
                "queue goes on",
                m_target.Describe().c_str(), job ? "job" : "run",
                row.values.empty() ? "" : row.values[0].c_str(), batch.file.c_str(), error.c_str());
        }
        return m_journal.SetAside(single, error);
    };
    for (const PendingRow& row : batch.runs) {
        if (!one(row, false)) {
            return false;
        }
    }
    for (const PendingRow& row : batch.jobs) {
        if (!one(row, true)) {
            return false;
        }
    }
    return true;
}

// Sends only the starts not sent before, keyed on their first value. With {a, b} sent earlier and
// {b, c} read now, only c is shipped and the set becomes {b, c}. If shipping fails, the set stays
// as it was, so c is tried again next pass. A failed journal read reports the journal's file.
bool Shipper::ShipNewStarts(std::string& error) {
    std::vector<PendingRow> starts;
    if (!m_journal.ReadStarts(m_options.maxStarts, starts)) {
        error = m_journal.File();
        return false;
    }
    std::vector<PendingRow> fresh;
    std::set<std::string> now;
    for (PendingRow& start : starts) {
        now.insert(start.values[0]);
        if (m_startsShipped.count(start.values[0]) == 0) {
            fresh.push_back(std::move(start));
        }
    }
    if (!fresh.empty() && !m_target.ShipStarts(fresh, error)) {
        return false;
    }
    // Ended jobs drop out: their records took their starts away at the target.
    m_startsShipped = std::move(now);
    return true;
}

// Returns the number of jobs shipped in this pass, or -1 after logging the failure.
int64_t Shipper::ShipPending() {
    int64_t shipped = 0;
    std::string error;
    if (!m_target.Connect(error)) {
        Failed("connect", error);
        return -1;
    }
    for (;;) {
        PendingBatch batch;
        if (!m_journal.ReadPending(m_options.batchSize, batch)) {
            Failed("read local journal", m_journal.File());
            return -1;
        }
        if (batch.Empty()) {
            break;
        }
        if (!m_target.Ship(batch, error)) {
            // After a refused batch, the row-by-row pass marks or sets aside every row, and the
            // loop then reads on.
            if (m_target.LastRefused() && ShipOneByOne(batch, shipped)) {
                continue;
            }
            Failed("ship", error);
            return -1;
        }
        if (!m_journal.MarkShipped(batch)) {
            // Shipped but not marked: the next pass sends them again, the target skips them.
            Failed("mark shipped in local journal", m_journal.File());
            return -1;
        }
        shipped += static_cast<int64_t>(batch.jobs.size());
        m_shipped += static_cast<int64_t>(batch.jobs.size());
        // When stopping, a batch shorter than batchSize ends the pass. A full batch may leave more
        // behind, so the loop goes on.
        if (m_stop.load() && batch.jobs.size() < m_options.batchSize) {
            break;
        }
    }
    // After the records, so a start never reaches the target after its job's end record.
    if (!ShipNewStarts(error)) {
        Failed("ship jobs in flight", error);
        return -1;
    }
    if (m_failing && m_log != nullptr) {
        m_log->WriteLog("Info:JournalShipper-->%s reachable again, %lld records shipped",
                        m_target.Describe().c_str(), static_cast<long long>(shipped));
    }
    m_failing = false;
    m_failures = 0;
    return shipped;
}

// Does nothing while the thread is already running.
void Shipper::Start() {
    if (m_thread.joinable()) {
        return;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void Shipper::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop = true;
    // Set before joining, so the passes still to come give up after exitWaitMs at most.
    m_target.LimitWaits(m_options.exitWaitMs);
    m_thread.join();
    if (m_log != nullptr) {
        m_log->WriteLog("Info:JournalShipper-->stopped; %lld records stay queued for %s",
                        static_cast<long long>(m_journal.PendingJobs()),
                        m_target.Describe().c_str());
    }
}

void Shipper::Run() {
    while (!m_stop.load()) {
        const bool ok = ShipPending() >= 0;
        const uint32_t pause = ok ? m_options.intervalMs : m_options.retryMs;
        // Slices keep Stop quick whatever the pause.
        for (uint32_t waited = 0; waited < pause && !m_stop.load(); waited += 50) {
            m_clock.SleepMs(std::min<uint32_t>(50, pause - waited));
        }
    }
    ShipPending();  // what the last jobs recorded (a server still away fails fast)
}

}  // namespace prov::journal
