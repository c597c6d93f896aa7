#pragma once
// `journal serve` and `journal report`: sub-commands of `journal` added from their own
// file; cmd_journal.cpp runs the one parsed.

#include <vector>

#include "app/cli/cli_command.h"

namespace prov {

std::vector<CliCommand> AddJournalWebCommands(CLI::App* journal);

}  // namespace prov
