#include "gadget/stop_signal.h"

#include <chrono>
#include <csignal>

namespace prov::gadget {
namespace {

// Interrupts the worker's blocked call; the handler has nothing to do.
constexpr int kInterruptSignal = SIGUSR1;
extern "C" void OnInterrupt(int) {}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

StopSignal::StopSignal(std::function<void()> fallback, int boundMs)
    : m_fallback(std::move(fallback)), m_boundMs(boundMs), m_worker(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;  // no SA_RESTART: the blocked call returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(kInterruptSignal, &action, nullptr);
    sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // The watcher takes only the stop signals, never the worker's interruption.
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &all, &old);
    m_watcher = std::thread([this] { Watch(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StopSignal::~StopSignal() {
    Left();
    if (m_watcher.joinable()) {
        if (!m_stop.load()) {
            pthread_kill(m_watcher.native_handle(), SIGTERM);  // ends its wait
        }
        m_watcher.join();
    }
}

void StopSignal::Left() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_left = true;
    m_changed.notify_all();
}

void StopSignal::Watch() {
    sigset_t stop = StopSignals();
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    m_stop = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_boundMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_left) {
        // Again and again: a worker between its check of the flag and its next blocking
        // call would miss a single interruption.
        pthread_kill(m_worker, kInterruptSignal);
        m_changed.wait_for(lock, std::chrono::milliseconds(kInterruptEveryMs));
        if (!m_left && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            if (m_fallback) {
                m_fallback();
            }
            return;
        }
    }
}

}  // namespace prov::gadget
