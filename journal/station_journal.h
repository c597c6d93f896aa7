#pragma once
// The journal as a station runs it: the local SQLite journal and, when journal.ini names a
// central server, a shipper that sends its records there in the background. Records carry
// the station name of the settings.

#include <memory>
#include <string>

#include "journal/journal_settings.h"
#include "journal/shipper.h"
#include "journal/sqlite_journal.h"

namespace prov::journal {

class StationJournal final : public JobJournal {
public:
    // `target` may be null (no central server). `log` and `clock` are not owned.
    StationJournal(const JournalSettings& settings, std::unique_ptr<ShipTarget> target, cmLog* log,
                   Clock& clock);
    // Stops the shipper after its last pass.
    ~StationJournal() override;

    void RecordJob(const JobRecord& record) override;
    void RecordRun(const RunRecord& record) override;
    void RecordStart(const JobRecord& started) override;

    SqliteJournal& Local() { return m_local; }
    Shipper* GetShipper() { return m_shipper.get(); }

private:
    JournalSettings m_settings;
    SqliteJournal m_local;
    std::unique_ptr<ShipTarget> m_target;
    std::unique_ptr<Shipper> m_shipper;
};

// The station's journal as the settings in `appDir` ask for it: null when turned off. The
// journal file is the settings' File, else `defaultFile`. Ships to PostgreSQL when a
// central server is configured.
std::unique_ptr<StationJournal> OpenStationJournal(const std::string& appDir,
                                                   const std::string& defaultFile, cmLog* log,
                                                   Clock& clock);

// journal.db in the directory of `storeFile` (the machine store's file).
std::string JournalFileBeside(const std::string& storeFile);

}  // namespace prov::journal
