// The Windows build keeps no provisioning journal (no SQLite or PostgreSQL client for it
// here): a run opens none, and `provisor-cli --help` says so.
#include "app/cli/run_journal.h"

namespace prov {

std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
RunJournalOpener(const std::string& /*storeFile*/, Clock& /*clock*/) {
    return {};
}

bool RunJournalAvailable() {
    return false;
}

}  // namespace prov
