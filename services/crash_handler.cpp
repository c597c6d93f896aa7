#include "services/crash_handler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/crash/minidump.h"
#include "platform/crash/thread_capture.h"
#include "support/file_write.h"
#include "support/path.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler and the dump writer (its big buffers are static).
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr const char* kDumpName = "tool_error.dmp";
// How long a second crashing thread waits for the first one's dump to end the process.
constexpr int kWaitForOtherDumpMs = 10000;
// How long the dump waits for the other threads to stop; one that has not stopped by then
// (it blocks the capture signal) is left out.
constexpr int kCaptureTimeoutMs = 500;

std::atomic<prov::TopLevelExceptionFilter> g_filter{nullptr};
std::atomic<bool> g_locked{false};
std::atomic<long> g_dumpingThread{0};
std::mutex g_installLock;  // installation and locking only, never in the handler
bool g_installed = false;
char g_dumpPath[4096];

long ThreadId() {
    return syscall(SYS_gettid);
}

void FixDumpPath() {
    if (g_dumpPath[0] != '\0') {
        return;
    }
    std::string path = GetModuleDir() + kDumpName;
    if (path.size() < sizeof g_dumpPath) {
        std::memcpy(g_dumpPath, path.c_str(), path.size() + 1);
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    long self = ThreadId();
    long expected = 0;
    if (g_dumpingThread.compare_exchange_strong(expected, self)) {
        prov::TopLevelExceptionFilter filter = g_filter.load();
        if (filter != nullptr) {
            prov::ExceptionPointers pointers{sig, info, context};
            filter(&pointers);
        }
    } else if (expected != self) {
        // Another thread is writing the dump and will end the process; give it time.
        struct timespec step {
            0, 10 * 1000 * 1000
        };
        for (int waited = 0; waited < kWaitForOtherDumpMs; waited += 10) {
            nanosleep(&step, nullptr);
        }
    }
    // The default action follows: the re-raised signal is pending until this handler
    // returns (a fault would also strike again on the faulting instruction).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void InstallHandlers() {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) {
        sigaddset(&action.sa_mask, sig);
    }
    for (int sig : kFatalSignals) {
        sigaction(sig, &action, nullptr);
    }
    prov::crash::InstallThreadCapture();
}

}  // namespace

namespace prov {

bool PrepareCrashStackForThread() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackBytes) {
        return true;  // this thread already has one that is big enough
    }
    void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackBytes);
        return false;
    }
    return true;
}

const char* CrashDumpPath() {
    return g_dumpPath;
}

}  // namespace prov

std::int32_t WriteCrashDump(prov::ExceptionPointers* pointers) {
    if (g_dumpPath[0] == '\0') {
        FixDumpPath();  // only when called before any installation, outside a handler
    }
    // Never through a link of either kind, never into anything but a regular file; the
    // dump holds a thread's stack, so only the station's group may read it (a new file
    // gets 0660 whatever the umask).
    int fd = prov::OpenForWriting(AT_FDCWD, g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fd < 0) {
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
        fchmod(fd, 0660);
    }
    prov::crash::CrashInput input;
    if (pointers != nullptr) {
        input.signal = pointers->signal;
        input.info = pointers->info;
        input.context = pointers->context;
    }
    input.threadId = static_cast<int>(ThreadId());
    // Every other thread stops where it is, so its registers and stack go into the dump.
    static prov::crash::OtherThread others[prov::crash::kMaxDumpThreads];
    input.others = others;
    input.otherCount =
        prov::crash::CaptureOtherThreads(others, prov::crash::kMaxDumpThreads, kCaptureTimeoutMs);
    prov::crash::WriteMinidump(fd, input);
    prov::crash::ReleaseCapturedThreads();
    close(fd);
    return 0;
}

prov::TopLevelExceptionFilter SetUnhandledExceptionFilter(prov::TopLevelExceptionFilter filter) {
    std::lock_guard<std::mutex> guard(g_installLock);
    if (g_locked.load()) {
        return nullptr;
    }
    if (!g_installed) {
        FixDumpPath();
        prov::PrepareCrashStackForThread();
        InstallHandlers();
        g_installed = true;
    }
    return g_filter.exchange(filter);
}

bool LockExceptionFilter() {
    std::lock_guard<std::mutex> guard(g_installLock);
    g_locked.store(true);
    return true;
}
