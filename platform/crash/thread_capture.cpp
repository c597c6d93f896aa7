// Runs inside fatal-signal handlers: no allocation, no locks, only system calls, atomics
// and static storage.

#include "platform/crash/thread_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace prov::crash {
namespace {

constexpr std::size_t kMaxThreads = 256;
// How long a stopped thread waits to be released before it goes on by itself: longer
// than any dump takes, short enough that a lost release cannot hold a thread for ever.
constexpr int kMaxHoldMs = 10000;

struct Slot {
    std::atomic<int> threadId{0};
    std::atomic<const void*> context{nullptr};
};

Slot g_slots[kMaxThreads];
std::atomic<std::size_t> g_slotCount{0};
std::atomic<bool> g_release{true};
std::atomic<int> g_signal{0};

void SleepMs(long ms) {
    struct timespec step {
        0, ms * 1000 * 1000
    };
    nanosleep(&step, nullptr);
}

int ThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

void OnCaptureSignal(int, siginfo_t* info, void* context) {
    // Only the process's own capture, never a signal sent from outside.
    if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != getpid() ||
        g_release.load()) {
        return;
    }
    const int self = ThreadId();
    std::size_t count = g_slotCount.load();
    Slot* mine = nullptr;
    for (std::size_t i = 0; i < count && mine == nullptr; ++i) {
        if (g_slots[i].threadId.load() == self) {
            mine = &g_slots[i];
        }
    }
    if (mine == nullptr) {
        return;
    }
    int saved = errno;
    mine->context.store(context);
    for (int waited = 0; !g_release.load() && waited < kMaxHoldMs; ++waited) {
        SleepMs(1);
    }
    errno = saved;
}

// The process's threads from /proc/self/task, without the caller, into the slots.
std::size_t ListOtherThreads(int self) {
    std::size_t count = 0;
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    alignas(8) static char buffer[8192];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name
            auto length = *reinterpret_cast<const unsigned short*>(buffer + at + 16);
            const char* name = buffer + at + 19;
            int tid = 0;
            for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
                tid = tid * 10 + (*p - '0');
            }
            if (tid > 0 && tid != self && count < kMaxThreads) {
                g_slots[count].threadId.store(tid);
                g_slots[count].context.store(nullptr);
                ++count;
            }
            at += length;
        }
    }
    close(fd);
    return count;
}

}  // namespace

bool InstallThreadCapture() {
    if (g_signal.load() != 0) {
        return true;
    }
    // A real-time signal from the top of the range, which libraries leave alone (they count
    // up from SIGRTMIN).
    int sig = SIGRTMAX - 1;
    struct sigaction action {};
    action.sa_sigaction = OnCaptureSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
        return false;
    }
    g_signal.store(sig);
    return true;
}

std::size_t CaptureOtherThreads(OtherThread* out, std::size_t capacity, int timeoutMs) {
    const int sig = g_signal.load();
    if (sig == 0 || out == nullptr) {
        return 0;
    }
    const int self = ThreadId();
    g_slotCount.store(0);
    std::size_t count = ListOtherThreads(self);
    g_slotCount.store(count);
    g_release.store(false);
    const pid_t pid = getpid();
    for (std::size_t i = 0; i < count; ++i) {
        syscall(SYS_tgkill, pid, g_slots[i].threadId.load(), sig);
    }
    // Threads that ended meanwhile never answer; the limit covers them.
    for (int waited = 0; waited < timeoutMs; ++waited) {
        std::size_t answered = 0;
        for (std::size_t i = 0; i < count; ++i) {
            answered += g_slots[i].context.load() != nullptr ? 1 : 0;
        }
        if (answered == count) {
            break;
        }
        SleepMs(1);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < capacity; ++i) {
        const void* context = g_slots[i].context.load();
        if (context != nullptr) {
            out[n].threadId = g_slots[i].threadId.load();
            out[n].context = context;
            ++n;
        }
    }
    return n;
}

void ReleaseCapturedThreads() {
    g_release.store(true);
}

}  // namespace prov::crash
