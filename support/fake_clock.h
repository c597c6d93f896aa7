#pragma once
// A clock for tests and the simulated bench: time moves only when told to, or when a
// thread "sleeps" on it. Every sleep is recorded so tests can check prescribed waits.

#include <mutex>
#include <vector>

#include "support/clock.h"

namespace prov {

class FakeClock final : public Clock {
public:
    FakeClock() = default;
    explicit FakeClock(LocalTime start) : m_local(start) {}

    LocalTime LocalNow() override;
    // 0 (1970-01-01T00:00:00Z) until set, then moving with the other clocks.
    int64_t UtcNowMs() override;
    int64_t MonotonicMs() override;
    // Records the sleep and advances every clock by `ms`; returns at once.
    void SleepMs(uint32_t ms) override;

    // Sets the local time returned by the next LocalNow() calls.
    void SetLocal(LocalTime t);
    // Sets the UTC time returned by the next UtcNowMs() calls.
    void SetUtcMs(int64_t utcMs);
    // Advances the monotonic clock, the local time and the UTC time by `ms`.
    void AdvanceMs(int64_t ms);
    // Every SleepMs argument so far, in call order.
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

private:
    mutable std::mutex m_mutex;
    LocalTime m_local;
    int64_t m_monotonicMs = 0;
    int64_t m_utcMs = 0;
    std::vector<uint32_t> m_sleeps;
};

}  // namespace prov
