#pragma once
// Sub-commands of provisor-cli register themselves: each cmd_*.cpp defines one
// CliCommandRegistrar at namespace scope whose function adds its sub-command to the app
// and returns it with the function that runs it when chosen (giving the exit code).

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace prov {

using CliRun = std::function<int()>;
struct CliCommand {
    CLI::App* sub = nullptr;  // the sub-command added to the app
    CliRun run;               // runs it once parsed; returns the exit code
};
// Adds a sub-command to `app` and returns it with what runs it.
using CliSetup = std::function<CliCommand(CLI::App& app)>;

struct CliCommandRegistrar {
    explicit CliCommandRegistrar(CliSetup setup);
};

std::vector<CliSetup>& CliCommands();

}  // namespace prov
