// The provisioning job, run on real job threads against simulated loader devices.
#include "tests/app/station_fixture.h"
#include "tests/support/case_name.h"

namespace prov::test {
namespace {

class JobTest : public StationTest {
protected:
    // Boots with `system` settings and device d1 configured by `device` (JSON members),
    // loads the chosen attribute files, plugs d1 and runs one job to its end.
    void RunOneJob(const std::string& system, const std::string& device, bool item1, bool item2,
                   bool withLog = true) {
        m_dir.Write("config.ini", Utf16File(ConfigIni(system)));
        UseBench(MakeScenario(1, [&](int) { return device; }));
        ASSERT_EQ(Boot(withLog), 1);
        if (item1) {
            m_window.Click(kIdcPermAttrCheck);
            m_dlg->LoadAttrFromPath(1, m_dir.Write("pa.bin", std::string(1052, 'P')));
        }
        if (item2) {
            m_window.Click(kIdcPermAttrCerCheck);
            m_dlg->LoadAttrFromPath(2, m_dir.Write("cer.bin", std::string(256, 'C')));
        }
        ASSERT_TRUE(Plug(1));
        m_window.Click(kIdcStart);
        ASSERT_TRUE(m_dlg->IsRunning());
        ASSERT_TRUE(Settle());
        EXPECT_EQ(m_dlg->JobsStarted(), 1);
    }
    std::shared_ptr<sim::LoaderDevice> Device() { return m_bench->Device("d1"); }
};

TEST_F(JobTest, WritesEveryItemInOrderThenRestarts) {
    RunOneJob("ResetAfterWrite=1\nSetAvbLock=1\n", "", true, true);
    auto device = Device();
    EXPECT_EQ(device->Item(1, 1).value_or(std::vector<uint8_t>{}), std::vector<uint8_t>(1052, 'P'));
    EXPECT_EQ(device->Item(2, 2).value_or(std::vector<uint8_t>{}), std::vector<uint8_t>(256, 'C'));
    EXPECT_EQ(device->Item(2, 3).value_or(std::vector<uint8_t>{}), std::vector<uint8_t>{1});
    EXPECT_EQ(device->RestartCount(), 1);
    // Commands in order: readiness, items 1, 2, 3, restart.
    std::vector<uint8_t> opcodes;
    for (const auto& cmd : device->Commands()) {
        opcodes.push_back(cmd.Opcode());
    }
    EXPECT_EQ(opcodes, (std::vector<uint8_t>{0x00, 0x26, 0x26, 0x26, 0xFF}));
    EXPECT_EQ(Cell(1, 2), "Done");
    EXPECT_EQ(Color(1), kRowColorSuccess);
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00001");
    EXPECT_EQ(m_window.GetText(kIdcFailureValue), "00000");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00001");
    EXPECT_EQ(m_dlg->RowTable().at(1).busy, 0);
}

struct OutcomeCase {
    const char* name;
    const char* system;
    const char* device;  // JSON members of d1
    bool item1, item2;
    bool success;
    const char* status;
    const char* logLine;  // a part of the expected log line, or ""
    bool lockStored;      // the device holds the lock item afterwards
    int restarts;
};

// Outcomes of one job; faults come from the simulated loader.
const OutcomeCase kOutcomes[] = {
    {"status lost on writes counts as written", "ResetAfterWrite=0\nSetAvbLock=0\n",
     R"("faults": [{"fault": "no_status", "opcode": "0x26", "times": 4}])", true, true, true,
     "Done-unconfirmed", "", false, 0},
    {"read pipe lost on writes counts as written", "ResetAfterWrite=0\nSetAvbLock=0\n",
     R"("faults": [{"fault": "fail_open_read", "opcode": "0x26", "times": 4}])", true, true, true,
     "Done-unconfirmed", "", false, 0},
    {"readiness only", "ResetAfterWrite=0\nSetAvbLock=0\n", "", false, false, true, "Done", "",
     false, 0},
    {"item 2 fails: no lock, no restart", "ResetAfterWrite=1\nSetAvbLock=1\n",
     R"("faults": [{"fault": "status1", "opcode": "0x26", "after": 1, "times": 4}])", true, true,
     false, "E-item2", "<1-1-1> Error:UpgradeThreadProc-->JXU_WriteVendorRpmb failed,err=", false,
     0},
    {"device not ready", "ResetAfterWrite=1\nSetAvbLock=0\n", R"("ready": false)", true, false,
     false, "E-ready", "<1-1-1> Error:UpgradeThreadProc-->JXU_TestDeviceReady failed,err=-6", false,
     0},
    {"lock item fails", "ResetAfterWrite=0\nSetAvbLock=1\n",
     R"("faults": [{"fault": "bad_signature", "opcode": "0x26", "after": 1, "times": 4}])", true,
     false, false, "E-item3", "JXU_WriteVendorRpmb failed,err=-5", true, 0},
    {"restart result is ignored", "ResetAfterWrite=1\nSetAvbLock=0\n",
     R"("faults": [{"fault": "status1", "opcode": "0xFF", "times": 4}])", false, false, true,
     "Done", "", false, 1},
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class JobOutcomeTest : public JobTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(JobOutcomeTest, ReportsItsOutcome) {
    const OutcomeCase& c = GetParam();
    RunOneJob(c.system, c.device, c.item1, c.item2);
    EXPECT_EQ(Cell(1, 2), c.status);
    EXPECT_EQ(Color(1), c.success ? kRowColorSuccess : kRowColorFailure);
    EXPECT_EQ(m_window.GetText(c.success ? kIdcSuccessValue : kIdcFailureValue), "00001");
    EXPECT_EQ(m_window.GetText(c.success ? kIdcFailureValue : kIdcSuccessValue), "00000");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00001");
    if (*c.logLine) {
        EXPECT_TRUE(HasLogLine(c.logLine)) << c.logLine;
    }
    EXPECT_EQ(Device()->Item(2, 3).has_value(), c.lockStored);
    EXPECT_EQ(Device()->RestartCount(), c.restarts);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobOutcomeTest, ::testing::ValuesIn(kOutcomes), NameOfCase());

TEST_F(JobTest, WritesTheDeviceNeverConfirmedAreCountedButLogged) {
    // The loader takes both items but never sends their status: a success, with one
    // warning per item and the job counted as unconfirmed.
    RunOneJob("ResetAfterWrite=0\nSetAvbLock=0\n",
              R"("faults": [{"fault": "no_status", "opcode": "0x26", "times": 4}])", true, true);
    EXPECT_EQ(Cell(1, 2), "Done-unconfirmed");
    for (int item : {1, 2}) {
        SCOPED_TRACE(item);
        EXPECT_TRUE(HasLogLine("<1-1-1> Warning:UpgradeThreadProc-->JXU_WriteVendorRpmb item " +
                               std::to_string(item) + " unconfirmed,err=-4"));
    }
    EXPECT_EQ(m_dlg->UnconfirmedJobs(), 1);
    EXPECT_EQ(m_window.GetText(kIdcUnconfirmedValue), "00001");
    EXPECT_EQ(m_dlg->GetCounters().unconfirmed, "00001");
}

TEST_F(JobTest, ConfirmedWritesLeaveNoWarning) {
    RunOneJob("ResetAfterWrite=0\nSetAvbLock=1\n", "", true, true);
    EXPECT_FALSE(HasLogLine("Warning:"));
    EXPECT_EQ(m_dlg->UnconfirmedJobs(), 0);
    EXPECT_EQ(m_window.GetText(kIdcUnconfirmedValue), "00000");
}

struct DroppedItemCase {
    const char* name;
    int item;
    ControlId check;
    size_t size;
    const char* status;
};

const DroppedItemCase kDroppedItems[] = {
    {"permanent_attributes", 1, kIdcPermAttrCheck, 1052, "E-item1"},
    {"permanent_attributes_cer", 2, kIdcPermAttrCerCheck, 256, "E-item2"},
};

class DroppedItemTest : public JobTest, public ::testing::WithParamInterface<DroppedItemCase> {};

TEST_P(DroppedItemTest, CheckedItemWhoseFileWasDroppedFailsTheJob) {
    // During a run the operator picks a wrong file: the box stays checked but the item
    // has no contents. Later devices fail on that item instead of showing "Done"; once
    // the box is unchecked they are provisioned without it.
    const DroppedItemCase& c = GetParam();
    UseBench(MakeScenario(3));
    ASSERT_EQ(Boot(), 1);
    m_window.Click(c.check);
    m_dlg->LoadAttrFromPath(c.item, m_dir.Write("good.bin", std::string(c.size, 'G')));
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Plug(1));
    EXPECT_EQ(Cell(1, 2), "Done");
    m_dlg->LoadAttrFromPath(c.item, m_dir.Write("wrong.bin", std::string(c.size + 1, 'W')));
    ASSERT_TRUE(Plug(2));
    EXPECT_EQ(Cell(2, 2), c.status);
    EXPECT_EQ(Color(2), kRowColorFailure);
    EXPECT_FALSE(m_bench->Device("d2")->Item(c.item, c.item).has_value());
    EXPECT_TRUE(HasLogLine("<1-1-2> Error:UpgradeThreadProc-->item " + std::to_string(c.item) +
                           " checked but no file loaded"));
    m_window.Click(c.check);  // unchecked: the operator drops the item
    ASSERT_TRUE(Plug(3));
    EXPECT_EQ(Cell(3, 2), "Done");
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00002");
    EXPECT_EQ(m_window.GetText(kIdcFailureValue), "00001");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00003");
}

INSTANTIATE_TEST_SUITE_P(Items, DroppedItemTest, ::testing::ValuesIn(kDroppedItems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTest, JobWhoseThreadCannotBeMadeIsAFailure) {
    // Rows that showed "Done" before: with no thread to be had, each row says why it
    // failed, turns red and is counted; the counters still add up to the jobs started.
    std::atomic<bool> noThreads{false};
    m_startThread = [&](std::function<void()> job) {
        if (noThreads) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(job));
    };
    UseBench(MakeScenario(2));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    ASSERT_TRUE(Plug(2));
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    m_window.Click(kIdcStart);  // Stop
    ASSERT_TRUE(Settle());
    noThreads = true;
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Settle());
    for (int row : {1, 2}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(Cell(row, 2), "E-memory");
        EXPECT_EQ(Color(row), kRowColorFailure);
        EXPECT_EQ(m_dlg->RowTable().at(row).busy, 0);
        EXPECT_TRUE(
            HasLogLine("<ID " + std::to_string(row) +
                       ">Error:StartJob-->create thread failed,err=" + std::to_string(EAGAIN)));
    }
    EXPECT_EQ(m_window.GetText(kIdcSuccessValue), "00002");
    EXPECT_EQ(m_window.GetText(kIdcFailureValue), "00002");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00004");
    EXPECT_EQ(m_dlg->JobsStarted(), 4);
}

TEST_F(JobTest, WithoutLogWriterAFailureIsStillShownAndCounted) {
    RunOneJob("ResetAfterWrite=0\nSetAvbLock=0\n", R"("ready": false)", false, false, false);
    EXPECT_EQ(Cell(1, 2), "E-ready");
    EXPECT_EQ(m_window.GetText(kIdcFailureValue), "00001");
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(JobTest, ItemContentsAreTakenWhenTheJobReachesThem) {
    // The job is held in its readiness test while the operator replaces item 1 and drops
    // item 2: the job writes the new item 1 and no item 2, and never reads freed contents.
    UseBench(MakeScenario(1, [](int) {
        return R"("latency": {"command_ms": )" + std::to_string(StepClock::kHeldMs) + "}";
    }));
    ASSERT_EQ(Boot(), 1);
    m_window.Click(kIdcPermAttrCheck);
    m_dlg->LoadAttrFromPath(1, m_dir.Write("old.bin", std::string(1052, 'O')));
    m_window.Click(kIdcPermAttrCerCheck);
    m_dlg->LoadAttrFromPath(2, m_dir.Write("cer.bin", std::string(256, 'C')));
    ASSERT_TRUE(m_bench->Plug("d1"));
    m_clock.Hold();
    ASSERT_TRUE(PumpUntil([&] { return RowOf(1) == 1; }));
    m_window.Click(kIdcStart);
    ASSERT_TRUE(m_clock.WaitHeld(1));
    m_dlg->LoadAttrFromPath(1, m_dir.Write("new.bin", std::string(1052, 'N')));
    m_window.Click(kIdcPermAttrCerCheck);  // unchecked: contents dropped
    m_clock.Release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_bench->Device("d1")->Item(1, 1).value_or(std::vector<uint8_t>{}),
              std::vector<uint8_t>(1052, 'N'));
    EXPECT_FALSE(m_bench->Device("d1")->Item(2, 2).has_value());
    EXPECT_EQ(Cell(1, 2), "Done");
}

}  // namespace
}  // namespace prov::test
