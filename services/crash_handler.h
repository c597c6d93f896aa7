#pragma once
// The crash handler: when a thread of the process dies of a fatal signal (segmentation
// fault, bus error, illegal instruction, arithmetic error, abort), the installed filter
// writes "tool_error.dmp" (a minidump) beside the program, and then the signal's default
// action goes on (the process ends as the system decides, core file included). The dump
// holds every thread: the others are stopped while it is written (platform/crash/
// thread_capture.h). Each module is named with its build-id, so a debugger can tell
// whether the program file it is given is the one that crashed.
//
// Start-up installs it once and locks it:
//     SetUnhandledExceptionFilter(WriteCrashDump);
//     LockExceptionFilter();

#include <signal.h>

#include <cstdint>

namespace prov {

// What the filter learns about the crash. `info` and `context` are the signal handler's;
// both are null when the filter is called outside a signal handler.
struct ExceptionPointers {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr;  // ucontext_t*
};

// A filter runs on the crashing thread inside the signal handler, so it must be
// async-signal-safe. Its result is ignored: the default action always follows.
using TopLevelExceptionFilter = std::int32_t (*)(ExceptionPointers* pointers);

// Gives the calling thread its own reserved alternate signal stack, so that a stack
// overflow on it still produces a dump. SetUnhandledExceptionFilter does this for the
// thread that calls it; the stack stays reserved until the process ends. Threads the
// station starts use prov::crash::AltSignalStack at their top instead, which frees the
// stack when the thread ends. False when no stack could be set.
bool PrepareCrashStackForThread();

// Path of the dump, fixed when the first filter is installed: GetModuleDir() +
// "tool_error.dmp".
const char* CrashDumpPath();

}  // namespace prov

// Writes the minidump of the crash to CrashDumpPath(), replacing an earlier file, and
// returns 0 (the crash goes on to the default action). Async-signal-safe. Called with
// null pointers or null members it dumps the calling thread as it is now.
std::int32_t WriteCrashDump(prov::ExceptionPointers* pointers);

// Makes `filter` the one the fatal-signal handler calls and returns the previous filter.
// The first call installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on a
// reserved alternate stack. After LockExceptionFilter it returns null and changes nothing.
prov::TopLevelExceptionFilter SetUnhandledExceptionFilter(prov::TopLevelExceptionFilter filter);

// Fixes the current filter for the rest of the process. True when the lock is in place.
bool LockExceptionFilter();
