#pragma once
// What a windows program needs from the system before its window is up, kept apart from
// the program's own sources (which include headers with stand-ins for registry types).
#include <string>
#include <vector>

namespace prov {

// The command line's arguments as UTF-8, without the program name (the C runtime's argv is
// in the ANSI code page and would lose what it cannot show).
std::vector<std::string> ProgramArguments();

// A windows program has no console of its own: --help and errors go to the console of the
// command prompt that started it, when there is one and nothing else took its output.
void UseParentConsole();

}  // namespace prov
