// A program that installs the crash handler and then dies the way its argument says, for
// crash_tests. Exit codes: 3 the lock did not hold, 4 the filter chain is wrong, 42 the
// replacement filter ran, 5 unknown mode.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/crash/alt_signal_stack.h"
#include "services/crash_handler.h"

namespace {

std::int32_t OtherFilter(prov::ExceptionPointers*) {
    _exit(42);
}

volatile int g_zero = 0;
volatile int g_seven = 7;  // 1 / x may compile to a compare, n / x divides

// A real division fault, not the undefined-behaviour check a sanitizing build adds.
__attribute__((no_sanitize("undefined"))) int Divide(int a, int b) {
    return a / b;
}

// The crashes below are deliberate; the compiler's warnings about them are expected.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Winfinite-recursion"

void Segv() {
    *reinterpret_cast<volatile int*>(16) = 1;
}

int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 5;
    }
    const char* mode = argv[1];
    if (SetUnhandledExceptionFilter(WriteCrashDump) != nullptr) {
        return 4;
    }
    if (std::strcmp(mode, "replace") == 0) {
        if (SetUnhandledExceptionFilter(OtherFilter) != WriteCrashDump) {
            return 4;
        }
        Segv();
    }
    LockExceptionFilter();
    if (std::strcmp(mode, "locked") == 0) {
        if (SetUnhandledExceptionFilter(OtherFilter) != nullptr) {
            return 3;
        }
        Segv();
    } else if (std::strcmp(mode, "segv") == 0) {
        Segv();
    } else if (std::strcmp(mode, "bus") == 0) {
        // Reading a mapping past the end of its (empty) file.
        int fd = memfd_create("empty", 0);
        void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            return 5;
        }
        return *static_cast<volatile char*>(p);
    } else if (std::strcmp(mode, "ill") == 0) {
        __builtin_trap();
    } else if (std::strcmp(mode, "fpe") == 0) {
        return Divide(g_seven, g_zero);
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "thread") == 0) {
        std::thread([] {
            prov::crash::AltSignalStack crashStack;
            Segv();
        }).join();
    } else if (std::strcmp(mode, "thread-overflow") == 0) {
        // A thread of its own: its stack is not the main thread's, nor its signal stack.
        std::thread([] {
            prov::crash::AltSignalStack crashStack;
            Recurse(0);
        }).join();
    } else if (std::strcmp(mode, "threads") == 0) {
        // Four threads waiting in the kernel, as idle jobs do, while the main thread dies.
        std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i) {
            std::thread([&started] {
                ++started;
                for (;;) {
                    pause();
                }
            }).detach();
        }
        while (started.load() < 4) {
            sched_yield();
        }
        Segv();
    } else if (std::strcmp(mode, "overflow") == 0) {
        return Recurse(0);
    }
    return 5;
}
