// provisor-cli: checks and runs the station without a window.
#include <cstdio>
#include <exception>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli/cli_command.h"
#include "app/core/system_backends.h"

namespace {

int Run(int argc, char** argv) {
    CLI::App app{"provisor-cli: provisioning station tools (no window)", "provisor-cli"};
    app.set_version_flag("--version", PROVISOR_VERSION, "Print the program version and exit");
    app.require_subcommand(0, 1);
    if (!prov::SystemKeepsJournal()) {
        app.footer(
            "This build keeps no provisioning journal and ships nothing to a central "
            "database: `journal` and journal.ini work on the Linux station only.");
    }

    std::vector<prov::CliCommand> commands;
    for (const auto& setup : prov::CliCommands()) {
        commands.push_back(setup(app));
    }

    CLI11_PARSE(app, argc, argv);

    for (auto& command : commands) {
        if (command.sub != nullptr && command.sub->parsed()) {
            return command.run();
        }
    }
    std::fputs(app.help().c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Commands report their failures themselves; anything thrown past them still ends the
    // program with a message and an exit code, not an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "provisor-cli: unexpected error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "provisor-cli: unexpected error\n");
    }
    return 1;
}
