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
    int64_t MonotonicMs() override;
    // Records the sleep and advances both clocks by `ms`; returns at once.
    void SleepMs(uint32_t ms) override;

    // Sets the local time returned by the next LocalNow() calls.
    void SetLocal(LocalTime t);
    // Advances the monotonic clock and the local time by `ms`.
    void AdvanceMs(int64_t ms);
    // Every SleepMs argument so far, in call order.
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

private:
    mutable std::mutex m_mutex;
    LocalTime m_local;
    int64_t m_monotonicMs = 0;
    std::vector<uint32_t> m_sleeps;
};

}  // namespace prov
