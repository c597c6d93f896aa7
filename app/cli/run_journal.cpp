/*
 * Works out the journal file beside the given store, or the machine-wide one when `storeFile` is
 * empty, once; the returned opener then opens the station journal there on each call.
 */
#include "app/cli/run_journal.h"

#include "journal/station_journal.h"
#include "platform/store/machine_store.h"

namespace prov {

std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
RunJournalOpener(const std::string& storeFile, Clock& clock) {
    const std::string journalFile =
        journal::JournalFileBeside(storeFile.empty() ? MachineStoreFile() : storeFile);
    // Kept as a pointer, so the caller's clock must outlive every opener returned.
    Clock* journalClock = &clock;
    return [journalFile, journalClock](const std::string& appDir, cmLog* log) {
        return std::unique_ptr<journal::JobJournal>(
            journal::OpenStationJournal(appDir, journalFile, log, *journalClock));
    };
}

bool RunJournalAvailable() {
    return true;
}

}  // namespace prov
