// The child program the Windows crash handler's test runs: installs the station's filter
// as start-up does, writes the id of the thread it is about to crash into the file named
// by its first argument, and crashes that thread with an access violation.
#include <windows.h>

#include <cstdio>
#include <thread>

#include "services/crash_handler.h"

namespace {

volatile int* g_nowhere = nullptr;

void CrashHere(const char* idFile) {
    if (FILE* f = std::fopen(idFile, "w")) {
        std::fprintf(f, "%lu\n", GetCurrentThreadId());
        std::fclose(f);
    }
    *g_nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // No crash dialog or debugger after the dump: the test waits for the process to end.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(WriteCrashDump);
    LockExceptionFilter();
    std::thread worker(CrashHere, argv[1]);
    worker.join();
    return 0;  // not reached
}
