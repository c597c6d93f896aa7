#pragma once
// The journal a `run` keeps: one implementation per platform (run_journal.cpp keeps the
// SQLite journal beside the machine store; the Windows build keeps none).
#include <functional>
#include <memory>
#include <string>

#include "journal/job_record.h"
#include "support/clock.h"
#include "support/log.h"

namespace prov {

// What StationServices::openJournal gets: `storeFile` is the --store option (empty: the
// machine-wide store). May be empty (no journal).
std::function<std::unique_ptr<journal::JobJournal>(const std::string& appDir, cmLog* log)>
RunJournalOpener(const std::string& storeFile, Clock& clock);

// True when this build keeps a journal at all.
bool RunJournalAvailable();

}  // namespace prov
