/*
 * Checks the scenario reader from JSON text through to loaded files. A full document is checked
 * field by field, including the defaults and derived values the parser fills in. A table of broken
 * documents must each fail, give an error containing a given phrase, and leave the output
 * untouched. Sysfs port names are parsed alone. Files must name themselves in errors and are
 * refused by kind and size before they are parsed.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace prov::sim {
namespace {

// Traced against the tree: bus 1 port 3 holds a 7-port hub whose port 1 holds a hub with no
// "ports" (so 4), which makes "1-3.2" and "1-3.1.4" real ports. Devices "a" and "c" share "1-3.2"
// without clashing, because "c" plugs at 900, exactly when "a" unplugs.
TEST(ScenarioTest, ParsesTreeDevicesTimelinesFaultsAndLatencies) {
    constexpr const char* kJson = R"({
      "controllers": [
        {"bus": 1, "ports": 4, "hubs": [{"port": 3, "ports": 7, "hubs": [{"port": 1}]}]},
        {"bus": 2, "usb": "3.0"}
      ],
      "devices": [
        {"name": "a", "port": "1-3.2", "plug_ms": 100, "unplug_ms": 900,
         "latency": {"command_ms": 1, "write_ms": 30, "reset_ms": 200},
         "faults": [{"fault": "status1", "opcode": "0x26", "after": 1},
                    {"fault": "vanish", "opcode": 255, "times": 2}]},
        {"port": "2-4", "vid": "0x3a17", "pid": 256, "bcd_usb": "0x0201",
         "events": [{"at_ms": 0, "action": "plug"}, {"at_ms": 50, "action": "unplug"},
                    {"at_ms": 2000, "action": "plug"}]},
        {"name": "c", "port": "1-3.2", "plug_ms": 900, "ready": false,
         "faults": [{"fault": "fail_open_write", "opcode": "any"}]},
        {"name": "d", "port": "1-3.1.4"}
      ],
      "end_ms": 1500
    })";
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(kJson, s, error)) << error;
    ASSERT_EQ(s.controllers.size(), 2u);
    EXPECT_EQ(s.controllers[0].hubs.at(0).ports, 7);
    // Both the nested hub and controller 1, which also gives no "ports", are expected to fall back
    // to 4 ports.
    EXPECT_EQ(s.controllers[0].hubs[0].hubs.at(0).ports, 4) << "default hub size";
    EXPECT_EQ(s.controllers[1].usb, "3.0");
    EXPECT_EQ(s.controllers[1].ports, 4);
    ASSERT_EQ(s.devices.size(), 4u);
    const ScenarioDevice& a = s.devices[0];
    // Device "a" gives no vid or pid, so these are the parser's defaults.
    EXPECT_EQ(a.vid, 0x3A17);
    EXPECT_EQ(a.pid, 0x5A21);
    // The "plug_ms" and "unplug_ms" pair becomes a two-event timeline, plug then unplug.
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[1].atMs, 900);
    EXPECT_FALSE(a.events[1].plug);
    EXPECT_EQ(a.latency.writeMs, 30u);
    EXPECT_EQ(a.latency.resetMs, 200u);
    ASSERT_EQ(a.faults.size(), 2u);
    EXPECT_STREQ(kScenarioFaultNames[a.faults[0].fault], "status1");
    EXPECT_EQ(a.faults[0].opcode, 0x26);
    // "after" comes from the JSON; "times" was left out and is expected to default to 1.
    EXPECT_EQ(a.faults[0].after, 1);
    EXPECT_EQ(a.faults[0].times, 1);
    EXPECT_STREQ(kScenarioFaultNames[a.faults[1].fault], "vanish");
    EXPECT_EQ(a.faults[1].times, 2);
    EXPECT_TRUE(a.ready);
    const ScenarioDevice& b = s.devices[1];
    // The unnamed second device is expected to be named after its 1-based place in the list.
    EXPECT_EQ(b.name, "dev2");
    EXPECT_EQ(b.pid, 0x0100);
    EXPECT_EQ(b.bcdUsb, 0x0201);
    EXPECT_EQ(b.events.size(), 3u);
    EXPECT_FALSE(s.devices[2].ready);
    // The opcode "any" maps to the kAnyScenarioOpcode marker rather than to a byte value.
    EXPECT_EQ(s.devices[2].faults.at(0).opcode, kAnyScenarioOpcode);
    EXPECT_EQ(s.devices[3].events.size(), 1u) << "no timeline: plugged from the start";
    // "end_ms" asks for 1500, but device b plugs again at 2000, so the end is raised to 2000.
    EXPECT_EQ(s.endMs, 2000) << "end is never before the last event";
    // Plug events summed over devices: a 1, b 2, c 1, d 1 gives 5.
    EXPECT_EQ(s.PlugCount(), 5);
}

// `depth` hubs each plugged into the one before, as a controller's "hubs" member.
std::string NestedHubs(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += R"("hubs": [{"port": 1, )";
    }
    // The innermost hub closes the chain; each outer hub gives only "port": 1 and so keeps the
    // default size. For depth 2 this yields "hubs": [{"port": 1, "hubs": [{"port": 1, "ports":
    // 1}]}].
    text += R"("ports": 1)";
    for (int i = 0; i < depth; ++i) {
        text += "}]";
    }
    return text;
}

TEST(ScenarioTest, RejectsBadScenariosWithReason) {
    struct Case {
        std::string json;
        const char* reason;  // a part of the expected error text
    };
    // Bus 1 has the default 4 ports with a hub on port 2, so "1-2" is occupied, "1-9" does not
    // exist, bus 2 is absent, and "1-x" is no number. Only "1-1" and "1-3" are free for the device
    // rows.
    constexpr const char* kTree = R"("controllers": [{"bus": 1, "hubs": [{"port": 2}]}])";
    const std::vector<Case> cases = {
        {"{", "not valid JSON"},
        {"[]", "expected an object"},
        {R"({"controllers": []})", "non-empty"},
        {R"({"controllers": [{"bus": 0}]})", "outside 1..127"},
        {R"({"controllers": [{"bus": 1}, {"bus": 1}]})", "given twice"},
        {R"({"controllers": [{"bus": 1, "usb": "4"}]})", "usb"},
        {R"({"controllers": [{"bus": 1, "ports": 2, "hubs": [{"port": 3}]}]})", "not a free port"},
        {R"({"controllers": [{"bus": 1, "bogus": 1}]})", "unknown key \"bogus\""},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-9"}]})",
         "\"1-9\" is not a free port"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-2"}]})", "not a free port"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "2-1"}]})", "not a free port"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-x"}]})", "not a free port"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-1", "vid": "0xG"}]})",
         "not a number"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-1", "pid": 70000}]})", "outside"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "plug_ms": 5, "unplug_ms": 5}]})",
         "rise"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "events": [{"at_ms": 0, "action": "unplug"}]}]})",
         "alternate"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "events": [{"at_ms": 0, "action": "jump"}]}]})",
         "action"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "faults": [{"fault": "melt"}]}]})",
         "unknown fault \"melt\""},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "faults": [{"fault": "status1", "opcode": 256}]}]})",
         "outside 0..255"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "faults": [{"fault": "fail_reset", "after": 2}]}]})",
         "\"after\" cannot"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-1", "ready": 1}]})",
         "expected true or false"},
        {"{" + std::string(kTree) + R"(, "devices": [{"port": "1-1", "latency": {"wait_ms": 4}}]})",
         "unknown key"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"name": "x", "port": "1-1"}, {"name": "x", "port": "1-3"}]})",
         "name given twice"},
        {"{" + std::string(kTree) +
             R"(, "devices": [{"port": "1-1", "plug_ms": 0, "unplug_ms": 100}, {"name": "late", "port": "1-1", "plug_ms": 99}]})",
         "\"late\": port \"1-1\" is taken"},
        // Nesting: a hub chain deeper than USB allows, and nesting far beyond any scenario
        // (refused while parsing, before anything walks or copies it), closed or not.
        {R"({"controllers": [{"bus": 1, )" + NestedHubs(7) + "}]}", "hubs nested too deep"},
        {R"({"controllers": [{"bus": 1, )" + NestedHubs(40000) + "}]}", "nested deeper than 64"},
        {std::string(100000, '['), "nested deeper than 64"},
    };
    for (const auto& c : cases) {
        // The row's index is found by pointer difference from the start of the vector, so a
        // failure names its row.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        Scenario s;
        // 77 is a marker. If it is still there after a failed parse, ParseScenario wrote nothing
        // into its output.
        s.endMs = 77;
        std::string error;
        EXPECT_FALSE(ParseScenario(c.json, s, error)) << c.json;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.json << " -> " << error;
        EXPECT_EQ(s.endMs, 77) << "output untouched on failure";
    }
}

// A name is a bus, a dash, then one or more dot-separated port numbers. The bad list covers empty
// parts, port 0, an interface suffix and a second dash.
TEST(ScenarioTest, SysfsPortNames) {
    int bus = 0;
    std::vector<int> ports;
    ASSERT_TRUE(ParseSysfsPort("12-3.2.14", bus, ports));
    EXPECT_EQ(bus, 12);
    EXPECT_EQ(ports, (std::vector<int>{3, 2, 14}));
    for (const char* bad :
         {"", "1", "1-", "-1", "1-0", "1-2.", "1-2..3", "usb1", "1-2:1.0", "1-2-3"}) {
        EXPECT_FALSE(ParseSysfsPort(bad, bus, ports)) << bad;
    }
}

// Errors are prefixed with the path. For content errors, the JSON location follows, e.g.
// "bad.json: controllers[0].bus" for bus 300, which is outside 1..127.
TEST(ScenarioTest, FileErrorsNameTheFile) {
    test::TempDir dir;
    Scenario s;
    std::string error;
    EXPECT_FALSE(LoadScenarioFile(dir.File("none.json"), s, error));
    EXPECT_NE(error.find("none.json"), std::string::npos);
    std::string bad = dir.Write("bad.json", R"({"controllers": [{"bus": 300}]})");
    EXPECT_FALSE(LoadScenarioFile(bad, s, error));
    EXPECT_NE(error.find("bad.json: controllers[0].bus"), std::string::npos) << error;
    std::string good = dir.Write("good.json", R"({"controllers": [{"bus": 3}]})");
    EXPECT_TRUE(LoadScenarioFile(good, s, error)) << error;

    // Files that could hang or exhaust the reader are refused by what they are.
    ASSERT_EQ(mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
    // The link leads to a device that never ends; the loader refuses it as not a regular file
    // rather than reading it.
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero.json").c_str()), 0);
    std::string huge = dir.Write("huge.json", "{");
    // Truncating to 65 MiB makes a large sparse file without writing data. It is expected to
    // exceed the loader's limit by size alone.
    ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);  // sparse
    const struct {
        std::string path;
        const char* reason;
    } refused[] = {{dir.Path(), "not a regular file"},
                   {dir.File("fifo.json"), "not a regular file"},
                   {dir.File("zero.json"), "not a regular file"},
                   {huge, "larger than the limit"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        EXPECT_FALSE(LoadScenarioFile(r.path, s, error));
        EXPECT_NE(error.find(r.path), std::string::npos) << error;
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace prov::sim
