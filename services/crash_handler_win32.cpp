// The crash handler on Windows: the process's unhandled-exception filter writes
// "tool_error.dmp" beside the program through MiniDumpWriteDump (every thread with its
// stack, the exception record and the module list), and the exception then goes on to
// the system's default handling (the process ends). The filter the station installs is
// called with the exception code as `signal` and the system's EXCEPTION_POINTERS as
// `context`.
#include <windows.h>
// dbghelp.h needs the types of windows.h first.
#include <dbghelp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "services/crash_handler.h"
#include "support/path.h"

namespace {

constexpr const wchar_t* kDumpName = L"tool_error.dmp";
// How long a second crashing thread waits for the first one's dump to end the process.
constexpr DWORD kWaitForOtherDumpMs = 10000;
// What the dump holds besides the threads' stacks and the modules.
constexpr MINIDUMP_TYPE kDumpType = static_cast<MINIDUMP_TYPE>(
    MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules | MiniDumpWithHandleData);

std::atomic<prov::TopLevelExceptionFilter> g_filter{nullptr};
std::atomic<bool> g_locked{false};
std::atomic<DWORD> g_dumpingThread{0};
std::mutex g_installLock;  // installation and locking only, never in the filter
bool g_installed = false;
char g_dumpPath[4096];
wchar_t g_dumpPathWide[4096];

void FixDumpPath() {
    if (g_dumpPath[0] != '\0') {
        return;
    }
    const std::string path = GetModuleDir() + "tool_error.dmp";
    if (path.size() >= sizeof g_dumpPath) {
        return;
    }
    std::memcpy(g_dumpPath, path.c_str(), path.size() + 1);
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, g_dumpPath, -1, g_dumpPathWide,
                            static_cast<int>(sizeof g_dumpPathWide / sizeof(wchar_t)));
    if (units <= 0) {
        g_dumpPathWide[0] = L'\0';
    }
    (void)kDumpName;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
    const DWORD self = GetCurrentThreadId();
    DWORD expected = 0;
    if (g_dumpingThread.compare_exchange_strong(expected, self)) {
        prov::TopLevelExceptionFilter filter = g_filter.load();
        if (filter != nullptr) {
            prov::ExceptionPointers pointers;
            pointers.signal = exception != nullptr && exception->ExceptionRecord != nullptr
                                  ? static_cast<int>(exception->ExceptionRecord->ExceptionCode)
                                  : 0;
            pointers.context = exception;
            filter(&pointers);
        }
    } else if (expected != self) {
        Sleep(kWaitForOtherDumpMs);  // the first thread's dump ends the process
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace prov {

bool PrepareCrashStackForThread() {
    ULONG guarantee = 64 * 1024;
    return SetThreadStackGuarantee(&guarantee) != 0;
}

const char* CrashDumpPath() {
    return g_dumpPath;
}

}  // namespace prov

std::int32_t WriteCrashDump(prov::ExceptionPointers* pointers) {
    FixDumpPath();
    if (g_dumpPathWide[0] == L'\0') {
        return 0;
    }
    HANDLE file = CreateFileW(g_dumpPathWide, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    MINIDUMP_EXCEPTION_INFORMATION exceptionInfo{};
    MINIDUMP_EXCEPTION_INFORMATION* withException = nullptr;
    if (pointers != nullptr && pointers->context != nullptr) {
        exceptionInfo.ThreadId = GetCurrentThreadId();
        exceptionInfo.ExceptionPointers =
            static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(pointers->context));
        exceptionInfo.ClientPointers = FALSE;
        withException = &exceptionInfo;
    }
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, withException,
                      nullptr, nullptr);
    CloseHandle(file);
    return 0;
}

prov::TopLevelExceptionFilter SetUnhandledExceptionFilter(prov::TopLevelExceptionFilter filter) {
    std::lock_guard<std::mutex> guard(g_installLock);
    if (g_locked.load()) {
        return nullptr;
    }
    FixDumpPath();
    if (!g_installed) {
        prov::PrepareCrashStackForThread();
        ::SetUnhandledExceptionFilter(&OnUnhandledException);
        g_installed = true;
    }
    return g_filter.exchange(filter);
}

bool LockExceptionFilter() {
    std::lock_guard<std::mutex> guard(g_installLock);
    g_locked.store(true);
    return true;
}
