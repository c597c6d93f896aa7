#pragma once
// A clock that runs `factor` times faster than real time: sleeps last 1/factor of what
// they ask for and the monotonic time advances factor times as fast. Every wait of the
// station keeps its proportions, so a simulated bench can be run quickly (demos, end-to-
// end tests) while all threads still wait for real.

#include <chrono>

#include "support/clock.h"

namespace prov::sim {

class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor);
    LocalTime LocalNow() override;
    // The real UTC time: records of a bench run fast still say when they were made.
    int64_t UtcNowMs() override;
    int64_t MonotonicMs() override;
    void SleepMs(uint32_t ms) override;
    bool WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                const std::function<bool()>& done) override;
    double Factor() const { return m_factor; }

private:
    double m_factor;
    std::chrono::steady_clock::time_point m_origin;
};

}  // namespace prov::sim
