#pragma once
// Time and waiting for the whole station, behind one small interface so that the
// prescribed waits (2000 ms, 1000 ms, 200 ms, 10 s) are real in the program and
// instant in tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace prov {

// A reading of the local wall clock, split the way log stamps and file names need it.
struct LocalTime {
    int year = 1970;      // e.g. 2024
    int month = 1;        // 1..12
    int day = 1;          // 1..31
    int hour = 0;         // 0..23
    int minute = 0;       // 0..59
    int second = 0;       // 0..59 (60 on a leap second)
    int millisecond = 0;  // 0..999
};

class Clock {
public:
    virtual ~Clock() = default;
    // Local wall-clock time now. Thread-safe.
    virtual LocalTime LocalNow() = 0;
    // Wall-clock UTC now, in milliseconds since 1970-01-01T00:00:00Z: the times records
    // keep. Unlike MonotonicMs it may jump when the system time is set. Thread-safe.
    virtual int64_t UtcNowMs() = 0;
    // Monotonic milliseconds since an arbitrary origin; never goes back. Thread-safe.
    virtual int64_t MonotonicMs() = 0;
    // Blocks the calling thread for about `ms` milliseconds (a fake returns at once and
    // advances its own time). Thread-safe.
    virtual void SleepMs(uint32_t ms) = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until `done()` holds or about
    // `ms` milliseconds have passed; returns done(). A thread that makes done() true
    // notifies `cv` under the lock, so a wait that is no longer needed ends at once. This
    // default cannot be woken: it sleeps the whole time through SleepMs (clocks whose time
    // moves only when slept on).
    virtual bool WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        uint32_t ms, const std::function<bool()>& done) {
        (void)cv;
        if (done()) {
            return true;
        }
        lock.unlock();
        SleepMs(ms);
        lock.lock();
        return done();
    }
};

// The real clock: localtime_r of the system clock, the system clock for UTC, steady_clock,
// std::this_thread::sleep_for.
Clock& SystemClock();

}  // namespace prov
