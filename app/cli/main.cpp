// provisor-cli: checks and runs the station without a window.
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli/cli_command.h"

int main(int argc, char** argv) {
    CLI::App app{"provisor-cli: provisioning station tools (no window)", "provisor-cli"};
    app.set_version_flag("--version", PROVISOR_VERSION, "Print the program version and exit");
    app.require_subcommand(0, 1);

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
