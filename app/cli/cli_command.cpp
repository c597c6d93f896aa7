/*
 * Sub-command setups collect in one function-local static list, and each registrar's constructor
 * appends its own.
 */
#include "app/cli/cli_command.h"

namespace prov {

std::vector<CliSetup>& CliCommands() {
    static std::vector<CliSetup> commands;
    return commands;
}

CliCommandRegistrar::CliCommandRegistrar(CliSetup setup) {
    CliCommands().push_back(std::move(setup));
}

}  // namespace prov
