/*
 * These tests check three hotplug sources against a shared event sink. The first maps udev action
 * strings to device-change types. The second is a sysfs poller: it runs over a fake
 * bus/usb/devices tree in a temp dir, and the test either drives it one PollOnce at a time under a
 * fake clock or lets its own thread run. The third is a simulated source fed from several threads
 * at once. Every source reports through the handler a Collector hands out, and the tests then
 * compare the recorded type sequence.
 */
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hotplug/sim_hotplug.h"
#include "platform/hotplug/sysfs_poll_hotplug.h"
#include "platform/hotplug/udev_hotplug.h"
#include "support/clock.h"
#include "support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

// Records every delivered event type, in arrival order. The handler captures this, so the
// Collector must outlive any source it was given to. The mutex is needed because events may come
// from a polling thread or from several emitting threads at once. Events returns a copy taken
// under the lock.
class Collector {
public:
    DeviceChangeHandler Handler() {
        return [this](uint32_t type) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(type);
        };
    }
    std::vector<uint32_t> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_events;
};

// Only "add" and "remove" get their own types; every other action, including an empty string,
// falls to the same type as "change".
TEST(UdevHotplugTest, ActionsMapToDeviceChangeTypes) {
    struct Case {
        const char* action;
        uint32_t type;
    };
    // The three event types the station's device-change handler counts.
    constexpr Case kCases[] = {{"add", 0x8000},  {"remove", 0x8004}, {"change", 0x0007},
                               {"bind", 0x0007}, {"unbind", 0x0007}, {"", 0x0007}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(EventTypeForUdevAction(c.action), c.type) << c.action;
    }
}

// A fake sysfs: bus/usb/devices holds entries for root hubs, devices and interfaces.
class SysfsPollTest : public ::testing::Test {
protected:
    // A device appears as a directory holding an empty uevent file. Unplug removes the whole
    // directory, along with any interface entries inside it.
    void Plug(const std::string& name) { m_dir.Write("bus/usb/devices/" + name + "/uevent", ""); }
    void Unplug(const std::string& name) {
        std::filesystem::remove_all(m_dir.File("bus/usb/devices/" + name));
    }
    test::TempDir m_dir;
    FakeClock m_clock;
    Collector m_events;
};

// In the names used here, "usb1" and "1-1" sit at the top level, while "1-3.2:1.0" contains a
// colon and is an interface. PollOnce returns how many events one pass delivered.
TEST_F(SysfsPollTest, ReportsArrivalsAndRemovalsOfDevicesNotInterfaces) {
    Plug("usb1");
    Plug("1-1");
    // A fake clock and a zero interval: the test itself decides when each pass happens by calling
    // PollOnce.
    SysfsPollHotplug source(m_dir.Path(), m_clock, 0);
    EXPECT_EQ(source.PollOnce(), 0) << "nothing before Start";
    ASSERT_TRUE(source.Start(m_events.Handler()));
    EXPECT_FALSE(source.Start(m_events.Handler())) << "second Start";
    EXPECT_EQ(source.PollOnce(), 0) << "devices present at Start are not news";

    Plug("1-3.2");
    Plug("1-3.2:1.0");  // its interface: no event of its own
    // The new device counts as one arrival; its interface entry adds nothing.
    EXPECT_EQ(source.PollOnce(), 1);
    Unplug("1-1");
    Plug("2-4");
    // One removal (1-1) and one arrival (2-4) in the same pass; the expected sequence below lists
    // the removal before the 2-4 arrival.
    EXPECT_EQ(source.PollOnce(), 2);
    EXPECT_EQ(source.PollOnce(), 0);
    EXPECT_EQ(m_events.Events(), (std::vector<uint32_t>{0x8000, 0x8004, 0x8000}));

    source.Stop();
    Plug("3-1");
    EXPECT_EQ(source.PollOnce(), 0) << "nothing after Stop";
}

// With no tree at Start the initial snapshot is empty and nothing fails. A device that shows up
// later is therefore news, and counts as one arrival.
TEST_F(SysfsPollTest, MissingTreeReportsNothingAndLaterTreeIsSeen) {
    SysfsPollHotplug source(m_dir.Path(), m_clock, 0);
    ASSERT_TRUE(source.Start(m_events.Handler()));
    EXPECT_EQ(source.PollOnce(), 0);
    Plug("1-1");
    EXPECT_EQ(source.PollOnce(), 1);
}

TEST_F(SysfsPollTest, PollingThreadDeliversAndStopsPromptly) {
    // Real clock: the thread must report a plug within a few intervals and Stop must end it.
    SysfsPollHotplug source(m_dir.Path(), SystemClock(), 10);
    // With a 10 ms interval, the loop below allows up to 500 waits of 2 ms, about one second, for
    // the first event.
    ASSERT_TRUE(source.Start(m_events.Handler()));
    Plug("1-2");
    for (int i = 0; i < 500 && m_events.Events().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    source.Stop();
    EXPECT_EQ(m_events.Events(), std::vector<uint32_t>{0x8000});
    source.Stop();  // twice is harmless
}

// Time stands still: a pause ends only when the waiter is woken (a source that cannot be
// woken waits out a generous real-time bound instead).
class StillClock final : public Clock {
public:
    // Every time reading stays at zero, so no wait ever ends because time passed. SleepMs always
    // sleeps the full 20 s bound. WaitMs returns as soon as the condition variable is notified and
    // done() holds, or after 20 s with done()'s result.
    LocalTime LocalNow() override { return LocalTime{}; }
    int64_t UtcNowMs() override { return 0; }
    int64_t MonotonicMs() override { return 0; }
    void SleepMs(uint32_t) override { std::this_thread::sleep_for(kBound); }
    bool WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t,
                const std::function<bool()>& done) override {
        return cv.wait_for(lock, kBound, done);
    }

private:
    // This bound is well above the 10 s the stop test allows, so a Stop that is not woken shows up
    // as a timeout there.
    static constexpr std::chrono::seconds kBound{20};
};

TEST_F(SysfsPollTest, StopWakesThePollingThreadFromItsPause) {
    StillClock clock;
    // A 500 ms interval on a clock that never moves means the thread's pause never ends on its
    // own. Stop has to notify it for the thread to finish.
    SysfsPollHotplug source(m_dir.Path(), clock, 500);
    ASSERT_TRUE(source.Start(m_events.Handler()));
    // Stop runs on another thread so that a hang becomes a timed-out future instead of a stuck
    // test.
    auto stopped = std::async(std::launch::async, [&] { source.Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "Stop waited out the pause";
}

TEST(SimHotplugTest, EmitsOnlyWhileStarted) {
    // Emit returns false when no handler is set, before Start and after Stop.
    SimHotplug source;
    Collector events;
    EXPECT_FALSE(source.Emit(0x8000));
    ASSERT_TRUE(source.Start(events.Handler()));
    std::vector<std::thread> threads;
    // Four threads emit 50 events each, all between Start and Stop, so all 200 must reach the
    // collector.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                source.Emit(j % 2 == 0 ? 0x8000 : 0x8004);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    source.Stop();
    EXPECT_FALSE(source.Emit(0x8004));
    EXPECT_EQ(events.Events().size(), 200u);
}

}  // namespace
}  // namespace prov
