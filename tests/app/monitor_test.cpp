// The device monitor, the rows and the port map in the machine store.
#include <atomic>
#include <filesystem>
#include <future>

#include "tests/app/gated_topology.h"
#include "tests/app/station_fixture.h"
#include "tests/support/case_name.h"

namespace prov::test {
namespace {

// Passes every call to another store and counts the values read; while held, a value
// write waits, as one does on a store that another process keeps busy.
class HeldStore final : public MachineStore {
public:
    explicit HeldStore(MachineStore& inner) : m_inner(inner) {}
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_cv.notify_all();
    }
    // Waits until a write waits (false after a generous real-time bound).
    bool WaitForWriter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_waiting > 0; });
    }

    void SetReporter(StoreReporter reporter) override { m_inner.SetReporter(std::move(reporter)); }
    std::uint64_t FileGeneration() override { return m_inner.FileGeneration(); }
    LSTATUS CreateKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) override {
        return m_inner.CreateKey(root, subKey, access, result);
    }
    LSTATUS OpenKey(HKEY root, std::string_view subKey, REGSAM access, HKEY* result) override {
        return m_inner.OpenKey(root, subKey, access, result);
    }
    LSTATUS CloseKey(HKEY key) override { return m_inner.CloseKey(key); }
    LSTATUS QueryValueCount(HKEY key, std::uint32_t* count) override {
        return m_inner.QueryValueCount(key, count);
    }
    int ValueReads() const { return m_valueReads.load(); }
    LSTATUS EnumValue(HKEY key, std::uint32_t index, std::size_t nameMax, std::size_t dataMax,
                      std::string* name, std::uint32_t* type, std::string* data) override {
        ++m_valueReads;
        return m_inner.EnumValue(key, index, nameMax, dataMax, name, type, data);
    }
    LSTATUS SetValue(HKEY key, std::string_view name, std::uint32_t type, const void* data,
                     std::size_t size) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_waiting;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_held; });
            --m_waiting;
        }
        return m_inner.SetValue(key, name, type, data, size);
    }
    LSTATUS EnumKey(HKEY key, std::uint32_t index, std::size_t nameMax,
                    std::string* name) override {
        return m_inner.EnumKey(key, index, nameMax, name);
    }
    LSTATUS DeleteKey(HKEY key, std::string_view subKey) override {
        return m_inner.DeleteKey(key, subKey);
    }

private:
    MachineStore& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    int m_waiting = 0;
    std::atomic<int> m_valueReads{0};
};

class MonitorTest : public StationTest {
protected:
    // The bench of `scenario` behind a gate the test can close before a scan.
    void UseGatedBench(sim::Scenario scenario) {
        UseBench(std::move(scenario));
        m_gate = std::make_unique<GatedTopology>(m_bench->Topology());
        m_topology = m_gate.get();
    }
    std::unique_ptr<GatedTopology> m_gate;
};

TEST_F(MonitorTest, FirstDevicesGetRowsOneAndTwoAndKeepThemAcrossARestart) {
    UseBench(MakeScenario(3));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(3));
    ASSERT_TRUE(Plug(1));
    EXPECT_EQ(RowOf(3), 1);
    EXPECT_EQ(RowOf(1), 2);
    EXPECT_EQ(Cell(1, 1), LocationOf(3));
    EXPECT_EQ(Cell(2, 1), LocationOf(1));
    EXPECT_EQ(m_dlg->JobsStarted(), 0) << "no run: no job";
    EXPECT_EQ(StoredMap(), (std::vector<std::pair<std::string, uint32_t>>{{DevicePathOf(3), 1},
                                                                          {DevicePathOf(1), 2}}));
    EXPECT_TRUE(m_log.Contains("<ID 1>Info:in HandleNewDevice"));

    ASSERT_TRUE(Unplug(3));
    EXPECT_EQ(Cell(1, 1), "");
    EXPECT_EQ(m_dlg->RowTable().count(1), 0u);
    EXPECT_TRUE(m_log.Contains("<ID 1>Info:in HandleRemoveDevice"));

    // Program restart: d1 is found at once and keeps row 2; d3 comes back to row 1 and a
    // new device takes the next free row.
    Reboot();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(RowOf(1), 2);
    EXPECT_EQ(Cell(2, 1), LocationOf(1));
    ASSERT_TRUE(Plug(2));
    ASSERT_TRUE(Plug(3));
    EXPECT_EQ(RowOf(2), 3);
    EXPECT_EQ(RowOf(3), 1);
}

TEST_F(MonitorTest, ChangesQueuedDuringAPassShareTheNextRescan) {
    // Every change is handled by a scan that began after it, and one scan sees them all:
    // a burst of events (sixteen devices arriving) costs one more pass, not one pass per
    // event at the monitor's cadence.
    UseGatedBench(MakeScenario(1));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Settle());
    const int before = m_dlg->RescanCount();
    m_gate->Close();
    m_dlg->OnDeviceChange(0x8000);
    ASSERT_TRUE(m_gate->WaitForScan());
    ASSERT_TRUE(m_bench->Plug("d1"));  // arrives after that scan began
    m_dlg->OnDeviceChange(0x0007);
    m_dlg->OnDeviceChange(0x8004);
    m_dlg->OnDeviceChange(0x8001);  // not a counted change
    m_dlg->OnDeviceChange(0x0018);
    m_dlg->OnDeviceChange(0x8000);
    m_gate->Open();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->RescanCount(), before + 2);
    EXPECT_EQ(RowOf(1), 1) << "the device that came during the first scan was found";
}

TEST_F(MonitorTest, FullPortMapIsRebuiltFromTheRowsInUse) {
    UseBench(MakeScenario(3));
    // Sixteen stored rows: d1 on 3, d2 on 5, the rest for devices long gone.
    for (int row = 1; row <= 16; ++row) {
        std::string path = row == 3   ? DevicePathOf(1)
                           : row == 5 ? DevicePathOf(2)
                                      : "gone-" + std::to_string(row);
        StoreValue(path, static_cast<uint32_t>(row));
    }
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    ASSERT_TRUE(Plug(2));
    EXPECT_EQ(RowOf(1), 3);
    EXPECT_EQ(RowOf(2), 5);
    EXPECT_TRUE(m_dlg->FreeRowsSnapshot().empty());
    ASSERT_TRUE(Plug(3));
    EXPECT_EQ(RowOf(3), 1) << "smallest freed row";
    EXPECT_EQ(StoredMap(), (std::vector<std::pair<std::string, uint32_t>>{
                               {DevicePathOf(1), 3}, {DevicePathOf(2), 5}, {DevicePathOf(3), 1}}));
}

TEST_F(MonitorTest, StoredRowsOutsideTheListAreIgnored) {
    UseBench(MakeScenario(2));
    StoreValue(DevicePathOf(1), 17);
    StoreValue(DevicePathOf(2), 0);
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    ASSERT_TRUE(Plug(2));
    EXPECT_EQ(RowOf(1), 1);
    EXPECT_EQ(RowOf(2), 2);
    EXPECT_TRUE(HasLogLine("Error:LoadUsbMapInfo row 17 of " + DevicePathOf(1) + " out of range"));
    EXPECT_EQ(Cell(1, 1), LocationOf(1));
}

TEST_F(MonitorTest, SeventeenthDeviceWaitsForAFreeRow) {
    UseBench(MakeScenario(17));
    ASSERT_EQ(Boot(), 1);
    for (int i = 1; i <= 17; ++i) {
        ASSERT_TRUE(m_bench->Plug("d" + std::to_string(i)));
    }
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->RowTable().size(), 16u);
    EXPECT_EQ(RowOf(17), 0);
    EXPECT_TRUE(
        HasLogLine("<2-1> Error:HandleNewDevice-->all 16 rows held, waiting for a free row"));
    const int held = RowOf(5);
    ASSERT_TRUE(Unplug(5));
    EXPECT_EQ(RowOf(17), held) << "the freed row goes to the waiting device";
    EXPECT_EQ(Cell(held, 1), LocationOf(17));
}

TEST_F(MonitorTest, StoreThatCannotBeWrittenKeepsTheMapInMemory) {
    m_store = std::make_unique<SqliteMachineStore>(m_dir.File("machine.db"), true);
    UseBench(MakeScenario(2));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(1));
    ASSERT_TRUE(Plug(2));
    EXPECT_EQ(RowOf(1), 1);
    EXPECT_EQ(RowOf(2), 2);
    EXPECT_TRUE(m_log.Contains("Error:LoadUsbMapInfo open key failed."));
    EXPECT_TRUE(m_log.Contains("Error:WriteUsbMap open key failed."));
    // Each failure comes with its cause.
    EXPECT_TRUE(m_log.Contains(
        "MachineStore-->CreateKey failed, access denied (err=5): the store was opened read-only"));
    ASSERT_TRUE(Unplug(1));
    ASSERT_TRUE(Plug(1));
    EXPECT_EQ(RowOf(1), 1) << "the in-memory map still holds the row";
}

TEST_F(MonitorTest, NewDeviceOnTheSamePortBetweenTwoScansGetsItsOwnJob) {
    // The old device is pulled and a new one plugged into the same port while a scan is
    // under way: no scan sees the port empty, only the device number tells them apart.
    UseGatedBench(MakeScenario(1));
    ASSERT_EQ(Boot(), 1);
    m_window.Click(kIdcStart);
    ASSERT_TRUE(Plug(1));
    ASSERT_EQ(m_dlg->JobsStarted(), 1);
    auto first = m_bench->Device("d1");
    m_gate->Close();
    m_dlg->OnDeviceChange(kDeviceNodesChanged);
    ASSERT_TRUE(m_gate->WaitForScan());
    ASSERT_TRUE(m_bench->Unplug("d1"));
    ASSERT_TRUE(m_bench->Plug("d1"));
    m_gate->Open();
    ASSERT_TRUE(Settle());
    auto second = m_bench->Device("d1");
    ASSERT_NE(first, second);
    EXPECT_EQ(m_dlg->JobsStarted(), 2);
    EXPECT_FALSE(second->Commands().empty()) << "the new device was never provisioned";
    EXPECT_EQ(RowOf(1), 1) << "the port keeps its row";
    EXPECT_EQ(Cell(1, 1), LocationOf(1));
    EXPECT_EQ(Cell(1, 2), "Done");
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00002");
}

TEST_F(MonitorTest, DevicePluggedWhileTheOldJobRunsGetsAJobAfterIt) {
    // The old device is pulled during its job and a new one arrives on the port before
    // that job has reported: the new device is provisioned once the row is free.
    UseBench(MakeScenario(1, [](int) {
        return R"("latency": {"command_ms": )" + std::to_string(StepClock::kHeldMs) + "}";
    }));
    ASSERT_EQ(Boot(), 1);
    m_clock.Hold();
    m_window.Click(kIdcStart);
    ASSERT_TRUE(m_bench->Plug("d1"));
    ASSERT_TRUE(m_clock.WaitHeld(1));
    int scans = m_dlg->RescanCount();
    ASSERT_TRUE(m_bench->Unplug("d1"));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->RescanCount() > scans; }));
    scans = m_dlg->RescanCount();
    ASSERT_TRUE(m_bench->Plug("d1"));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->RescanCount() > scans; }));
    EXPECT_EQ(m_dlg->JobsStarted(), 1) << "not while the old job runs";
    m_clock.Release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(m_dlg->JobsStarted(), 2);
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), "00002");
    EXPECT_EQ(Cell(1, 1), LocationOf(1));
    EXPECT_EQ(Cell(1, 2), "Done");
    EXPECT_EQ(Color(1), kRowColorSuccess);
    EXPECT_EQ(m_dlg->RowTable().at(1).present, 1);
}

TEST_F(MonitorTest, BusyStoreDoesNotHoldTheRows) {
    UseBench(MakeScenario(1));
    HeldStore held(*m_store);
    StationServices services = Services(m_window, true);
    services.store = &held;
    m_dlg = std::make_unique<CProvisorDlg>(services);
    ASSERT_EQ(m_dlg->OnInitDialog(), 1);
    ASSERT_TRUE(Settle());
    held.Hold();
    ASSERT_TRUE(m_bench->Plug("d1"));
    ASSERT_TRUE(held.WaitForWriter());
    // The monitor waits on the store: the window and the jobs can still use the rows.
    auto rows = std::async(std::launch::async, [&] { return m_dlg->RowTable(); });
    const bool free = rows.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.Release();
    EXPECT_TRUE(free) << "the port map write holds the row lock";
    EXPECT_EQ(rows.get().count(1), 1u);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(StoredMap(), (std::vector<std::pair<std::string, uint32_t>>{{DevicePathOf(1), 1}}));
    m_dlg.reset();  // before the store it uses
}

TEST_F(MonitorTest, DevicesFoundInOnePassAreSavedWithOneReadingOfThePortMap) {
    // Opening the port map's key reads every value in it. Fifteen devices found by one
    // scan, saved with a key opened for each, would read the map fifteen times over (120
    // values); saved together, it is read once.
    UseGatedBench(MakeScenario(16));
    HeldStore store(*m_store);
    StationServices services = Services(m_window, true);
    services.topology = m_topology;
    services.store = &store;
    m_dlg = std::make_unique<CProvisorDlg>(services);
    ASSERT_EQ(m_dlg->OnInitDialog(), 1);
    ASSERT_TRUE(Plug(1));
    const int before = store.ValueReads();
    m_gate->Close();
    m_dlg->OnDeviceChange(0x8000);
    ASSERT_TRUE(m_gate->WaitForScan());
    for (int i = 2; i <= 16; ++i) {
        ASSERT_TRUE(m_bench->Plug("d" + std::to_string(i)));
    }
    m_gate->Open();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(StoredMap().size(), 16u);
    EXPECT_EQ(RowOf(16), 16);
    EXPECT_LE(store.ValueReads() - before, 1) << "the one value stored before the scan";
    m_dlg.reset();  // before the store it uses
}

struct NewStoreCase {
    const char* name;
    bool replaced;  // another store file put in its place (else deleted)
};

void PrintTo(const NewStoreCase& c, std::ostream* os) {
    *os << c.name;
}

class NewStoreTest : public MonitorTest, public ::testing::WithParamInterface<NewStoreCase> {};

TEST_P(NewStoreTest, GetsTheWholePortMap) {
    const std::string file = m_dir.File("machine.db");
    UseBench(MakeScenario(2));
    ASSERT_EQ(Boot(), 1);
    ASSERT_TRUE(Plug(2));
    ASSERT_TRUE(Plug(1));
    std::filesystem::remove(file);
    if (GetParam().replaced) {
        const std::string other = m_dir.File("other.db");
        {
            SqliteMachineStore store(other);
            cm::cmRegistry reg(cm::cmRegCreate, store);
            ASSERT_TRUE(reg.OpenKey("Software\\Permafix", HKEY_LOCAL_MACHINE,
                                    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY));
            reg.Entry("elsewhere").SetNumber(9);
        }
        std::filesystem::rename(other, file);
    }
    // No device comes or goes: the station notices the new file on its own.
    auto whole = [&] {
        auto map = StoredMap();
        auto has = [&](const std::string& path, uint32_t row) {
            return std::find(map.begin(), map.end(), std::make_pair(path, row)) != map.end();
        };
        return has(DevicePathOf(2), 1) && has(DevicePathOf(1), 2) &&
               HasLogLine("Info:SaveUsbMap-->a new store was started, 2 ports written into it");
    };
    ASSERT_TRUE(PumpUntil(whole)) << ::testing::PrintToString(StoredMap())
                                  << ::testing::PrintToString(m_log.Lines());
    // A restart on the new file gives every port its row again.
    Reboot();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(RowOf(2), 1);
    EXPECT_EQ(RowOf(1), 2);
}

const NewStoreCase kNewStores[] = {{"Deleted", false}, {"Replaced", true}};
INSTANTIATE_TEST_SUITE_P(Stores, NewStoreTest, ::testing::ValuesIn(kNewStores), NameOfCase());

}  // namespace
}  // namespace prov::test
