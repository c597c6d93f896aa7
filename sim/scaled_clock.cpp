/*
 * Scales time by the factor: monotonic readings multiply the elapsed steady time by it, while
 * sleeps and condition waits divide their span by it, and local and UTC time pass straight through
 * from the system clock.
 */
#include "sim/scaled_clock.h"

#include <thread>

namespace prov::sim {

// A zero or negative factor falls back to 1.0, so the divisions below never divide by zero.
ScaledClock::ScaledClock(double factor)
    : m_factor(factor > 0 ? factor : 1.0), m_origin(std::chrono::steady_clock::now()) {}

LocalTime ScaledClock::LocalNow() {
    return SystemClock().LocalNow();
}

int64_t ScaledClock::UtcNowMs() {
    return SystemClock().UtcNowMs();
}

int64_t ScaledClock::MonotonicMs() {
    auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_origin);
    return static_cast<int64_t>(elapsed.count() * m_factor);
}

void ScaledClock::SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms / m_factor));
}

bool ScaledClock::WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         uint32_t ms, const std::function<bool()>& done) {
    return cv.wait_for(lock, std::chrono::duration<double, std::milli>(ms / m_factor), done);
}

}  // namespace prov::sim
