// The loader command transport and every command, driven against the simulated loader
// device: exact bytes on the wire, result codes, attempts, pauses and pipe resets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "sim/scenario.h"
#include "support/fake_clock.h"
#include "support/recording_log.h"
#include "tests/support/case_name.h"

namespace prov {
namespace {

using sim::Fault;
using sim::JournalEntry;
using Bytes = std::vector<uint8_t>;

// The device path that Bind registers and that every command is addressed by.
constexpr const char* kPath =
    "\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Pairs kPath with the identity the backend opens; the fixture's SetUp binds it to m_comm.
const UsbDevice kDevice{kPath, {1, "3.2", 7, 0x3A17, 0x5A21}};

// Reads 4 bytes as little-endian. The top byte is widened to uint32_t before it is shifted by 24,
// so a value of 0x80 or more does not shift into the sign bit of int. For example, bytes 55 53 42
// 43 give 0x43425355.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Each test gets a fresh simulated loader. It shares the fake clock with m_comm, is attached to
// the backend as "1-3.2", and is reached through kPath. The members are initialised in declaration
// order, so the clock, backend and log must be declared before m_device and m_comm, which take
// them.
class JXUsbCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_backend.Attach("1-3.2", m_device);
        m_comm.Bind(kDevice);
    }

    // Every OUT transfer the device saw, in order.
    std::vector<Bytes> Outs() const {
        // Keeps only the OUT entries of the device journal, which are the command wrappers and
        // outgoing data phases. Status and data reads are left out.
        std::vector<Bytes> outs;
        for (const auto& e : m_device->Journal()) {
            if (e.kind == JournalEntry::Kind::Out) {
                outs.push_back(e.bytes);
            }
        }
        return outs;
    }
    size_t Count(JournalEntry::Kind kind) const {
        // Takes a copy of the journal and counts the entries of one kind, such as resets or pipe
        // opens.
        auto j = m_device->Journal();
        return std::count_if(j.begin(), j.end(), [&](auto& e) { return e.kind == kind; });
    }
    // The commands the device parsed, each carrying its wrapper bytes, command block, data,
    // announced length and LUN.
    std::vector<sim::ReceivedCommand> Commands() const { return m_device->Commands(); }

    FakeClock m_clock;
    std::shared_ptr<sim::LoaderDevice> m_device = std::make_shared<sim::LoaderDevice>(m_clock);
    SimUsbBackend m_backend;
    RecordingLog m_log;
    CJXUsbComm m_comm{&m_log, m_backend, m_clock};
};

// --- wrapper and opcode table ------------------------------------------------------------

// Direction flag and command-block length per opcode, as the loader's opcode table gives them.
struct OpcodeRow {
    // One expected row: the direction flag and the command-block length for one opcode.
    uint8_t opcode, flags, cbLength;
};
// Any opcode missing from this table is expected to get flag 0 and length 0.
constexpr OpcodeRow kOpcodeTable[] = {
    {0x00, 0x80, 6},  {0x01, 0x80, 6},  {0x1A, 0x80, 6},  {0x1B, 0x80, 6},  {0x20, 0x80, 6},
    {0xAA, 0x80, 6},  {0x03, 0x80, 10}, {0x04, 0x80, 10}, {0x14, 0x80, 10}, {0x17, 0x80, 10},
    {0x21, 0x80, 10}, {0x24, 0x80, 10}, {0x27, 0x80, 10}, {0x05, 0x00, 10}, {0x06, 0x00, 10},
    {0x0B, 0x00, 10}, {0x15, 0x00, 10}, {0x18, 0x00, 10}, {0x19, 0x00, 10}, {0x1F, 0x00, 10},
    {0x22, 0x00, 10}, {0x23, 0x00, 10}, {0x25, 0x00, 10}, {0x26, 0x00, 10}, {0x16, 0x00, 6},
    {0x1E, 0x00, 6},  {0xFF, 0x00, 6},
};

// Checks all 256 opcodes against the table. The wrapper is first filled with 0xCC, so any field
// InitCBW does not write would show up as 0xCC. The encoded layout checked here is: bytes 0–3 the
// signature, 8–11 the data length (zero here), 12 the flag, 13 the LUN, 14 the command-block
// length, 15 the opcode, and 16–30 zero.
TEST(JXUInitCBW, EveryOpcodeGetsItsFlagAndLengthAndTheRestIsZero) {
    for (int op = 0; op < 256; ++op) {
        JXU_OpcodeInfo want{0x00, 0};
        for (const auto& row : kOpcodeTable) {
            if (row.opcode == op) {
                want = {row.flags, row.cbLength};
            }
        }
        JXU_CBW cbw;
        std::memset(&cbw, 0xCC, sizeof cbw);
        JXU_InitCBW(&cbw, static_cast<uint8_t>(op));
        uint8_t wire[31];
        JXU_EncodeCBW(cbw, wire);
        SCOPED_TRACE(op);
        EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{'U', 'S', 'B', 'C'}));
        EXPECT_EQ(wire[12], want.flags);
        EXPECT_EQ(wire[14], want.cbLength);
        EXPECT_EQ(wire[15], op);
        EXPECT_EQ(Le32(wire + 8), 0u);
        EXPECT_EQ(wire[13], 0);
        for (int i = 16; i < 31; ++i) {
            EXPECT_EQ(wire[i], 0) << i;
        }
    }
}

// Sorts 64 fresh tags and drops duplicates; requiring more than 60 distinct tags allows a few
// collisions while ruling out a constant tag.
TEST(JXUInitCBW, TagsChangeFromCommandToCommand) {
    std::vector<uint32_t> tags;
    for (int i = 0; i < 64; ++i) {
        tags.push_back(JXU_NewTag());
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_GT(std::unique(tags.begin(), tags.end()) - tags.begin(), 60);
}

// Any code without a name of its own, such as -10, gives "UNKNOWN".
TEST(JXUResultName, NamesEveryCode) {
    EXPECT_STREQ(JXU_ResultName(0), "JXU_SUCCESS");
    EXPECT_STREQ(JXU_ResultName(-5), "JXU_E_CSW");
    EXPECT_STREQ(JXU_ResultName(-9), "JXU_E_PARAM");
    EXPECT_STREQ(JXU_ResultName(-10), "UNKNOWN");
}

// --- the provisioning commands ---------------------------------------------------------

TEST_F(JXUsbCommTest, TestDeviceReadySendsOneWrapperAndClosesEverything) {
    // The last argument (0x5A) lands in byte 16, the command-block byte right after the opcode. A
    // readiness test has no data phase, so only the 31-byte wrapper goes out. On success there is
    // no pause, no handle is left open and nothing is logged.
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0x5A), JXU_SUCCESS);
    auto outs = Outs();
    ASSERT_EQ(outs.size(), 1u);
    const Bytes& w = outs[0];
    ASSERT_EQ(w.size(), 31u);
    EXPECT_EQ(Le32(w.data()), 0x43425355u);
    EXPECT_EQ(Le32(w.data() + 8), 0u);
    EXPECT_EQ(w[12], 0x80);
    EXPECT_EQ(w[14], 6);
    EXPECT_EQ(w[15], 0x00);
    EXPECT_EQ(w[16], 0x5A);
    EXPECT_TRUE(m_clock.Sleeps().empty());
    EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
    EXPECT_TRUE(m_log.Lines().empty());
}

// One command object claims the device once, even across a retry that resets the pipes. It closes
// its handles after each command but keeps the claim until it is destroyed, and a new object
// claims the device again, so the count goes from 1 to 2.
TEST_F(JXUsbCommTest, ADeviceIsClaimedOncePerCommandObjectAndReleasedWhenItGoes) {
    {
        CJXUsbComm job(nullptr, m_backend, m_clock);
        job.Bind(kDevice);
        const uint8_t item[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};  // the lock item
        EXPECT_EQ(job.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
        // A stalled status: the retry resets the pipes through the device itself.
        m_device->AddFault(Fault::NoStatus, 0x26);
        EXPECT_EQ(job.JXU_WriteVendorRpmb(kPath, 2, 2, item, sizeof item), JXU_SUCCESS);
        EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
        EXPECT_TRUE(m_backend.Claimed("1-3.2"));
    }
    EXPECT_FALSE(m_backend.Claimed("1-3.2"));
    EXPECT_EQ(m_backend.ClaimCount("1-3.2"), 1);
    // The next job claims it afresh.
    CJXUsbComm next(nullptr, m_backend, m_clock);
    next.Bind(kDevice);
    EXPECT_EQ(next.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    EXPECT_EQ(m_backend.ClaimCount("1-3.2"), 2);
}

// On a stalled status, the device resets its pipes once, the program pauses once for
// kRetryPauseMs, and the second attempt is byte-for-byte the first. That includes the tag, because
// the wrapper is not rebuilt.
TEST_F(JXUsbCommTest, AStalledStatusIsClearedByAResetAndTheSameCommandIsSentAgain) {
    const uint8_t item[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
    m_device->AddFault(Fault::StallStatus, 0x26);
    EXPECT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, item, sizeof item), JXU_SUCCESS);
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].wrapper, commands[0].wrapper);  // same tag, same fields
    EXPECT_EQ(commands[1].data, Bytes(item, item + sizeof item));
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 1u);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>{CJXUsbComm::kRetryPauseMs});
}

// The device reports the residue 0x01020304. With both outputs given, value1 gets the high 16 bits
// (0x0102) and value2 the low 16 (0x0304). With value1 alone it gets all 32 bits. Value2 alone is
// never written. A not-ready device still delivers the residue alongside JXU_E_NOT_READY.
TEST_F(JXUsbCommTest, TestDeviceReadyReturnsTheResidueInAllThreeForms) {
    struct Case {
        bool ready, withValue1, withValue2;
        int result;
        unsigned value1, value2;
    };
    // Residue bytes on the wire: 01 02 03 04.
    constexpr Case kCases[] = {
        {true, true, true, JXU_SUCCESS, 0x0102, 0x0304},
        {true, true, false, JXU_SUCCESS, 0x01020304, 0xDEAD},
        {true, false, true, JXU_SUCCESS, 0xDEAD, 0xDEAD},  // value 2 alone is ignored
        {false, true, true, JXU_E_NOT_READY, 0x0102, 0x0304},
        {false, true, false, JXU_E_NOT_READY, 0x01020304, 0xDEAD},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kCases)));
        m_device->SetReady(c.ready, 0x01020304);
        unsigned v1 = 0xDEAD, v2 = 0xDEAD;
        int r = m_comm.JXU_TestDeviceReady(kPath, c.withValue1 ? &v1 : nullptr,
                                           c.withValue2 ? &v2 : nullptr, 0);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(v1, c.value1);
        EXPECT_EQ(v2, c.value2);
    }
    // A status failure ends the command: one wrapper per call, no pause.
    EXPECT_EQ(Outs().size(), std::size(kCases));
    EXPECT_TRUE(m_clock.Sleeps().empty());
}

// Build puts an 8-byte header before the payload: the id, then the payload size as little-endian
// 16 bits. It then pads with zeros. Sizes traced: 1052 + 8 = 1060, which pads up to 2048; 256 + 8
// = 264; 1 + 8 = 9. The selector follows from the id alone.
TEST_F(JXUsbCommTest, VendorItemsGoOutWithTheirSelectorsAndLengths) {
    Bytes permAttr(1052), cer(256), lock{1};
    for (size_t i = 0; i < permAttr.size(); ++i) {
        permAttr[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (size_t i = 0; i < cer.size(); ++i) {
        cer[i] = static_cast<uint8_t>(0xFF - i);
    }
    struct Case {
        uint16_t id;
        const Bytes* payload;
        unsigned selector;
        size_t sent;
    };
    const Case cases[] = {
        {kVendorItemPermAttr, &permAttr, 1, 2048},  // padded to 2048, not 1060
        {kVendorItemPermAttrCer, &cer, 2, 264},
        {kVendorItemLock, &lock, 2, 9},  // the lock shares selector 2 with the cer item
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        m_device->ClearJournal();
        // Filling the buffer with 0xEE first means the zero padding checked below must have been
        // written by Build.
        uint8_t buffer[VendorItem::kBufferSize];
        std::memset(buffer, 0xEE, sizeof buffer);
        VendorItem item{c.id, static_cast<uint16_t>(c.payload->size()), c.payload->data()};
        int length = item.Build(buffer, sizeof buffer);
        ASSERT_EQ(length, static_cast<int>(c.sent));
        EXPECT_EQ(VendorItemSelector(c.id), c.selector);

        ASSERT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, c.selector, kVendorModeWrite, buffer, length),
                  JXU_SUCCESS);
        auto outs = Outs();
        ASSERT_EQ(outs.size(), 2u);
        const Bytes& w = outs[0];
        // Wrapper bytes 8–11 announce exactly the length Build returned.
        EXPECT_EQ(Le32(w.data() + 8), c.sent);
        EXPECT_EQ(w[12], 0x00);
        EXPECT_EQ(w[14], 10);
        // Command block: opcode 0x26, the selector in byte 3, the mode (2 here) in byte 5, and the
        // length big-endian in bytes 7–8. For example, 2048 gives 08 00 and 264 gives 01 08.
        EXPECT_EQ(Bytes(w.begin() + 15, w.end()),
                  (Bytes{0x26, 0, 0, uint8_t(c.selector), 0, 2, 0, uint8_t(c.sent >> 8),
                         uint8_t(c.sent), 0, 0, 0, 0, 0, 0, 0}));
        // The data phase is the built buffer: the header, the payload, then zeros to the announced
        // length.
        const Bytes& data = outs[1];
        ASSERT_EQ(data.size(), c.sent);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 8),
                  (Bytes{uint8_t(c.id), 0, 0, 0, uint8_t(c.payload->size()),
                         uint8_t(c.payload->size() >> 8), 0, 0}));
        EXPECT_TRUE(std::equal(c.payload->begin(), c.payload->end(), data.begin() + 8));
        EXPECT_TRUE(std::all_of(data.begin() + 8 + c.payload->size(), data.end(),
                                [](uint8_t b) { return b == 0; }));
        // The device stores the payload without its header, keyed by selector and id.
        EXPECT_EQ(m_device->Item(static_cast<uint16_t>(c.selector), c.id), *c.payload);
    }
}

// A read of 264 bytes with the same selector and mode returns the whole built item, header
// included.
TEST_F(JXUsbCommTest, ReadVendorRpmbReturnsWhatWasStored) {
    const Bytes cer(256, 0x5C);
    uint8_t buffer[VendorItem::kBufferSize];
    VendorItem item{kVendorItemPermAttrCer, 256, cer.data()};
    int length = item.Build(buffer, sizeof buffer);
    ASSERT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, buffer, length), JXU_SUCCESS);
    uint8_t back[264] = {};
    ASSERT_EQ(m_comm.JXU_ReadVendorRpmb(kPath, 2, 2, back, sizeof back), JXU_SUCCESS);
    EXPECT_TRUE(std::equal(back, back + 264, buffer));
}

// Each argument is cut to its field. Selector 0x10002 becomes 00 02. Mode 0x102 becomes 00 02,
// keeping only its low byte. Length 0x10008 becomes 00 08. Only 8 bytes are then announced and
// sent.
TEST_F(JXUsbCommTest, WidthsAreCutBeforeTheyGoOnTheWire) {
    uint8_t data[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 0x10002, 0x102, data, 0x10008), JXU_SUCCESS);
    auto w = Commands().at(0);
    EXPECT_EQ(w.dataLength, 8u);
    EXPECT_EQ((Bytes{w.cb[2], w.cb[3], w.cb[4], w.cb[5], w.cb[7], w.cb[8]}),
              (Bytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x08}));
}

// The reset code travels in command byte 1. A missing status is not retried: one wrapper goes out,
// one read is made, and there is no pause. A failing status byte gives JXU_E_DEVICE.
TEST_F(JXUsbCommTest, ResetDeviceReadsTheStatusOnce) {
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0x07), JXU_SUCCESS);
    EXPECT_EQ(m_device->RestartCount(), 1);
    EXPECT_EQ(Commands().at(0).cb[1], 0x07);

    m_device->ClearJournal();
    m_device->AddFault(Fault::NoStatus, 0xFF);
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0), JXU_E_RECEIVE);
    EXPECT_EQ(Count(JournalEntry::Kind::Out), 1u);
    EXPECT_EQ(Count(JournalEntry::Kind::In), 1u);
    EXPECT_TRUE(m_clock.Sleeps().empty());

    m_device->AddFault(Fault::Status1, 0xFF);
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0), JXU_E_DEVICE);
}

// A short wrapper write is the one failure the reset command retries. It resets the pipes once,
// pauses 2000 ms, sends the same wrapper again, and only then opens the read pipe once for the
// status.
TEST_F(JXUsbCommTest, ResetDeviceRetriesOnlyTheWrapper) {
    m_device->AddFault(Fault::ShortCommandWrite, 0xFF);
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0), JXU_SUCCESS);
    auto outs = Outs();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>{2000});
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 1u);
    EXPECT_EQ(Count(JournalEntry::Kind::OpenRead), 1u);

    // Both sends short: -3, the status phase never runs.
    m_device->ClearJournal();
    m_device->AddFault(Fault::ShortCommandWrite, 0xFF, 2);
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0), JXU_E_SEND);
    EXPECT_EQ(Count(JournalEntry::Kind::OpenRead), 0u);

    // A failed reset between the sends returns -3.
    m_device->ClearJournal();
    m_device->AddFault(Fault::ShortCommandWrite, 0xFF);
    m_device->AddFault(Fault::FailReset);
    EXPECT_EQ(m_comm.JXU_ResetDevice(kPath, 0), JXU_E_SEND);
    EXPECT_EQ(Count(JournalEntry::Kind::Out), 1u);
}

// --- the exchange: attempts, pauses, resets -------------------------------------------

// A fault on the first attempt only recovers on the second; on both attempts it gives the
// listed result. Each row runs a command with the data direction the fault needs.
enum class Cmd { Ready, WriteItem, ReadLba };
struct RetryCase {
    Fault fault;
    Cmd cmd;
    int persistent;
};
constexpr RetryCase kRetryCases[] = {
    {Fault::BadTag, Cmd::Ready, JXU_E_CSW},
    {Fault::BadSignature, Cmd::WriteItem, JXU_E_CSW},
    {Fault::NoStatus, Cmd::Ready, JXU_E_RECEIVE},
    {Fault::ShortStatus, Cmd::WriteItem, JXU_E_RECEIVE},
    {Fault::ShortData, Cmd::ReadLba, JXU_E_RECEIVE},
    {Fault::ShortDataWrite, Cmd::WriteItem, JXU_E_SEND},
    {Fault::ShortCommandWrite, Cmd::WriteItem, JXU_E_SEND},
};

class RetryTest : public JXUsbCommTest, public ::testing::WithParamInterface<RetryCase> {
protected:
    // Runs one command of each data direction: none, outgoing and incoming.
    int RunCmd(Cmd cmd) {
        switch (cmd) {
            case Cmd::Ready:
                return m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0);
            case Cmd::WriteItem:
                return m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, m_item, 264);
            case Cmd::ReadLba:
                return m_comm.JXU_ReadLBA(kPath, 9, 2, m_sectors, 0);
        }
        return 1;
    }
    // The opcode each command sends, so the fault is aimed at that command.
    static int Opcode(Cmd cmd) {
        return cmd == Cmd::Ready ? 0x00 : cmd == Cmd::WriteItem ? 0x26 : 0x14;
    }
    // A 264-byte vendor item whose header holds id 2 and the size bytes 00 01, that is 0x0100 =
    // 256. The device should therefore store bytes 8–263 under selector 2 and id 2.
    uint8_t m_item[264] = {2, 0, 0, 0, 0, 1, 0, 0, 0xAB};
    uint8_t m_sectors[1024] = {};
};

// A fault on the first attempt only: the second attempt succeeds with the same wrapper, which
// appears twice among the OUT transfers, and for the write with the same data. There is one reset
// and one 2000 ms pause, plus 1000 ms before the repeated read for the sector read. Every handle
// is closed afterwards.
TEST_P(RetryTest, SecondAttemptResendsTheSameWrapperAndData) {
    const RetryCase& c = GetParam();
    m_device->AddFault(c.fault, Opcode(c.cmd));
    EXPECT_EQ(RunCmd(c.cmd), JXU_SUCCESS);
    auto cmds = Commands();
    ASSERT_GE(cmds.size(), 1u);
    const auto& last = cmds.back();
    // The wrapper is built once: same bytes, tag included, on both attempts.
    auto outs = Outs();
    EXPECT_EQ(std::count(outs.begin(), outs.end(), last.wrapper), 2);
    if (c.cmd == Cmd::WriteItem) {
        EXPECT_EQ(last.data, Bytes(m_item, m_item + 264));
        EXPECT_EQ(m_device->Item(2, 2), Bytes(m_item + 8, m_item + 264));
    }
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 1u);
    std::vector<uint32_t> pauses{2000};
    if (c.cmd == Cmd::ReadLba) {
        pauses.push_back(1000);  // before the repeated data read
    }
    EXPECT_EQ(m_clock.Sleeps(), pauses);
    EXPECT_TRUE(m_log.Contains("INFO:JXU_ResetPipe-->DeviceIoControl OK"));
    EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
}

// Only two attempts are made, so a fault that hits both gives the listed result after a single
// reset.
TEST_P(RetryTest, BothAttemptsFailingGiveTheAttemptsResult) {
    const RetryCase& c = GetParam();
    m_device->AddFault(c.fault, Opcode(c.cmd), 2);
    EXPECT_EQ(RunCmd(c.cmd), c.persistent);
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 1u);
    EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
}

// When the reset between attempts fails, the write pipe is opened only once and the first
// attempt's result is returned. The 2000 ms pause still comes before the reset.
TEST_P(RetryTest, FailedResetReturnsTheFirstAttemptsResult) {
    const RetryCase& c = GetParam();
    m_device->AddFault(c.fault, Opcode(c.cmd), 2);
    m_device->AddFault(Fault::FailReset);
    EXPECT_EQ(RunCmd(c.cmd), c.persistent);
    EXPECT_EQ(Count(JournalEntry::Kind::OpenWrite), 1u);  // no second attempt
    EXPECT_EQ(m_clock.Sleeps(), std::vector<uint32_t>{2000});
    EXPECT_TRUE(m_log.Contains("ERROR:JXU_ResetPipe-->DeviceIoControl failed,err=5"));
}

// Both name arrays are indexed by enum value, so their order must follow the Fault and Cmd
// declarations.
std::string RetryCaseText(const RetryCase& c) {
    static constexpr const char* kCmdNames[] = {"ready", "write item", "read lba"};
    return std::string(sim::kScenarioFaultNames[static_cast<int>(c.fault)]) + " on " +
           kCmdNames[static_cast<int>(c.cmd)];
}
// The overload googletest finds to print a row in failure messages.
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << RetryCaseText(c);
}
// Turns the readable row text into a valid test name.
std::string RetryCaseName(const ::testing::TestParamInfo<RetryCase>& info) {
    return test::CaseName(RetryCaseText(info.param));
}

INSTANTIATE_TEST_SUITE_P(Faults, RetryTest, ::testing::ValuesIn(kRetryCases), RetryCaseName);

// The wrapper and the data are both sent before the read pipe fails to open. The command then ends
// with JXU_E_OPEN_IN at once, with no pause and no reset.
TEST_F(JXUsbCommTest, ReadPipeThatCannotOpenEndsAtOnceAfterTheDataWasSent) {
    uint8_t item[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
    m_device->AddFault(Fault::FailOpenRead, 0x26);
    EXPECT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, item, 9), JXU_E_OPEN_IN);
    auto outs = Outs();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[1], Bytes(item, item + 9));
    EXPECT_TRUE(m_clock.Sleeps().empty());
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 0u);
    EXPECT_TRUE(
        m_log.Contains("Error:JXU_Open-->CreateFile failed,err=5,path=" + std::string(kPath)));
}

// If the write pipe will not open, nothing reaches the device. A detached device gives the same
// result, but its error number in the log differs.
TEST_F(JXUsbCommTest, WritePipeThatCannotOpenSendsNothing) {
    m_device->AddFault(Fault::FailOpenWrite);
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_OPEN_OUT);
    EXPECT_TRUE(Outs().empty());
    EXPECT_TRUE(m_clock.Sleeps().empty());

    m_backend.Detach("1-3.2");
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_OPEN_OUT);
    EXPECT_TRUE(
        m_log.Contains("Error:JXU_Open-->CreateFile failed,err=2,path=" + std::string(kPath)));
}

// With a short data write on both attempts, the command ends with JXU_E_SEND and never opens the
// read pipe. The log shows 132 of 264 bytes written.
TEST_F(JXUsbCommTest, FailedDataWriteClosesTheWritePipeAndReadsNothing) {
    uint8_t item[264] = {2};
    m_device->AddFault(Fault::ShortDataWrite, 0x26, 2);
    EXPECT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, item, 264), JXU_E_SEND);
    EXPECT_EQ(Count(JournalEntry::Kind::OpenRead), 0u);
    EXPECT_TRUE(
        m_log.Contains("Error:JXU_Write-->WriteFile failed,bRet=0,err=5,size=264,write=132"));
}

// The device vanishes after taking the command. This call cannot open its read pipe, and the next
// call fails earlier, at its write pipe.
TEST_F(JXUsbCommTest, DeviceVanishingMidCommandEndsWithOpenInFailure) {
    m_device->AddFault(Fault::Vanish, 0x00);
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_OPEN_IN);
    EXPECT_FALSE(m_device->Present());
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_OPEN_OUT);
}

// Each command is run first with status 2, which counts as success, then with status 1. The code
// status 1 gives depends on the command. Two parsed commands per row show that neither status led
// to a retry.
TEST_F(JXUsbCommTest, StatusByteDecidesPerCommand) {
    uint8_t buf[512] = {};
    unsigned count = 0;
    struct Case {
        const char* name;
        int opcode;
        std::function<int()> run;
        int onStatus1;
    };
    const Case cases[] = {
        {"TestDeviceReady", 0x00,
         [&] { return m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0); }, JXU_E_NOT_READY},
        {"SendCommand", 0x1E, [&] { return m_comm.JXU_SendCommand(kPath, 0, 0, 0, 0x1E); },
         JXU_E_COMMAND},
        {"Read03", 0x03, [&] { return m_comm.JXU_Read03(kPath, 0, 0, 1, buf); }, JXU_E_COMMAND},
        {"WriteVendorRpmb", 0x26,
         [&] {
             // Static, so the data outlives each call of the lambda.
             static const uint8_t d[9] = {3, 0, 0, 0, 1};
             return m_comm.JXU_WriteVendorRpmb(kPath, 2, 2, d, 9);
         },
         JXU_E_DEVICE},
        {"ReadVendorRpmb", 0x27, [&] { return m_comm.JXU_ReadVendorRpmb(kPath, 1, 2, buf, 16); },
         JXU_E_DEVICE},
        {"ReadLBA", 0x14, [&] { return m_comm.JXU_ReadLBA(kPath, 0, 1, buf, 0); }, JXU_E_DEVICE},
        {"Cmd1E", 0x1E, [&] { return m_comm.JXU_Cmd1E(kPath); }, JXU_E_DEVICE},
        {"Cmd25", 0x25, [&] { return m_comm.JXU_Cmd25(kPath, 1, 2); }, JXU_E_DEVICE},
        {"Write1F", 0x1F, [&] { return m_comm.JXU_Write1F(kPath, buf, 4); }, JXU_E_DEVICE},
        {"Read24", 0x24, [&] { return m_comm.JXU_Read24(kPath, 1, 4, buf, 0); }, JXU_E_DEVICE},
        // These ignore the status byte: a valid status wrapper is success.
        {"Read1B", 0x1B, [&] { return m_comm.JXU_Read1B(kPath, buf); }, JXU_SUCCESS},
        {"ReadAA", 0xAA, [&] { return m_comm.JXU_ReadAA(kPath, buf); }, JXU_SUCCESS},
        {"Read01", 0x01, [&] { return m_comm.JXU_Read01(kPath, 0, buf); }, JXU_SUCCESS},
        {"ReadFlashInfo", 0x1A, [&] { return m_comm.JXU_ReadFlashInfo(kPath, buf, &count); },
         JXU_SUCCESS},
        {"Cmd16", 0x16, [&] { return m_comm.JXU_Cmd16(kPath); }, JXU_SUCCESS},
        {"Read20", 0x20, [&] { return m_comm.JXU_Read20(kPath, buf, 32); }, JXU_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_device->ClearJournal();
        m_device->AddFault(Fault::Status2, c.opcode);
        EXPECT_EQ(c.run(), JXU_SUCCESS);  // only 1 means failure
        m_device->AddFault(Fault::Status1, c.opcode);
        EXPECT_EQ(c.run(), c.onStatus1);
        EXPECT_EQ(Commands().size(), 2u);  // a status failure is never retried
    }
    EXPECT_TRUE(m_clock.Sleeps().empty());
}

// --- the other commands --------------------------------------------------------------

TEST_F(JXUsbCommTest, LimitsRefuseBeforeAnythingIsSent) {
    // The buffer is sized for 21 records of 528 bytes, the largest rejected count. Refused: a
    // SendCommand length above 16, including 0x10000, which is compared in full and not cut to 16
    // bits; a Read03 count above 512 or LUN above 3; Read04 or Write05 counts above 20; and null
    // data. The empty journal shows nothing was sent.
    uint8_t buf[21 * 528] = {};
    EXPECT_EQ(m_comm.JXU_SendCommand(kPath, 0, 0, 17, 0x1E), JXU_E_PARAM);
    EXPECT_EQ(m_comm.JXU_SendCommand(kPath, 0, 0, 0x10000, 0x1E), JXU_E_PARAM);  // whole 32 bits
    EXPECT_EQ(m_comm.JXU_Read03(kPath, 0, 0, 513, buf), JXU_E_PARAM);
    EXPECT_EQ(m_comm.JXU_Read03(kPath, 4, 0, 1, buf), JXU_E_PARAM);
    EXPECT_EQ(m_comm.JXU_Read04(kPath, 0, 21, buf), JXU_E_PARAM);
    EXPECT_EQ(m_comm.JXU_Write05(kPath, 0, 21, buf), JXU_E_PARAM);
    EXPECT_EQ(m_comm.JXU_WriteVendorRpmb(kPath, 1, 2, nullptr, 16), JXU_E_PARAM);
    EXPECT_TRUE(m_device->Journal().empty());

    // The edges themselves are accepted.
    EXPECT_EQ(m_comm.JXU_SendCommand(kPath, 0, 0, 16, 0x1E), JXU_SUCCESS);
    EXPECT_EQ(m_comm.JXU_Read03(kPath, 3, 0, 512, buf), JXU_SUCCESS);
    EXPECT_EQ(m_comm.JXU_Read04(kPath, 0, 20, buf), JXU_SUCCESS);
    EXPECT_EQ(m_comm.JXU_Write05(kPath, 0, 20, buf), JXU_SUCCESS);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 4u);
    // A Read03 count of 512 appears big-endian as 02 00 in bytes 7–8, while the data phase
    // announces 64 bytes, one eighth of the count.
    EXPECT_EQ(cmds[1].dataLength, 64u);
    EXPECT_EQ(cmds[1].lun, 3);
    EXPECT_EQ(cmds[1].cb[7], 0x02);
    EXPECT_EQ(cmds[1].cb[8], 0x00);
    // 20 records × 528 bytes = 10560, the same in both directions.
    EXPECT_EQ(cmds[2].dataLength, 10560u);
    EXPECT_EQ(cmds[3].data.size(), 10560u);
}

TEST_F(JXUsbCommTest, SendCommandPlacesItsFieldsAndAnOpcodeOutsideTheTable) {
    // Every field is cut to fit. Opcode 0x142 becomes 0x42, which is outside the table, so the
    // flag and block length are 0. LUN 0x102 becomes 02. The address goes big-endian into bytes
    // 2–5 and the length into bytes 7–8. JXU_E_COMMAND is the result SendCommand gives for a
    // failing status byte.
    EXPECT_EQ(m_comm.JXU_SendCommand(kPath, 0x102, 0xA1B2C3D4, 0x10, 0x142), JXU_E_COMMAND);
    const auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    const Bytes& w = cmds[0].wrapper;
    EXPECT_EQ(w[12], 0x00);  // flags
    EXPECT_EQ(w[13], 0x02);  // LUN cut to 8 bits
    EXPECT_EQ(w[14], 0);     // no command-block length outside the table
    EXPECT_EQ(Bytes(w.begin() + 15, w.begin() + 24),
              (Bytes{0x42, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0x00, 0x10}));
    EXPECT_EQ(Le32(w.data() + 8), 0u);
}

TEST_F(JXUsbCommTest, Read21AnnouncesAllBitsAndMovesTheLow16) {
    uint8_t buf[64];
    std::memset(buf, 0xA5, sizeof buf);
    // The wrapper announces all of 0x10010, but bytes 7–8 carry only the low 16 bits (00 10), and
    // only those 16 bytes reach buf; the rest keeps its 0xA5 fill. Write22 likewise sends 16
    // bytes.
    EXPECT_EQ(m_comm.JXU_Read21(kPath, 0x1000, 0x10010, buf), JXU_SUCCESS);
    auto cmd = Commands().at(0);
    EXPECT_EQ(cmd.dataLength, 0x10010u);
    EXPECT_EQ((Bytes{cmd.cb[2], cmd.cb[3], cmd.cb[4], cmd.cb[5], cmd.cb[7], cmd.cb[8]}),
              (Bytes{0, 0, 0x10, 0, 0x00, 0x10}));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(buf[i], uint8_t(0x21 + i));
    }
    EXPECT_TRUE(std::all_of(buf + 16, buf + 64, [](uint8_t b) { return b == 0xA5; }));

    uint8_t data[16] = {};
    EXPECT_EQ(m_comm.JXU_Write22(kPath, 0x20, 0x10010, data), JXU_SUCCESS);
    EXPECT_EQ(Commands().at(1).data.size(), 16u);
}

// Address 0x51234 and length 4. A write with flag 0 puts the address's low 16 bits (12 34) in
// bytes 9–10. A nonzero flag goes in byte 1 and moves the address to bytes 3–4. A read with flag 0
// carries no address. Flag 0x100 is cut to 0 and acts as 0.
TEST_F(JXUsbCommTest, Write23AndRead24PlaceTheAddressByFlag) {
    struct Case {
        bool write;
        unsigned flag;
        Bytes cb1to10;  // command bytes 1..10
    };
    const Case cases[] = {
        {true, 0, {0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x12, 0x34}},
        {true, 1, {1, 0, 0, 0x12, 0x34, 0, 0x00, 0x04, 0, 0}},
        {true, 0x100, {0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x12, 0x34}},  // flag cut to 8 bits: 0
        {false, 0, {0, 0, 0, 0, 0, 0, 0x00, 0x04, 0, 0}},
        {false, 2, {2, 0, 0, 0x12, 0x34, 0, 0x00, 0x04, 0, 0}},
    };
    uint8_t buf[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(cases)));
        m_device->ClearJournal();
        int r = c.write ? m_comm.JXU_Write23(kPath, 0x51234, 4, buf, c.flag)
                        : m_comm.JXU_Read24(kPath, 0x51234, 4, buf, c.flag);
        ASSERT_EQ(r, JXU_SUCCESS);
        auto cmd = Commands().at(0);
        EXPECT_EQ(Bytes(cmd.cb + 1, cmd.cb + 11), c.cb1to10) << c.write << " flag " << c.flag;
    }
}

// ReadAA makes one attempt and needs exactly 8 bytes. A 13-byte status where data was expected, or
// short data, gives JXU_E_DEVICE, and a bad tag gives JXU_E_CSW. There are four commands, with no
// pause and no reset.
TEST_F(JXUsbCommTest, ReadAAIsOneAttemptAndWantsExactlyEightBytes) {
    uint8_t buf[8] = {};
    EXPECT_EQ(m_comm.JXU_ReadAA(kPath, buf), JXU_SUCCESS);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[7], 0xB1);

    m_device->AddFault(Fault::StatusInsteadOfData, 0xAA);  // 13 bytes arrive
    EXPECT_EQ(m_comm.JXU_ReadAA(kPath, buf), JXU_E_DEVICE);
    m_device->AddFault(Fault::BadTag, 0xAA);
    EXPECT_EQ(m_comm.JXU_ReadAA(kPath, buf), JXU_E_CSW);
    m_device->AddFault(Fault::ShortData, 0xAA);
    EXPECT_EQ(m_comm.JXU_ReadAA(kPath, buf), JXU_E_DEVICE);
    EXPECT_EQ(Commands().size(), 4u);
    EXPECT_TRUE(m_clock.Sleeps().empty());
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 0u);
}

// If a status wrapper reporting failure arrives in place of the data, the command ends at once
// with JXU_E_DEVICE. One reporting success counts as a short read, so it is retried, and a repeat
// gives JXU_E_RECEIVE.
TEST_F(JXUsbCommTest, Read04FindsAFailureStatusInItsBuffer) {
    std::vector<uint8_t> buf(2 * 528, 0);
    m_device->AddFault(Fault::StatusInsteadOfData, 0x04);
    m_device->AddFault(Fault::Status1, 0x04);
    EXPECT_EQ(m_comm.JXU_Read04(kPath, 0, 2, buf.data()), JXU_E_DEVICE);
    EXPECT_EQ(Commands().size(), 1u);

    // A status wrapper in the buffer that reports success is just a short read: retried.
    m_device->ClearJournal();
    m_device->AddFault(Fault::StatusInsteadOfData, 0x04, 2);
    EXPECT_EQ(m_comm.JXU_Read04(kPath, 0, 2, buf.data()), JXU_E_RECEIVE);
    EXPECT_EQ(Commands().size(), 2u);
}

// Flash info of 11 to 512 bytes is accepted and its size reported through count, while 10 bytes
// fail. With a null count the 10-byte info still fails. A missing status is retried, and the
// repeated command announces 11 bytes.
TEST_F(JXUsbCommTest, ReadFlashInfoTakesAVariableDataPhase) {
    uint8_t buf[512];
    unsigned count = 0;
    struct Case {
        size_t size;
        int result;
    };
    constexpr Case kCases[] = {
        {11, JXU_SUCCESS}, {100, JXU_SUCCESS}, {512, JXU_SUCCESS}, {10, JXU_E_RECEIVE}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "row " << (&c - &*std::begin(kCases)));
        m_device->SetFlashInfo(Bytes(c.size, 0x3C));
        count = 0;
        EXPECT_EQ(m_comm.JXU_ReadFlashInfo(kPath, buf, &count), c.result) << c.size;
        if (c.result == JXU_SUCCESS) {
            EXPECT_EQ(count, c.size);
        }
    }
    EXPECT_EQ(m_comm.JXU_ReadFlashInfo(kPath, buf, nullptr), JXU_E_RECEIVE);  // still 10
    m_device->SetFlashInfo(Bytes(20, 1));
    m_device->AddFault(Fault::NoStatus, 0x1A);
    EXPECT_EQ(m_comm.JXU_ReadFlashInfo(kPath, buf, &count), JXU_SUCCESS);  // second attempt
    EXPECT_EQ(Commands().back().dataLength, 11u);
}

// Two sectors of 512 bytes, 1024 in all, with the flag 1 carried in byte 1. When the read falls
// short on both attempts, each attempt logs one failure line and one close line, so there are two
// of each, plus the 1023-of-1024 detail.
TEST_F(JXUsbCommTest, SectorsRoundTripAndAFailedSectorReadIsLogged) {
    Bytes sectors(1024);
    for (size_t i = 0; i < sectors.size(); ++i) {
        sectors[i] = static_cast<uint8_t>(i * 13);
    }
    ASSERT_EQ(m_comm.JXU_WriteLBA(kPath, 0x100, 2, sectors.data(), 1), JXU_SUCCESS);
    Bytes back(1024);
    ASSERT_EQ(m_comm.JXU_ReadLBA(kPath, 0x100, 2, back.data(), 1), JXU_SUCCESS);
    EXPECT_EQ(back, sectors);
    EXPECT_EQ(Commands().at(0).cb[1], 1);

    m_device->AddFault(Fault::ShortData, 0x14, 2);
    EXPECT_EQ(m_comm.JXU_ReadLBA(kPath, 0x100, 2, back.data(), 1), JXU_E_RECEIVE);
    auto lines = m_log.Lines();
    auto failed = std::count(lines.begin(), lines.end(), "Error:JXU_ReadLBA-->JXU_Read failed");
    auto closed = std::count(lines.begin(), lines.end(), "Error:JXU_ReadLBA-->JXU_Close return");
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(
        m_log.Contains("Error:JXU_Read-->ReadFile failed,bRet=1,err=0,size=1024,read=1023"));
}

// --- the pipe operations -------------------------------------------------------------

TEST_F(JXUsbCommTest, OpenRefusesBadKindsNullPathsAndOverlongPathsWithoutTouchingTheDevice) {
    // Kinds 3 and -1 and a null path are refused. A 262-character path plus "\PIPE0x" and the
    // terminator exceeds 260 units. Cut to 252, it needs 252 + 7 + 1 = 260, which fits, so the
    // open succeeds once that path is bound.
    EXPECT_EQ(m_comm.JXU_Open(kPath, 3), JXU_INVALID_HANDLE);
    EXPECT_EQ(m_comm.JXU_Open(kPath, -1), JXU_INVALID_HANDLE);
    EXPECT_EQ(m_comm.JXU_Open(nullptr, 0), JXU_INVALID_HANDLE);
    // The pipe name must fit 260 units with "\PIPE0x" and the terminator.
    std::string longPath = "\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#" + std::string(230, 'x');
    EXPECT_EQ(m_comm.JXU_Open(longPath.c_str(), 0), JXU_INVALID_HANDLE);
    EXPECT_TRUE(m_device->Journal().empty());
    longPath.resize(252);
    m_comm.Bind(UsbDevice{longPath, kDevice.id});
    JXU_HANDLE h = m_comm.JXU_Open(longPath.c_str(), 1);
    EXPECT_NE(h, JXU_INVALID_HANDLE);
    m_comm.JXU_Close(h);
    EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
}

TEST_F(JXUsbCommTest, NullLogWriterSilencesTheTransport) {
    // Without a log writer nothing is logged, even though the fault on both attempts drives an
    // open, a read, a reset and a retry.
    CJXUsbComm quiet(nullptr, m_backend, m_clock);
    quiet.Bind(kDevice);
    m_device->AddFault(Fault::BadTag, 0x00, 2);  // open, read, reset and retry all quiet
    EXPECT_EQ(quiet.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_CSW);
    EXPECT_EQ(Count(JournalEntry::Kind::Reset), 1u);
    EXPECT_TRUE(m_log.Lines().empty());
}

// --- the cause beside the result ------------------------------------------------------

struct CauseCase {
    // One row: the fault with its opcode and repeat count, then the result code, error number and
    // cause text expected.
    const char* name;
    Fault fault;
    int opcode;
    int times;
    int code;
    int err;
    const char* cause;
};

const CauseCase kCauseCases[] = {
    {"device gone after the command", Fault::Vanish, 0x00, 1, JXU_E_OPEN_IN, ENODEV, "device gone"},
    {"status stalled on both attempts", Fault::StallStatus, 0x00, 2, JXU_E_RECEIVE, EPIPE,
     "stalled"},
    {"status cut short", Fault::ShortStatus, 0x00, 2, JXU_E_RECEIVE, 0, "short transfer"},
    {"device refuses", Fault::Status1, 0x00, 1, JXU_E_NOT_READY, 0, "device refused"},
    {"write pipe will not open", Fault::FailOpenWrite, sim::kAnyOpcode, 1, JXU_E_OPEN_OUT, EIO,
     "I/O error (errno 5)"},
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

class CauseTest : public JXUsbCommTest, public ::testing::WithParamInterface<CauseCase> {};

// LastResult records the code together with the error number behind it, and CauseText turns the
// pair into the text shown.
TEST_P(CauseTest, TravelsWithTheResultCode) {
    const CauseCase& c = GetParam();
    m_device->AddFault(c.fault, c.opcode, c.times);
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), c.code);
    TransferResult last = m_comm.LastResult();
    EXPECT_EQ(last.code, c.code);
    EXPECT_EQ(last.err, c.err);
    EXPECT_EQ(CauseText(last), c.cause);
}

INSTANTIATE_TEST_SUITE_P(Faults, CauseTest, ::testing::ValuesIn(kCauseCases), test::NameOfCase());

// Each command replaces the previous cause. A rejected parameter carries err 0. A fresh device
// under the same name, whose reset fails, reports JXU_E_RECEIVE with the reset's EIO. A success
// resets everything to zero and an empty text.
TEST_F(JXUsbCommTest, EachCommandLeavesItsOwnCause) {
    m_device->AddFault(Fault::Vanish, 0x00);
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_OPEN_IN);
    // Refused before anything is sent: the earlier cause does not stick to it.
    EXPECT_EQ(m_comm.JXU_SendCommand(kPath, 0, 0, 17, 0x1E), JXU_E_PARAM);
    EXPECT_EQ(m_comm.LastResult().err, 0);
    EXPECT_EQ(CauseText(m_comm.LastResult()), "bad parameter");
    // A device found gone while the pipes are reset between attempts.
    m_backend.Detach("1-3.2");
    auto fresh = std::make_shared<sim::LoaderDevice>(m_clock);
    m_backend.Attach("1-3.2", fresh);
    fresh->AddFault(Fault::NoStatus, 0x00, 1);
    fresh->AddFault(Fault::FailReset);
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_E_RECEIVE);
    EXPECT_EQ(m_comm.LastResult().err, EIO) << "the failed reset's error";
    // And a success clears it.
    EXPECT_EQ(m_comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    EXPECT_EQ(m_comm.LastResult().code, JXU_SUCCESS);
    EXPECT_EQ(m_comm.LastResult().err, 0);
    EXPECT_EQ(CauseText(m_comm.LastResult()), "");
}

// Passes everything to the simulated pipes and notes the devices opened and released and
// the time-out asked of each handle.
class Recorder final : public UsbBackend {
public:
    // Wraps another backend, passing each call through while recording it.
    explicit Recorder(UsbBackend& inner) : m_inner(inner) {}
    int Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) override {
        m_opened.push_back(device);
        return m_inner.Open(device, kind, handle);
    }
    void Release(const UsbDevice& device) override {
        m_released.push_back(device);
        m_inner.Release(device);
    }
    int Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) override {
        // Logs the time-out set on this handle, or 0 when none has been set, before passing the
        // write on.
        m_transfers.push_back(m_timeouts.count(handle) ? m_timeouts[handle] : 0);
        return m_inner.Write(handle, data, n, written);
    }
    int Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) override {
        m_transfers.push_back(m_timeouts.count(handle) ? m_timeouts[handle] : 0);
        return m_inner.Read(handle, buffer, n, got);
    }
    int ResetPipes(UsbHandle handle, uint8_t code) override {
        return m_inner.ResetPipes(handle, code);
    }
    void Close(UsbHandle handle) override {
        // Drops the handle's time-out on close, so a later handle with the same value does not
        // inherit it.
        m_timeouts.erase(handle);
        m_inner.Close(handle);
    }
    void SetTransferTimeout(UsbHandle handle, uint32_t ms) override { m_timeouts[handle] = ms; }
    // The bound each transfer ran under, in order (0: none set).
    std::vector<uint32_t> m_transfers;
    std::vector<UsbDevice> m_opened, m_released;

private:
    UsbBackend& m_inner;
    std::map<UsbHandle, uint32_t> m_timeouts;
};

// The readiness test's two transfers, the wrapper out and the status in, both use kReadyTimeoutMs.
// The vendor write's three transfers (wrapper, data, status) all use kCommandTimeoutMs.
TEST_F(JXUsbCommTest, ReadinessTestIsBoundedShortlyAndWritesKeepTheLongBound) {
    // A device that never answers its readiness test fails within 10 s (two attempts and
    // the pause); a vendor write keeps the time a slow loader needs.
    static_assert(2 * CJXUsbComm::kReadyTimeoutMs + CJXUsbComm::kRetryPauseMs < 10000);
    static_assert(CJXUsbComm::kCommandTimeoutMs >= 20000);
    Recorder recorder(m_backend);
    CJXUsbComm comm(nullptr, recorder, m_clock);
    comm.Bind(kDevice);
    ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    EXPECT_EQ(recorder.m_transfers,
              (std::vector<uint32_t>{CJXUsbComm::kReadyTimeoutMs, CJXUsbComm::kReadyTimeoutMs}));
    recorder.m_transfers.clear();
    uint8_t item[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(comm.JXU_WriteVendorRpmb(kPath, 2, 2, item, 9), JXU_SUCCESS);
    EXPECT_EQ(recorder.m_transfers, (std::vector<uint32_t>(3, CJXUsbComm::kCommandTimeoutMs)));
}

// The backend opens what the command object was given, and only that: the identity bound
// under a path reaches every open (pipes and the reset's device) and the release unchanged,
// and a path never bound fails as a missing device without reaching the backend.
TEST_F(JXUsbCommTest, OpensReachTheBackendWithTheBoundIdentityAndUnknownPathsFail) {
    // The device is opened 2 attempts × 2 pipes + 1 reset = 5 times, each time with the full
    // kDevice identity, because the later Bind replaced the empty one. It is released once, when
    // comm goes out of scope. The unbound path fails with ENOENT and adds no open.
    Recorder recorder(m_backend);
    {
        CJXUsbComm comm(&m_log, recorder, m_clock);
        comm.Bind(UsbDevice{kPath, {}});  // replaced by the later Bind of the same path
        comm.Bind(kDevice);
        m_device->AddFault(Fault::NoStatus, 0x00);  // the retry resets through the device
        ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
        ASSERT_EQ(Count(JournalEntry::Kind::Reset), 1u);

        const std::string other = "\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{other}";
        EXPECT_EQ(comm.JXU_TestDeviceReady(other.c_str(), nullptr, nullptr, 0), JXU_E_OPEN_OUT);
        EXPECT_EQ(comm.LastResult().err, ENOENT);
        EXPECT_TRUE(m_log.Contains("Error:JXU_Open-->CreateFile failed,err=2,path=" + other));
    }
    // Write and read pipes of two attempts, and the device for the reset between them.
    ASSERT_EQ(recorder.m_opened.size(), 5u);
    for (const UsbDevice& opened : recorder.m_opened) {
        EXPECT_EQ(opened, kDevice);
    }
    EXPECT_EQ(recorder.m_released, std::vector<UsbDevice>{kDevice});
    EXPECT_EQ(m_backend.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace prov
