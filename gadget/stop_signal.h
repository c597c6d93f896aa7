#pragma once
// Ending a program whose worker thread blocks in transfers that may never complete (a
// FunctionFS endpoint whose controller went away). A flag set by a signal handler is not
// enough: a signal that lands between the worker's check of the flag and its next
// blocking call is spent, and the call then waits for ever.
//
// StopSignal takes SIGTERM and SIGINT away from every thread and waits for them on a
// thread of its own. Once one arrives it sets the stop flag and keeps interrupting the
// worker (a signal with an empty handler, installed without SA_RESTART, so a blocked
// interruptible call returns EINTR) until the worker says it has left its loop. Should the
// worker not get out within the bound (a call the kernel does not interrupt), the
// `fallback` runs on the watcher thread: it must clean up what it can and end the process.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace prov::gadget {

class StopSignal final {
public:
    // How often the worker is interrupted again, and how long it is given in all.
    static constexpr int kInterruptEveryMs = 20;
    static constexpr int kBoundMs = 3000;

    // Call on the worker thread before any other thread is started (they inherit the
    // blocked signals). `fallback` may be empty (the watcher then only interrupts).
    explicit StopSignal(std::function<void()> fallback, int boundMs = kBoundMs);
    // Ends the watcher (calls Left() first when the worker has not).
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Whether a stop was asked for. Any thread.
    bool Stopping() const { return m_stop.load(); }
    // The worker has left the loop it was interrupted in: interrupting ends.
    void Left();

private:
    void Watch();

    std::function<void()> m_fallback;
    int m_boundMs;
    pthread_t m_worker;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_left = false;
    std::thread m_watcher;
};

}  // namespace prov::gadget
