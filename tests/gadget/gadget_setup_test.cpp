// The loader gadget's decisions without a device controller: its fault and item
// arguments, the descriptors it announces to FunctionFS, and the state it dumps after a
// real command exchange with the simulated loader it serves.

#include <gtest/gtest.h>

#include <linux/usb/functionfs.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "discovery/jx_scan.h"
#include "gadget/gadget_setup.h"
#include "gadget/state_dump.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "sim/scenario_peer.h"
#include "support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace prov::gadget {
namespace {

// Each row gives the argument and, when it parses, the fault name, opcode, times and after; -1
// stands for any opcode, and a missing times or after reads as 1 and 0. A bare opcode is
// hexadecimal: "26" gives 0x26, so "100" (0x100) is beyond a byte and refused, as are zero times,
// a negative after and a fifth field.
TEST(ParseFaultArgument, NameOpcodeTimesAfter) {
    struct Case {
        const char* arg;
        bool ok;
        const char* name;
        int opcode, times, after;
    };
    constexpr Case kCases[] = {
        {"stall_status", true, "stall_status", -1, 1, 0},
        {"bad_tag:26", true, "bad_tag", 0x26, 1, 0},
        {"bad_tag:0x26:2", true, "bad_tag", 0x26, 2, 0},
        {"vanish:any:1:3", true, "vanish", -1, 1, 3},
        {"vanish:ff", true, "vanish", 0xFF, 1, 0},
        {"", false, "", 0, 0, 0},
        {"melt", false, "", 0, 0, 0},
        {"bad_tag:100", false, "", 0, 0, 0},
        {"bad_tag:xy", false, "", 0, 0, 0},
        {"bad_tag:26:0", false, "", 0, 0, 0},
        {"bad_tag:26:1:-1", false, "", 0, 0, 0},
        {"bad_tag:26:1:0:9", false, "", 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.arg);
        sim::ScenarioFault fault;
        std::string error;
        // A refused argument must leave a message in `error`; only accepted ones are checked field
        // by field.
        ASSERT_EQ(ParseFaultArgument(c.arg, fault, error), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_STREQ(sim::kScenarioFaultNames[fault.fault], c.name);
        EXPECT_EQ(fault.opcode, c.opcode);
        EXPECT_EQ(fault.times, c.times);
        EXPECT_EQ(fault.after, c.after);
    }
}

// Only the first two colons split fields, so the rest of "2:3:/tmp/a:b.bin" stays the file name;
// an empty name, a non-numeric selector or one too large is refused.
TEST(ParseItemArgument, SelectorIdAndAFileNameThatMayHoldColons) {
    PresetItem item;
    std::string error;
    ASSERT_TRUE(ParseItemArgument("2:3:/tmp/a:b.bin", item, error));
    EXPECT_EQ(item.selector, 2);
    EXPECT_EQ(item.id, 3);
    EXPECT_EQ(item.file, "/tmp/a:b.bin");
    for (const char* bad : {"2:3", "2:3:", "x:3:f", "70000:1:f", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseItemArgument(bad, item, error));
    }
}

// Reads four bytes at `at` as a little-endian 32-bit value; the top byte is widened to uint32_t
// before its shift so it never moves into an int's sign bit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(FunctionFsDescriptors, OneVendorInterfaceWithABulkPairPerSpeed) {
    auto d = FunctionFsDescriptors();
    // A 20-byte FunctionFS v2 header (magic, length, flags, full-speed count, high-speed count),
    // then per speed one 9-byte interface and two 7-byte endpoint descriptors: 20 + 2 * 23 = 66
    // bytes.
    ASSERT_EQ(d.size(), 20u + 2 * (9 + 7 + 7));
    EXPECT_EQ(Le32(d, 0), static_cast<uint32_t>(FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
    EXPECT_EQ(Le32(d, 4), d.size());
    EXPECT_EQ(Le32(d, 12), 3u);
    EXPECT_EQ(Le32(d, 16), 3u);
    // Offsets 20 and 43 (20 + 23) start the full-speed and high-speed sets; the endpoints sit 9
    // and 16 bytes in, OUT 0x01 then IN 0x82.
    for (size_t at : {size_t(20), size_t(43)}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(d[at + 1], 4);     // interface
        EXPECT_EQ(d[at + 4], 2);     // two endpoints
        EXPECT_EQ(d[at + 5], 0xFF);  // vendor class
        EXPECT_EQ(d[at + 9 + 2], 0x01);
        EXPECT_EQ(d[at + 9 + 3], 2);  // bulk
        EXPECT_EQ(d[at + 16 + 2], 0x82);
        EXPECT_EQ(d[at + 16 + 3], 2);
    }
    // wMaxPacketSize of the high-speed OUT endpoint, little-endian at endpoint offsets 4 and 5.
    EXPECT_EQ(d[43 + 9 + 4] | d[43 + 9 + 5] << 8, 512);  // high speed packets
    auto s = FunctionFsStrings();
    EXPECT_EQ(Le32(s, 4), s.size());
    EXPECT_EQ(s.back(), 0);
}

// The stall on opcode 0x26 makes the loader resend the write, so commands.txt holds exactly two
// identical lines, and the dump still shows one stored item and no restarts.
TEST(WriteStateDump, ItemsCommandsAndStateAfterAnExchangeWithAStall) {
    test::TempDir dir;
    FakeClock clock;
    auto device = std::make_shared<sim::LoaderDevice>(clock);
    sim::ScenarioDevice config;
    std::string error;
    sim::ScenarioFault stall;
    ASSERT_TRUE(ParseFaultArgument("stall_status:26", stall, error));
    config.faults.push_back(stall);
    SimUsbBackend usb;
    usb.Attach("1-1", std::make_shared<sim::ScenarioPeer>(device, config, clock));
    const UsbDevice loader = *LoaderDeviceAt("1-1", 0x5A21);
    const char* path = loader.path.c_str();
    {
        CJXUsbComm comm(nullptr, usb, clock);
        comm.Bind(loader);
        const uint8_t lock[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
        ASSERT_EQ(comm.JXU_WriteVendorRpmb(path, 2, 2, lock, sizeof lock), JXU_SUCCESS);
    }
    ASSERT_TRUE(WriteStateDump(dir.Path(), *device, error)) << error;

    std::ifstream item(dir.File("item-2-3.bin"), std::ios::binary);
    std::string payload((std::istreambuf_iterator<char>(item)), {});
    EXPECT_EQ(payload, std::string(1, '\x01'));
    std::ifstream commands(dir.File("commands.txt"));
    std::string first, second, rest;
    std::getline(commands, first);
    std::getline(commands, second);
    EXPECT_EQ(first.substr(0, 3), "26 ");
    EXPECT_EQ(second, first);  // the resend carries the same tag
    EXPECT_FALSE(std::getline(commands, rest));
    std::ifstream state(dir.File("state.txt"));
    std::string text((std::istreambuf_iterator<char>(state)), {});
    EXPECT_EQ(text, "present 1\nrestarts 0\nitems 1\n");
}

}  // namespace
}  // namespace prov::gadget
