#pragma once
// The open retry of the real pipe layer. Right after a device appears, its usbfs node may
// not exist yet (EAGAIN from the caller) and udev may not have applied its permissions yet
// (EACCES); both settle within a moment, so such an open is tried again for a while.

#include <cerrno>
#include <cstdint>

#include "support/clock.h"

namespace prov {

// Calls `tryOnce()` (returns 0 or a positive errno value); while it returns EACCES or
// EAGAIN and less than `totalMs` has passed on `clock`, sleeps `stepMs` and calls it
// again. Returns the last result. Other errors end at once.
template <typename TryOnce>
int RetryWhileSettingUp(Clock& clock, uint32_t totalMs, uint32_t stepMs, TryOnce&& tryOnce) {
    const int64_t deadline = clock.MonotonicMs() + totalMs;
    int err = tryOnce();
    while ((err == EACCES || err == EAGAIN) && clock.MonotonicMs() < deadline) {
        clock.SleepMs(stepMs > 0 ? stepMs : 1);
        err = tryOnce();
    }
    return err;
}

}  // namespace prov
