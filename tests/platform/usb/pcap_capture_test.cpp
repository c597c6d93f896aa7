// Wire capture: a command exchange recorded through the decorator is read back by the
// packet analyser's command-line tool, which must see the usbmon records and the exact
// bytes of the wrappers and data.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/usb/pcap_capture.h"
#include "platform/usb/sim_usb_backend.h"
#include "protocol/jx_comm.h"
#include "sim/loader_device.h"
#include "support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

constexpr const char* kPath = "\\\\?\\USB#VID_3A17&PID_5A21#2-1.4#{guid}";
// Device number unknown: the capture numbers the arrivals itself.
const UsbDevice kDevice{kPath, {2, "1.4", 0, 0x3A17, 0x5A21}};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::vector<std::vector<std::string>> RunTshark(const std::string& file,
                                                const std::string& fields) {
    std::string cmd =
        "tshark -r '" + file + "' -T fields -E separator=/t " + fields + " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return rows;
    }
    char line[8192];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        std::vector<std::string> cols;
        std::stringstream ss(l);
        std::string col;
        while (std::getline(ss, col, '\t')) {
            cols.push_back(col);
        }
        rows.push_back(cols);
    }
    pclose(p);
    return rows;
}

class PcapCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { m_sim.Attach("2-1.4", m_device); }
    test::TempDir m_dir;
    FakeClock m_clock;
    std::shared_ptr<sim::LoaderDevice> m_device = std::make_shared<sim::LoaderDevice>(m_clock);
    SimUsbBackend m_sim;
};

TEST_F(PcapCaptureTest, FileStartsWithAUsbmonPcapHeader) {
    {
        PcapCaptureBackend capture(m_sim, m_dir.Path());
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(kDevice);
        ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
        EXPECT_EQ(capture.FileFor(kDevice), m_dir.File("2-1.4.pcap"));
    }
    std::ifstream f(m_dir.File("2-1.4.pcap"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24, 0xa1b2c3d4u);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 220);
    // Four transfers (wrapper out, status in), each a submit and a completion record:
    // 16-byte record header + 64-byte usbmon header, plus 31 and 13 bytes of payload.
    const size_t run = 4 * (16 + 64) + 31 + 13;
    EXPECT_EQ(bytes.size(), 24u + run);

    // A later run appends to the device's capture instead of replacing it.
    {
        PcapCaptureBackend capture(m_sim, m_dir.Path());
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(kDevice);
        ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    }
    EXPECT_EQ(std::filesystem::file_size(m_dir.File("2-1.4.pcap")), 24u + 2 * run);
}

TEST_F(PcapCaptureTest, AFileThatIsNotACaptureIsLeftAloneAndTransfersStillWork) {
    const std::string junk = m_dir.Write("2-1.4.pcap", "notes of an engineer\n");
    PcapCaptureBackend capture(m_sim, m_dir.Path());
    CJXUsbComm comm(nullptr, capture, m_clock);
    comm.Bind(kDevice);
    EXPECT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    std::ifstream f(junk);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, "notes of an engineer\n");
}

// Operators share the capture directory: a new capture is group-writable whatever the
// umask, and a second name of another file is not written into.
TEST_F(PcapCaptureTest, NewCaptureIsGroupWritableAndAHardLinkIsLeftAlone) {
    {
        const mode_t old = ::umask(077);
        PcapCaptureBackend capture(m_sim, m_dir.Path());
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(kDevice);
        const int result = comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0);
        ::umask(old);
        ASSERT_EQ(result, JXU_SUCCESS);
    }
    struct stat st {};
    ASSERT_EQ(::stat(m_dir.File("2-1.4.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);

    const std::string victim = m_dir.Write("victim", "");
    ASSERT_EQ(::unlink(m_dir.File("2-1.4.pcap").c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), m_dir.File("2-1.4.pcap").c_str()), 0);
    PcapCaptureBackend capture(m_sim, m_dir.Path());
    CJXUsbComm comm(nullptr, capture, m_clock);
    comm.Bind(kDevice);
    EXPECT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
}

TEST_F(PcapCaptureTest, AnalyserReadsBackEveryTransferAndTheReset) {
    if (access("/usr/bin/tshark", X_OK) != 0) {
        GTEST_SKIP() << "tshark not installed";
    }
    const uint8_t item[9] = {3, 0, 0, 0, 1, 0, 0, 0, 1};
    m_device->AddFault(sim::Fault::BadTag, 0x26);  // forces a pipe reset and a second attempt
    {
        PcapCaptureBackend capture(m_sim, m_dir.Path());
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(kDevice);
        ASSERT_EQ(comm.JXU_WriteVendorRpmb(kPath, 2, 2, item, sizeof item), JXU_SUCCESS);
    }
    const std::string file = m_dir.File("2-1.4.pcap");
    // Bytes as captured (the mass-storage dissector would otherwise consume them).
    auto rows = RunTshark(
        file,
        "--disable-protocol usbms -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address "
        "-e usb.bus_id -e usb.capdata");
    // Per attempt: wrapper, data, status (submit + completion each) = 6 records; the reset
    // between the attempts is two control requests = 4 records.
    ASSERT_EQ(rows.size(), 16u);
    auto wrapper = m_device->Commands().at(0).wrapper;
    for (size_t i : {0u, 10u}) {
        ASSERT_GE(rows[i].size(), 5u);
        EXPECT_EQ(rows[i][1], "0x03") << "bulk";
        EXPECT_EQ(rows[i][2], "0x01");
        EXPECT_EQ(rows[i][3], "2");
        EXPECT_EQ(rows[i][4], Hex(wrapper));
        EXPECT_EQ(rows[i + 2][4], Hex({item, item + sizeof item}));
        EXPECT_EQ(rows[i + 5][2], "0x81");
        EXPECT_EQ(rows[i + 5][4].substr(0, 8), "55534253");  // status wrapper came in
    }
    for (size_t i = 6; i < 10; ++i) {
        EXPECT_EQ(rows[i][1], "0x02") << "control at " << i;
    }

    // The analyser recognises the framing: wrapper fields decoded from the first record.
    auto decoded = RunTshark(file, "-e usbms.dCBWDataTransferLength -e usbms.dCBWTag");
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(decoded[0].size(), 2u);
    EXPECT_EQ(decoded[0][0], "9");
    char tag[16];
    std::snprintf(tag, sizeof tag, "0x%08x", m_device->Commands().at(0).tag);
    EXPECT_EQ(decoded[0][1], tag);
}

// A pipe layer whose device has its bulk pipes on endpoints 2 and 3.
class OtherEndpoints final : public UsbBackend {
public:
    explicit OtherEndpoints(UsbBackend& inner) : m_inner(inner) {}
    int Open(const UsbDevice& p, UsbPipeKind k, UsbHandle& h) override {
        int err = m_inner.Open(p, k, h);
        if (err == 0) {
            m_kinds[h] = k;
        }
        return err;
    }
    int Write(UsbHandle h, const uint8_t* d, size_t n, size_t& w) override {
        return m_inner.Write(h, d, n, w);
    }
    int Read(UsbHandle h, uint8_t* b, size_t n, size_t& g) override {
        return m_inner.Read(h, b, n, g);
    }
    int ResetPipes(UsbHandle h, uint8_t c) override { return m_inner.ResetPipes(h, c); }
    void Close(UsbHandle h) override { m_inner.Close(h); }
    void Release(const UsbDevice& p) override { m_inner.Release(p); }
    uint8_t EndpointAddress(UsbHandle h) override {
        auto it = m_kinds.find(h);
        if (it == m_kinds.end() || it->second == UsbPipeKind::Device) {
            return 0;
        }
        return it->second == UsbPipeKind::Read ? 0x83 : 0x02;
    }

private:
    UsbBackend& m_inner;
    std::map<UsbHandle, UsbPipeKind> m_kinds;
};

// The usbmon header of every record in a capture file.
std::vector<std::vector<uint8_t>> UsbmonHeaders(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<std::vector<uint8_t>> headers;
    for (size_t at = 24; at + 16 + 64 <= bytes.size();) {
        uint32_t capLen = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 |
                          uint32_t(bytes[at + 11]) << 24;
        headers.emplace_back(bytes.begin() + at + 16, bytes.begin() + at + 16 + 64);
        at += 16 + capLen;
    }
    return headers;
}

TEST_F(PcapCaptureTest, EachArrivalHasItsOwnAddressAndResetsNameTheDevicesEndpoints) {
    OtherEndpoints inner(m_sim);
    PcapCaptureBackend capture(inner, m_dir.Path());
    m_device->AddFault(sim::Fault::BadTag, 0x00);  // one pipe reset in the first job
    for (int job = 0; job < 2; ++job) {
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(kDevice);
        ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    }
    auto headers = UsbmonHeaders(m_dir.File("2-1.4.pcap"));
    // Job 1: wrapper, status, reset (two control requests), wrapper, status; job 2: wrapper,
    // status. Submit and completion each.
    ASSERT_EQ(headers.size(), 16u);
    std::vector<uint8_t> resetEndpoints;
    for (size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i][11], i < 12 ? headers[0][11] : headers[12][11]) << "device address";
        if (headers[i][9] == 2 && headers[i][8] == 'S') {
            resetEndpoints.push_back(headers[i][40 + 4]);  // wIndex of CLEAR_FEATURE
        } else if (headers[i][9] == 3) {
            EXPECT_TRUE(headers[i][10] == 0x02 || headers[i][10] == 0x83);
        }
    }
    EXPECT_NE(headers[0][11], headers[12][11]);
    EXPECT_EQ(resetEndpoints, (std::vector<uint8_t>{0x02, 0x83}));
}

// The bus's device number, when discovery knew it, is the address analysers show: a capture
// lines up with the kernel's own view of the bus.
TEST_F(PcapCaptureTest, AKnownDeviceNumberIsTheArrivalsAddress) {
    PcapCaptureBackend capture(m_sim, m_dir.Path());
    for (uint32_t number : {9u, 12u}) {
        UsbDevice device = kDevice;
        device.id.deviceNumber = number;
        CJXUsbComm comm(nullptr, capture, m_clock);
        comm.Bind(device);
        ASSERT_EQ(comm.JXU_TestDeviceReady(kPath, nullptr, nullptr, 0), JXU_SUCCESS);
    }
    auto headers = UsbmonHeaders(m_dir.File("2-1.4.pcap"));
    ASSERT_EQ(headers.size(), 8u);  // per arrival: wrapper and status, submit and completion
    for (size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i][11], i < 4 ? 9 : 12) << "device address";
        EXPECT_EQ(headers[i][12] | headers[i][13] << 8, 2) << "bus";
    }
}

TEST_F(PcapCaptureTest, APortChainCannotLeadTheFileOutOfItsDirectory) {
    PcapCaptureBackend capture(m_sim, m_dir.Path());
    const UsbDevice device{"\\\\?\\USB#VID_1&PID_2#x#{g}", {1, "../../etc/x"}};
    EXPECT_EQ(capture.FileFor(device), m_dir.File("1-.._.._etc_x.pcap"));  // no separator
}

}  // namespace
}  // namespace prov
