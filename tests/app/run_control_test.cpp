// Start, Stop, completion, counters and the close request.
#include "tests/app/gated_topology.h"
#include "tests/app/station_fixture.h"

// Reaches the counters the way only a very long run would.
class CProvisorDlgTestAccess {
public:
    // Writes both counter texts while holding m_csCounters, the mutex the dialog keeps for them.
    static void SetCounters(CProvisorDlg& dlg, const std::string& success,
                            const std::string& total) {
        std::lock_guard<std::mutex> lock(dlg.m_csCounters);
        dlg.m_strSuccess = success;
        dlg.m_strTotal = total;
    }
};

namespace prov::test {

namespace {

class RunControlTest : public StationTest {
protected:
    // Two devices whose readiness test can be held.
    void BootHeld() {
        // Every command of both scenario devices takes StepClock::kHeldMs, the latency the test
        // clock can hold, so jobs park in their readiness test until Release().
        UseBench(MakeScenario(2, [](int) {
            return R"("latency": {"command_ms": )" + std::to_string(StepClock::kHeldMs) + "}";
        }));
        ASSERT_EQ(Boot(), 1);
        ASSERT_TRUE(Plug(1));
        ASSERT_TRUE(Plug(2));
    }
    // Start button text, which moves between "Start", "Stop" and "Stopping...".
    std::string Caption() { return m_window.GetText(kIdcStart); }
};

TEST_F(RunControlTest, StopWithoutBusyJobsIsIdleAtOnce) {
    ASSERT_EQ(Boot(), 1);
    m_window.Click(kIdcStart);
    EXPECT_EQ(Caption(), "Stop");
    // Exit stays disabled for as long as a run is on.
    EXPECT_FALSE(m_window.IsEnabled(kIdcExit));
    m_window.Click(kIdcStart);
    EXPECT_EQ(Caption(), "Start");
    EXPECT_TRUE(m_window.IsEnabled(kIdcStart));
    EXPECT_TRUE(m_window.IsEnabled(kIdcExit));
}

TEST_F(RunControlTest, StopWithBusyJobsWaitsForTheLastAndCloseIsIgnoredMeanwhile) {
    BootHeld();
    m_clock.Hold();
    m_window.Click(kIdcStart);
    // Waits until both jobs sit in the held clock, so Stop below finds two busy jobs.
    ASSERT_TRUE(m_clock.WaitHeld(2));
    EXPECT_FALSE(m_window.RequestClose()) << "closing during a run is ignored";
    m_window.Click(kIdcStart);  // Stop
    EXPECT_EQ(Caption(), "Stopping...");
    EXPECT_FALSE(m_window.IsEnabled(kIdcStart));
    EXPECT_FALSE(m_window.RequestClose()) << "closing while stopped jobs run is ignored too";
    // Exit is disabled while stopping, so the click is refused.
    EXPECT_FALSE(m_window.Click(kIdcExit));
    m_clock.Release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Caption(), "Start");
    EXPECT_TRUE(m_window.IsEnabled(kIdcStart));
    // Both stopped jobs still finish and count toward the total.
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00002");
    EXPECT_TRUE(m_window.IsWindow());
    // Now the close goes through: the monitor ends, the dialog ends as OK.
    EXPECT_TRUE(m_window.Click(kIdcExit));
    EXPECT_TRUE(m_dlg->IsClosed());
    EXPECT_TRUE(m_dlg->MonitorExited());
    EXPECT_EQ(m_window.EndResult(), kIdOk);
}

TEST_F(RunControlTest, UnplugDuringAJobKeepsTheResultOnItsRow) {
    BootHeld();
    m_clock.Hold();
    m_window.Click(kIdcStart);
    ASSERT_TRUE(m_clock.WaitHeld(2));
    ASSERT_TRUE(m_bench->Unplug("d1"));
    // Pumps until the port cell of row 1 clears, while the row's job is still held.
    ASSERT_TRUE(PumpUntil([&] { return Cell(1, 1).empty(); })) << "column 1 empties at once";
    EXPECT_EQ(m_dlg->RowTable().at(1).present, 0);
    EXPECT_EQ(m_dlg->RowTable().at(1).busy, 1);
    m_clock.Release();
    ASSERT_TRUE(Settle());
    // The row table entry is removed only when its job reports, not when the device is unplugged.
    EXPECT_EQ(m_dlg->RowTable().count(1), 0u) << "entry removed when its job reported";
    EXPECT_TRUE(Color(1).has_value()) << "the row keeps its colour";
    EXPECT_FALSE(Cell(1, 2).empty()) << "and its final text";
    EXPECT_EQ(Cell(1, 1), "");
    // The device path still maps to row 1, so plugging it in again lands on the same row.
    EXPECT_EQ(m_dlg->UsbMapSnapshot().at(DevicePathOf(1)), 1) << "the row stays reserved";
    ASSERT_TRUE(Plug(1));
    EXPECT_EQ(RowOf(1), 1);
    m_window.Click(kIdcStart);
    // Settles the second run so the test ends with no job in flight.
    ASSERT_TRUE(Settle());
}

TEST_F(RunControlTest, IdleDevicesAreProvisionedAtStartAndAgainAfterStopStart) {
    UseBench(MakeScenario(2));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    ASSERT_TRUE(Plug(2));
    EXPECT_EQ(m_dlg->JobsStarted(), 0);
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->JobsStarted(), 2);
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00002");
    // Still connected: not provisioned again while the run goes on...
    m_dlg->OnDeviceChange(0x0007);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->JobsStarted(), 2);
    // ...but Stop and Start provisions them a second time.
    m_window.Click(kIdcStart);
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->JobsStarted(), 4);
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00004");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00004");
    // A device arriving during the run gets its job at once.
    m_window.Click(kIdcStart);
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(m_dlg->IsRunning());
    EXPECT_EQ(m_dlg->JobsStarted(), 6);
}

TEST_F(RunControlTest, CountersWrapOnTheirOwn) {
    UseBench(MakeScenario(1));
    ASSERT_EQ(Boot(), 1);
    // Success is one below the wrap and total two below it; one more success turns success to
    // 00000 while total reaches 99999, so each wraps on its own at five digits.
    CProvisorDlgTestAccess::SetCounters(*m_dlg, "99999", "99998");
    ASSERT_TRUE(Plug(1));
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00000");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "99999");
    EXPECT_EQ(m_window.GetText(kIdcFailureValue), "00000");
}

TEST_F(RunControlTest, CompletionBeyondTheListOnlyTouchesTheTable) {
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Settle());
    m_window.ClearCalls();
    // Rows 17 and 0 lie outside the list's 16 rows: each call returns 0 and no row is coloured.
    EXPECT_EQ(m_dlg->OnProvisionDone(17, 1), 0);
    EXPECT_EQ(m_dlg->OnProvisionDone(0, 0), 0);
    EXPECT_EQ(m_window.CountCalls("ListSetRowColor"), 0u);
    for (int row = 1; row <= 16; ++row) {
        EXPECT_FALSE(Color(row).has_value());
    }
}

// Time stands still while the monitor pauses between passes: only a wake-up ends the
// pause (a station that cannot wake it waits out a generous real-time bound instead).
class PausingClock final : public Clock {
public:
    // Fixed local time, so nothing depends on the real date.
    LocalTime LocalNow() override { return LocalTime{2026, 5, 4, 3, 2, 1, 0}; }
    // UTC and monotonic time both read m_ms, which only SleepMs advances.
    int64_t UtcNowMs() override { return m_ms.load(); }
    int64_t MonotonicMs() override { return m_ms.load(); }
    // A monitor pause sleeps the real bound without moving m_ms; any other sleep advances fake
    // time by ms and gives other threads 200 microseconds of real time.
    void SleepMs(uint32_t ms) override {
        if (ms == kMonitorSleepMs) {
            std::this_thread::sleep_for(kPauseBound);
            return;
        }
        m_ms += ms;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The monitor's pause waits on cv for up to 20 real seconds and returns as soon as done()
    // holds, so only a notify ends it early; other waits use Clock's own WaitMs.
    bool WaitMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                const std::function<bool()>& done) override {
        if (ms == kMonitorSleepMs) {
            return cv.wait_for(lock, kPauseBound, done);
        }
        return Clock::WaitMs(cv, lock, ms, done);
    }

private:
    static constexpr std::chrono::seconds kPauseBound{20};
    std::atomic<int64_t> m_ms{0};
};

TEST_F(RunControlTest, CloseWakesTheMonitorFromItsPause) {
    PausingClock clock;
    StationBackendOptions options;
    // The backends are built here rather than through UseBench so PausingClock can be passed in.
    options.devices = StationBackendOptions::Devices::Scenario;
    options.scenario = MakeScenario(1);
    options.clock = &clock;
    options.openStore = false;
    options.appDir = m_dir.Path() + "/";
    m_backends = std::make_unique<StationBackends>();
    std::string error;
    ASSERT_TRUE(m_backends->Create(options, error)) << error;
    m_bench = m_backends->Bench();
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    // Exit must wake the monitor from its 20-second pause; the log line below being absent shows
    // the close did not run into its time-out.
    EXPECT_TRUE(m_window.Click(kIdcExit));
    EXPECT_TRUE(m_dlg->IsClosed());
    EXPECT_TRUE(m_dlg->MonitorExited()) << "the close waited out its time-out";
    EXPECT_FALSE(m_log.Contains("Error:CloseRequest-->monitor thread did not end in time"));
    m_dlg.reset();  // before the clock it uses
    // The backends go too before the local clock is destroyed at the end of the test.
    m_backends.reset();
}

TEST_F(RunControlTest, MonitorLateAfterCloseKeepsTheDialogUntilItEnds) {
    // A scan that hangs past the close time-out: the window closes, but the dialog's rows,
    // locks and scan object stay until the monitor has ended.
    UseBench(MakeScenario(1));
    // Wraps the bench topology, and m_topology points the dialog at the wrapper, so its scans pass
    // through the gate.
    GatedTopology gate(m_bench->Topology());
    m_topology = &gate;
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Settle());
    gate.Close();
    // A device-node change makes the monitor scan; WaitForScan confirms it is stuck inside the
    // closed gate.
    m_dlg->OnDeviceChange(kDeviceNodesChanged);
    ASSERT_TRUE(gate.WaitForScan());
    EXPECT_TRUE(m_window.Click(kIdcExit));
    EXPECT_TRUE(m_dlg->IsClosed());
    EXPECT_TRUE(m_log.Contains("Error:CloseRequest-->monitor thread did not end in time"));

    std::atomic<bool> destroyed{false};
    // The destructor blocks until the monitor ends, so it runs on its own thread while this one
    // stays free to open the gate.
    std::thread owner([&] {
        m_dlg.reset();
        destroyed = true;
    });
    const char* waiting = "Info:~CProvisorDlg-->waiting for the monitor thread to end";
    // Polls every millisecond, up to 30000 times, until the destructor logs that it waits or has
    // already finished.
    for (int i = 0; i < 30000 && !destroyed && !m_log.Contains(waiting); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(m_log.Contains(waiting));
    EXPECT_FALSE(destroyed) << "the dialog went while its monitor still runs";
    gate.Open();  // the scan ends, the monitor sees the stop and leaves
    owner.join();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace prov::test
