/*
 * Turns the wide command line into UTF-8 arguments and sends standard output and standard error to
 * the console of the program's parent.
 */
#include "platform/window/win32/win32_program.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>

#include "platform/window/win32/win32_control_params.h"

namespace prov {

std::vector<std::string> ProgramArguments() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return args;
    }
    // Index 0 is the program name, so arguments start at 1.
    for (int i = 1; i < count; ++i) {
        args.push_back(Narrow(wide[i]));
    }
    LocalFree(wide);
    return args;
}

void UseParentConsole() {
    // Attaches only when standard error has no handle, then reopens both streams on the parent's
    // console.
    if (GetStdHandle(STD_ERROR_HANDLE) == nullptr && AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
}

}  // namespace prov
