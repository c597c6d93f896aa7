// Sixteen devices plugged and unplugged at random while jobs run (run again under
// ThreadSanitizer): every started job reports once, the counters add up, no row is left
// busy.
#include <random>

#include "tests/app/station_fixture.h"

namespace prov::test {
namespace {

class StressTest : public StationTest {};

TEST_F(StressTest, SixteenDevicesComingAndGoing) {
    // A fixed seed keeps failures reproducible; devices 4 and 11 fail their writes.
    std::mt19937 random(20261215);
    UseBench(MakeScenario(16, [](int i) {
        std::string faults =
            i == 4 || i == 11
                ? R"(, "faults": [{"fault": "status1", "opcode": "0x26", "times": 100}])"
                : "";
        return R"("latency": {"command_ms": 1, "write_ms": 30, "reset_ms": 200})" + faults;
    }));
    m_dir.Write("config.ini", Utf16File(ConfigIni("ResetAfterWrite=1\nSetAvbLock=1\n")));
    ASSERT_EQ(Boot(), 1);
    m_window.Click(kIdcStart);
    ASSERT_TRUE(m_dlg->IsRunning());
    // A thread plugs and unplugs while the test thread plays the UI thread.
    std::atomic<bool> done{false};
    std::thread operatorHands([&] {
        for (int step = 0; step < 300; ++step) {
            std::string name = "d" + std::to_string(1 + random() % 16);
            if (!m_bench->Plug(name)) {
                m_bench->Unplug(name);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
        for (int i = 1; i <= 16; ++i) {
            m_bench->Plug("d" + std::to_string(i));
        }
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    operatorHands.join();
    ASSERT_TRUE(Settle());
    auto counters = m_dlg->GetCounters();
    const int success = std::stoi(counters.success);
    const int failure = std::stoi(counters.failure);
    const int total = std::stoi(counters.total);
    EXPECT_EQ(success + failure, total);
    EXPECT_EQ(total, m_dlg->JobsStarted());
    EXPECT_GE(m_dlg->JobsStarted(), 16);
    EXPECT_GE(failure, 2) << "devices 4 and 11 always fail";
    auto rows = m_dlg->RowTable();
    EXPECT_EQ(rows.size(), 16u);
    std::set<std::string> locations;
    for (const auto& [row, entry] : rows) {
        EXPECT_EQ(entry.busy, 0) << "row " << row;
        EXPECT_EQ(entry.present, 1);
        locations.insert(entry.location);
        EXPECT_EQ(Cell(row, 1), entry.location);
        EXPECT_TRUE(Color(row).has_value());
    }
    EXPECT_EQ(locations.size(), 16u) << "every device on its own row";
    EXPECT_EQ(m_window.GetText(kIdcTotalValue), counters.total);
    m_window.Click(kIdcStart);
    EXPECT_TRUE(m_window.Click(kIdcExit));
    EXPECT_TRUE(m_dlg->IsClosed());
}

TEST_F(StressTest, OperatorActionsInAnyOrderDuringARun) {
    // While devices come and go, the operator presses Start/Stop, unchecks and checks the
    // item, picks good and wrong files. Whatever the order: every started job reports
    // once, the counters add up and no row stays busy.
    std::mt19937 random(20261216);
    UseBench(
        MakeScenario(8, [](int) { return R"("latency": {"command_ms": 1, "write_ms": 20})"; }));
    ASSERT_EQ(Boot(), 1);
    const std::string good = m_dir.Write("good.bin", std::string(1052, 'G'));
    const std::string wrong = m_dir.Write("wrong.bin", std::string(1000, 'W'));
    std::atomic<bool> done{false};
    std::thread operatorHands([&] {
        std::mt19937 hands(7);
        for (int step = 0; step < 200; ++step) {
            std::string name = "d" + std::to_string(1 + hands() % 8);
            if (!m_bench->Plug(name)) {
                m_bench->Unplug(name);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(hands() % 3000));
        }
        done = true;
    });
    while (!done) {
        switch (random() % 5) {
            case 0:
                m_window.Click(kIdcStart);
                break;
            case 1:
                m_window.Click(kIdcPermAttrCheck);
                break;
            case 2:
            case 3:
                if (m_window.GetCheck(kIdcPermAttrCheck) == kChecked) {
                    m_dlg->LoadAttrFromPath(1, random() % 2 == 0 ? good : wrong);
                }
                break;
            default:
                break;
        }
        for (int i = 0; i < 20; ++i) {
            m_window.PumpPosted();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    operatorHands.join();
    if (m_dlg->IsRunning()) {
        m_window.Click(kIdcStart);  // Stop
    }
    ASSERT_TRUE(Settle());
    auto counters = m_dlg->GetCounters();
    EXPECT_EQ(std::stoi(counters.success) + std::stoi(counters.failure), std::stoi(counters.total));
    EXPECT_EQ(std::stoi(counters.total), m_dlg->JobsStarted());
    for (const auto& [row, entry] : m_dlg->RowTable()) {
        EXPECT_EQ(entry.busy, 0) << "row " << row;
    }
    EXPECT_EQ(m_window.GetText(kIdcStart), "Start");
    EXPECT_TRUE(m_window.IsEnabled(kIdcStart));
}

}  // namespace
}  // namespace prov::test
