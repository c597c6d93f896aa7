#pragma once
// The open retry of the real pipe layer: udev applies a new device's permissions a moment
// after the device appears, so an open refused with EACCES is tried again for a while.

#include <cerrno>
#include <cstdint>

#include "support/clock.h"

namespace prov {

// Calls `tryOnce()` (returns 0 or a positive errno value); while it returns EACCES and less
// than `totalMs` has passed on `clock`, sleeps `stepMs` and calls it again. Returns the
// last result. Other errors end at once.
template <typename TryOnce>
int RetryWhileAccessDenied(Clock& clock, uint32_t totalMs, uint32_t stepMs, TryOnce&& tryOnce) {
    const int64_t deadline = clock.MonotonicMs() + totalMs;
    int err = tryOnce();
    while (err == EACCES && clock.MonotonicMs() < deadline) {
        clock.SleepMs(stepMs > 0 ? stepMs : 1);
        err = tryOnce();
    }
    return err;
}

}  // namespace prov
