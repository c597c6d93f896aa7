// The backends both programs build from their options: the shared option rules, the
// simulated bench with a wire capture on top, and refusals that leave nothing half built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/station_backends.h"
#include "platform/store/machine_store.h"
#include "sim/sim_bench.h"
#include "tests/support/temp_dir.h"

namespace prov::test {
namespace {

using Devices = StationBackendOptions::Devices;

// One row of the speed table: the device kind, the requested bench speed, and whether
// CheckStationBackendOptions should accept that pair.
struct SpeedCase {
    const char* name;
    Devices devices;
    double speed;
    bool ok;
};
// A USB station only accepts 1.0. A scenario bench accepts both 0.01 and 1000, but refuses 0.001.
// So both ends of its range are inclusive at these points.
constexpr SpeedCase kSpeedCases[] = {
    {"real time on USB", Devices::Usb, 1.0, true},
    {"faster on USB", Devices::Usb, 2.0, false},
    {"slowest bench", Devices::Scenario, 0.01, true},
    {"fastest bench", Devices::Scenario, 1000.0, true},
    {"too slow", Devices::Scenario, 0.001, false},
    {"too fast", Devices::None, 1000.5, false},
};

TEST(StationBackendsTest, SpeedOnlyForASimulatedBenchAndWithinRange) {
    for (const SpeedCase& c : kSpeedCases) {
        SCOPED_TRACE(c.name);
        StationBackendOptions options;
        options.devices = c.devices;
        options.speed = c.speed;
        std::string error;
        // Result and message must agree: a refusal always carries a reason, and an acceptance
        // leaves error empty.
        EXPECT_EQ(CheckStationBackendOptions(options, error), c.ok);
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
    // After a good parse sets speed to 2.5, every bad text below must leave it at 2.5, so a failed
    // parse never overwrites the output.
    double speed = 1.0;
    std::string error;
    EXPECT_TRUE(ParseBenchSpeed("2.5", speed, error));
    EXPECT_EQ(speed, 2.5);
    // Zero and negative speeds are refused like non-numbers, and "1e9" parses as a number but is
    // refused for size.
    for (const char* bad : {"", "fast", "5x", "0", "-1", "1e9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseBenchSpeed(bad, speed, error));
        EXPECT_EQ(speed, 2.5);
    }
}

TEST(StationBackendsTest, BuildsTheScenarioBenchWithCaptureAndStore) {
    TempDir dir;
    const std::string captures = dir.File("captures");
    std::filesystem::create_directories(captures);
    sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(
        R"({"controllers": [{"bus": 1, "ports": 2}],
            "devices": [{"name": "d1", "port": "1-1", "events": []}]})",
        scenario, error))
        << error;
    StationBackendOptions options;
    options.devices = Devices::Scenario;
    options.scenario = scenario;
    // A speed of 10 lies within the 0.01..1000 span accepted above.
    options.speed = 10;
    options.captureDir = captures;
    options.storeFile = dir.File("machine.db");
    StationBackends backends;
    ASSERT_TRUE(backends.Create(options, error)) << error;
    ASSERT_NE(backends.Bench(), nullptr);
    ASSERT_NE(backends.Store(), nullptr);
    StationServices services;
    backends.Fill(services);
    // Topology and hotplug come straight from the bench, unlike the USB pipes below.
    EXPECT_EQ(services.topology, &backends.Bench()->Topology());
    EXPECT_EQ(services.hotplug, &backends.Bench()->Hotplug());
    // The capture sits between the station and the bench's pipes.
    EXPECT_NE(services.usb, &backends.Bench()->Usb());
    EXPECT_EQ(services.store, backends.Store());
    // Create opened the store file on disk, since openStore was left at its default.
    EXPECT_TRUE(std::filesystem::exists(dir.File("machine.db")));
}

TEST(StationBackendsTest, RefusesAMissingScenarioOrCaptureDirectory) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string scenarioFile;
        std::string captureDir;
        const char* errorPart;
    };
    // In the second case the scenario file is missing too, yet the error must name the capture
    // directory.
    const Case cases[] = {
        {"scenario file missing", dir.File("none.json"), "", "none.json"},
        {"capture directory missing", dir.File("none.json"), dir.File("nowhere"), "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationBackendOptions options;
        options.devices = Devices::Scenario;
        options.scenarioFile = c.scenarioFile;
        options.captureDir = c.captureDir;
        options.storeFile = dir.File("machine.db");
        StationBackends backends;
        std::string error;
        EXPECT_FALSE(backends.Create(options, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
    // Neither refused Create left a store file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("machine.db")));
}

TEST(StationBackendsTest, NoDevicesAndNoStoreForACheckOfTheConfiguration) {
    StationBackendOptions options;
    options.devices = Devices::None;
    // With openStore false no store is opened, so Store() and the filled service stay null.
    options.openStore = false;
    StationBackends backends;
    std::string error;
    ASSERT_TRUE(backends.Create(options, error)) << error;
    EXPECT_EQ(backends.Store(), nullptr);
    StationServices services;
    backends.Fill(services);
    EXPECT_EQ(services.store, nullptr);
    ASSERT_NE(services.topology, nullptr);
    // Even with Devices::None a bench exists, holding an empty scenario, so Bench() can be
    // dereferenced and topology is set.
    EXPECT_TRUE(backends.Bench()->GetScenario().devices.empty());
}

}  // namespace
}  // namespace prov::test
