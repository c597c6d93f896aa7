/*
 * Implements Clock on the standard library's system and steady clocks, with one shared instance
 * handed out by SystemClock().
 */
#include "support/clock.h"

#include <ctime>
#include <thread>

namespace prov {
namespace {

class RealClock final : public Clock {
public:
    LocalTime LocalNow() override {
        auto now = std::chrono::system_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
        // The seconds are cut from the same millisecond reading that gives the millisecond field,
        // so both fields describe one instant.
        std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
        std::tm tm{};
        // localtime_r fills the caller's own tm, so concurrent calls do not share a result buffer.
        localtime_r(&secs, &tm);
        LocalTime t;
        t.year = tm.tm_year + 1900;
        t.month = tm.tm_mon + 1;
        t.day = tm.tm_mday;
        t.hour = tm.tm_hour;
        t.minute = tm.tm_min;
        t.second = tm.tm_sec;
        t.millisecond = static_cast<int>(ms.count() % 1000);
        return t;
    }
    int64_t UtcNowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int64_t MonotonicMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    bool WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                const std::function<bool()>& done) override {
        // Unlike the default WaitMs, this wait ends early when cv is notified and done() then
        // holds.
        return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
};

}  // namespace

Clock& SystemClock() {
    // A function-local static, built on the first call and shared by every later caller.
    static RealClock clock;
    return clock;
}

}  // namespace prov
