// The gadget's stop: SIGTERM must end a worker blocked in a call that only a signal
// interrupts, also when the signal lands just before the worker blocks; and a worker that
// never gets out is taken down by the fallback.
#include "gadget/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace prov::gadget {
namespace {

// Keeps the process-directed SIGTERM of a test away from the test's own thread (whose
// default action would end the test run); the worker inherits the mask.
class StopSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &m_oldMask);
        ASSERT_EQ(::pipe(m_pipe), 0);
    }
    void TearDown() override {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    }
    // Blocks in a read of the pipe, as the gadget in a transfer that never completes.
    ssize_t BlockedRead() {
        char byte;
        return ::read(m_pipe[0], &byte, 1);
    }

    sigset_t m_oldMask;
    int m_pipe[2] = {-1, -1};
};

TEST_F(StopSignalTest, EndsAWorkerBlockedBeforeOrAfterTheSignal) {
    for (bool signalFirst : {false, true}) {
        SCOPED_TRACE(signalFirst ? "signal between the check and the call" : "signal in the call");
        std::atomic<bool> watching{false};
        std::atomic<int> readErrno{0};
        std::thread worker([&] {
            StopSignal stop(nullptr);
            watching = true;
            if (signalFirst) {
                // The worker has checked the flag (not stopping yet) when the signal lands:
                // one interruption would be spent before the read below begins.
                while (!stop.Stopping()) {
                    std::this_thread::yield();
                }
            }
            while (!stop.Stopping() || signalFirst) {
                if (BlockedRead() < 0) {
                    readErrno = errno;
                    break;
                }
            }
            stop.Left();
        });
        while (!watching) {
            std::this_thread::yield();
        }
        ::kill(::getpid(), SIGTERM);
        worker.join();
        EXPECT_EQ(readErrno.load(), EINTR);
    }
}

TEST_F(StopSignalTest, AWorkerThatNeverGetsOutIsTakenDownByTheFallback) {
    std::atomic<bool> watching{false};
    std::atomic<bool> fellBack{false};
    std::thread worker([&] {
        StopSignal stop(
            [&] {
                fellBack = true;
                (void)!::write(m_pipe[1], "x", 1);  // what the gadget's clean-up does to it
            },
            100);
        watching = true;
        // Deaf to interruptions: only the fallback's byte ends the read.
        while (BlockedRead() < 0 && errno == EINTR) {
        }
        stop.Left();
    });
    while (!watching) {
        std::this_thread::yield();
    }
    ::kill(::getpid(), SIGTERM);
    worker.join();
    EXPECT_TRUE(fellBack.load());
}

TEST_F(StopSignalTest, EndsQuietlyWithoutASignal) {
    std::atomic<bool> fellBack{false};
    {
        StopSignal stop([&] { fellBack = true; }, 100);
        EXPECT_FALSE(stop.Stopping());
    }
    EXPECT_FALSE(fellBack.load());
}

}  // namespace
}  // namespace prov::gadget
