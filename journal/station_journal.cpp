/*
 * Runs the journal for one station. Each record is copied, stamped with the configured station
 * name and written to the local SQLite journal. When a central target is configured, a background
 * shipper reads that local journal and sends its records to PostgreSQL. OpenStationJournal builds
 * this pair from the settings, falling back to the default file when the configured one may not be
 * a journal.
 */
#include "journal/station_journal.h"

#include "journal/pg_central.h"
#include "support/log.h"

namespace prov::journal {

StationJournal::StationJournal(const JournalSettings& settings, std::unique_ptr<ShipTarget> target,
                               cmLog* log, Clock& clock)
    : m_settings(settings), m_local(settings.file, log), m_target(std::move(target)) {
    // The shipper holds references to m_local and the target, both built before it, and exists
    // only when there is a target.
    if (m_target) {
        ShipperOptions options;
        options.intervalMs = settings.shipIntervalMs;
        options.retryMs = settings.retryMs;
        m_shipper = std::make_unique<Shipper>(m_local, *m_target, clock, log, options);
        m_shipper->Start();
    }
}

StationJournal::~StationJournal() {
    // Stopped here, before any member is destroyed, so its work never reaches a destroyed journal
    // or target.
    if (m_shipper) {
        m_shipper->Stop();
    }
}

void StationJournal::RecordJob(const JobRecord& record) {
    JobRecord stamped = record;
    stamped.station = m_settings.station;
    m_local.RecordJob(stamped);
}

void StationJournal::RecordStart(const JobRecord& started) {
    JobRecord stamped = started;
    stamped.station = m_settings.station;
    m_local.RecordStart(stamped);
}

void StationJournal::RecordRun(const RunRecord& record) {
    RunRecord stamped = record;
    stamped.station = m_settings.station;
    m_local.RecordRun(stamped);
}

std::unique_ptr<StationJournal> OpenStationJournal(const std::string& appDir,
                                                   const std::string& defaultFile, cmLog* log,
                                                   Clock& clock) {
    JournalSettings settings = LoadJournalSettings(appDir, log);
    if (!settings.enabled) {
        return nullptr;
    }
    if (settings.file.empty()) {
        settings.file = defaultFile;
    } else if (std::string why = JournalPlaceProblem(settings.file); !why.empty()) {
        // A link or a special file named in journal.ini is never the journal (nor is a
        // journal made beside it): the station's own place takes the records.
        if (log != nullptr) {
            log->WriteLog("Error:Journal-->%s (File= in journal.ini) %s; using %s",
                          settings.file.c_str(), why.c_str(), defaultFile.c_str());
        }
        settings.file = defaultFile;
    }
    std::unique_ptr<ShipTarget> target;
    if (!settings.central.empty()) {
        target = std::make_unique<PgShipTarget>(settings.central);
        if (log != nullptr) {
            log->WriteLog("Info:Journal-->shipping %s to %s", settings.file.c_str(),
                          target->Describe().c_str());
        }
    }
    return std::make_unique<StationJournal>(settings, std::move(target), log, clock);
}

// Keeps everything up to and including the last slash: "/data/store.db" gives "/data/" followed by
// kJournalFileName. A name without a slash gives kJournalFileName alone, a path relative to the
// working directory.
std::string JournalFileBeside(const std::string& storeFile) {
    size_t slash = storeFile.rfind('/');
    return (slash == std::string::npos ? std::string() : storeFile.substr(0, slash + 1)) +
           kJournalFileName;
}

}  // namespace prov::journal
