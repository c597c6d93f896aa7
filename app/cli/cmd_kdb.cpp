// provisor-cli kdb FILE: loads and verifies a key database as the window's load command
// does, so engineers can check a file before it goes to a station.
#include <cstdio>
#include <memory>
#include <string>

#include "app/cli/cli_command.h"
#include "keydb/key_file_check.h"

namespace prov {
namespace {

CliCommandRegistrar kdbCommand([](CLI::App& app) {
    auto path = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand("kdb", "Load and verify a key database file (*.kdb)");
    sub->add_option("FILE", *path, "The key database file")->required();
    return CliCommand{sub, [path]() {
                          const KeyFileCheck check = CheckKeyFile(*path);
                          if (check.error != 0) {
                              std::fputs(check.failure.empty() ? "Key database check failed\n"
                                                               : check.failure.c_str(),
                                         stderr);
                              return 1;
                          }
                          std::fputs(check.report.c_str(), stdout);
                          return 0;
                      }};
});

}  // namespace
}  // namespace prov
