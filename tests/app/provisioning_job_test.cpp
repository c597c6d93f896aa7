// The provisioning job on its own: no dialog, no thread, no window. A simulated loader
// answers; the job's one result must say what happened and why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/provisioning_job.h"
#include "keydb/sha256.h"
#include "platform/usb/sim_usb_backend.h"
#include "sim/loader_device.h"
#include "support/fake_clock.h"
#include "support/log.h"
#include "tests/support/case_name.h"

namespace prov::test {
namespace {

// Device path handed to the job inside kDevice; the simulated loader itself is attached under
// kSysfsName.
constexpr const char* kPath =
    "\\\\?\\USB#VID_3A17&PID_5A21#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Name under which each test attaches its simulated peer to the backend; Claimed() is checked
// against the same name after a run.
constexpr const char* kSysfsName = "1-1";
// The identity fields here come back in the journal record: vendor 0x3A17, product 0x5A21 and
// device number 4 are what EveryStepDoneIsOneSuccess expects.
const UsbDevice kDevice{kPath, {1, "1", 4, 0x3A17, 0x5A21}};

// A loader that is pulled just before its `leaveAt`-th command (1-based) reaches it: that
// command's wrapper and every bus action after it fail as on a device that is gone.
class LeavingDevice final : public SimUsbPeer {
public:
    // leaveAt counts from 1; a value above the number of commands the job sends leaves the device
    // in place for the whole run.
    LeavingDevice(std::shared_ptr<sim::LoaderDevice> device, int leaveAt)
        : m_device(std::move(device)), m_leaveAt(leaveAt) {}

    // Once gone, opening any pipe fails with ENODEV, which the tests expect the job to report as
    // "device gone".
    int HostOpen(UsbPipeKind kind) override { return m_gone ? ENODEV : m_device->HostOpen(kind); }
    int HostWrite(const uint8_t* data, size_t n, size_t& accepted) override {
        // Cleared first so that a write refused as gone reports zero bytes taken.
        accepted = 0;
        // Only a write of exactly JXU_CBW_SIZE bytes starting with "USBC" counts as a command, so
        // data-phase writes never advance m_commands; the leading !m_gone stops the counting once
        // the device has left.
        if (!m_gone && n == JXU_CBW_SIZE && std::memcmp(data, "USBC", 4) == 0 &&
            ++m_commands == m_leaveAt) {
            // Set before the write below, so the leaveAt-th command itself already fails.
            m_gone = true;
        }
        return m_gone ? ENODEV : m_device->HostWrite(data, n, accepted);
    }
    int HostRead(uint8_t* buffer, size_t n, size_t& got) override {
        // Zeroed for the same reason as accepted in HostWrite.
        got = 0;
        return m_gone ? ENODEV : m_device->HostRead(buffer, n, got);
    }
    // A reset also fails once gone, which is how the restart test sees a failed reset result.
    int HostReset(uint8_t code) override { return m_gone ? ENODEV : m_device->HostReset(code); }

private:
    // Shared with the fixture's m_device, so faults added to that loader still act behind this
    // wrapper.
    std::shared_ptr<sim::LoaderDevice> m_device;
    int m_leaveAt;
    // Command wrappers seen while the device was present.
    int m_commands = 0;
    bool m_gone = false;
};

// Read-only contents of size bytes, all equal to fill; FullRequest uses 1052 for the first item
// and 256 for the second, the sizes the attribute loader accepts per item.
AttrContents Contents(size_t size, char fill) {
    return std::make_shared<const std::vector<unsigned char>>(size, fill);
}

class ProvisioningJobTest : public ::testing::Test {
protected:
    // m_clock is declared before m_device, so the clock exists when the loader is built from it.
    ProvisioningJobTest() : m_device(std::make_shared<sim::LoaderDevice>(m_clock)) {}

    // Every step on: readiness, item 1, item 2, lock, each read back, restart.
    JobRequest FullRequest() {
        JobRequest request;
        request.device = kDevice;
        request.location = "1-1-1";
        request.verifyAfterWrite = true;
        request.setLock = true;
        request.resetAfterWrite = true;
        // Item contents are produced on demand by these callbacks; a test sets one to nullptr to
        // leave that item out.
        request.permAttr = [] { return Contents(1052, 'P'); };
        request.permAttrCer = [] { return Contents(256, 'C'); };
        // Each status key the job reports is appended in order, so a test can compare the whole
        // sequence.
        request.onStatus = [this](const char* key) { m_statuses.push_back(key); };
        return request;
    }

    JobResult Run(const JobRequest& request) {
        // A fresh job for each run and no log; ItemOnTheWireTest builds its own job so it can pass
        // one.
        ProvisioningJob job(m_usb, m_clock, nullptr);
        journal::JobRecord record;
        // The record enters with row 1; the job fills in the rest and returns it inside the
        // result.
        record.row = 1;
        return job.Run(request, record);
    }

    FakeClock m_clock;
    SimUsbBackend m_usb;
    std::shared_ptr<sim::LoaderDevice> m_device;
    std::vector<std::string> m_statuses;
};

TEST_F(ProvisioningJobTest, EveryStepDoneIsOneSuccess) {
    m_usb.Attach(kSysfsName, m_device);
    JobResult result = Run(FullRequest());
    EXPECT_EQ(result.Outcome(), JobOutcome::Success);
    EXPECT_EQ(result.record.statusKey, "IDS_WRITE_KEY_OK");
    EXPECT_EQ(result.record.location, "1-1-1");
    // The journal names the device by the identity the job opened.
    EXPECT_EQ(result.record.vendorId, 0x3A17);
    EXPECT_EQ(result.record.productId, 0x5A21);
    EXPECT_EQ(result.record.devnum, 4);
    // Three item records: the two attribute items and the lock flag.
    ASSERT_EQ(result.record.items.size(), 3u);
    for (const journal::ItemRecord& item : result.record.items) {
        SCOPED_TRACE(item.id);
        EXPECT_TRUE(item.confirmed);
        EXPECT_EQ(item.verify, 0);
        EXPECT_EQ(item.cause, "");
    }
    EXPECT_EQ(result.record.resetResult, JXU_SUCCESS);
    EXPECT_EQ(result.FailureCause(), "");
    // Four statuses, one per write step; read-backs and the restart report none.
    EXPECT_EQ(m_statuses,
              (std::vector<std::string>{"IDS_TESTING_DEVICE", "IDS_WRITING_PERM_ATTR",
                                        "IDS_WRITING_RSA_PERM_ATTR", "IDS_WRITING_LOCK"}));
    EXPECT_FALSE(m_usb.Claimed(kSysfsName)) << "the job lets go of its device";
}

struct LeaveCase {
    const char* name;
    int leaveAt;            // the command the device is pulled before
    const char* statusKey;  // the row's last status
    size_t items;           // item records kept
    bool readBack;          // the last item's read-back failed, not its write
};

void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.name;
}

// leaveAt follows the command order of FullRequest: 1 readiness test, 2 and 3 item 1 and its
// read-back, 4 and 5 item 2, 6 and 7 the lock flag. A device leaving before an item's write still
// leaves that item's record, so "before item 1" keeps 1.
const LeaveCase kLeaveCases[] = {
    {"before the readiness test", 1, "IDS_TEST_DEVICE_ERROR", 0, false},
    {"before item 1", 2, "IDS_WRITE_PERM_ATTR_ERROR", 1, false},
    {"before item 1 is read back", 3, "IDS_WRITE_PERM_ATTR_ERROR", 1, true},
    {"before item 2", 4, "IDS_WRITE_RSA_PERM_ATTR_ERROR", 2, false},
    {"before item 2 is read back", 5, "IDS_WRITE_RSA_PERM_ATTR_ERROR", 2, true},
    {"before the lock flag", 6, "IDS_WRITE_LOCK_ERROR", 3, false},
    {"before the lock flag is read back", 7, "IDS_WRITE_LOCK_ERROR", 3, true},
};

class DeviceLeavesTest : public ProvisioningJobTest,
                         public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(DeviceLeavesTest, ResultNamesTheCause) {
    const LeaveCase& c = GetParam();
    m_usb.Attach(kSysfsName, std::make_shared<LeavingDevice>(m_device, c.leaveAt));
    JobResult result = Run(FullRequest());
    EXPECT_EQ(result.Outcome(), JobOutcome::Failure);
    // A failed job counts no item as unconfirmed, not even the one in flight.
    EXPECT_EQ(result.UnconfirmedCount(), 0);
    EXPECT_EQ(result.record.statusKey, c.statusKey);
    EXPECT_EQ(result.FailureCause(), "device gone");
    EXPECT_EQ(result.failure.err, ENODEV);
    EXPECT_EQ(result.record.resultCode, result.failure.code);
    EXPECT_NE(result.failure.code, JXU_SUCCESS);
    ASSERT_EQ(result.record.items.size(), c.items);
    if (c.items > 0) {
        const journal::ItemRecord& last = result.record.items.back();
        EXPECT_EQ(last.cause, "device gone");
        // When only the read-back failed, the write result is JXU_SUCCESS and verify carries the
        // failure code; when the write failed, neither holds.
        EXPECT_EQ(last.result == JXU_SUCCESS, c.readBack);
        EXPECT_EQ(last.verify == result.failure.code, c.readBack);
    }
    EXPECT_FALSE(result.record.resetSent) << "a failed job sends no restart";
}

INSTANTIATE_TEST_SUITE_P(Steps, DeviceLeavesTest, ::testing::ValuesIn(kLeaveCases), NameOfCase());

TEST_F(ProvisioningJobTest, DeviceLeavingBeforeTheRestartStillSucceedsAndSaysWhy) {
    // With 8, all seven commands of the full request reach the device and it is pulled at the
    // restart, so the job succeeds while the restart carries its own cause.
    m_usb.Attach(kSysfsName, std::make_shared<LeavingDevice>(m_device, 8));
    JobResult result = Run(FullRequest());
    EXPECT_EQ(result.Outcome(), JobOutcome::Success);
    EXPECT_TRUE(result.record.resetSent);
    EXPECT_NE(result.record.resetResult, JXU_SUCCESS);
    EXPECT_EQ(CauseText(result.restart), "device gone");
}

TEST_F(ProvisioningJobTest, ItemTheDeviceNeverConfirmedCountsOnlyInAJobThatSucceeds) {
    // The loader takes the lock flag and goes away before its status: written, unconfirmed.
    m_usb.Attach(kSysfsName, m_device);
    // Null contents drop both attribute items and verify and restart are off, so the lock write is
    // the job's only item and last step; an unconfirmed item there still leaves a success.
    m_device->AddFault(sim::Fault::Vanish, 0x26, 1);
    JobRequest request = FullRequest();
    request.verifyAfterWrite = false;
    request.resetAfterWrite = false;
    request.permAttr = nullptr;
    request.permAttrCer = nullptr;
    JobResult result = Run(request);
    EXPECT_EQ(result.Outcome(), JobOutcome::SuccessUnconfirmed);
    EXPECT_EQ(result.UnconfirmedCount(), 1);
    EXPECT_EQ(result.record.statusKey, "IDS_LOCK_UNCONFIRMED");
    ASSERT_EQ(result.record.items.size(), 1u);
    EXPECT_FALSE(result.record.items[0].confirmed);
    EXPECT_EQ(result.record.items[0].cause, "device gone");

    // Item 1 taken without its status (the read pipe never opens), then the device goes
    // before item 2: a failure, and nothing of it counts as unconfirmed.
    SimUsbBackend usb;
    // A separate backend and loader keep the first run's state out of the second; the loader
    // shares the fixture's clock.
    auto device = std::make_shared<sim::LoaderDevice>(m_clock);
    device->AddFault(sim::Fault::FailOpenRead, 0x26, 1);
    // With verify off, command 1 is the readiness test, 2 item 1 and 3 item 2, so the device is
    // gone when item 2 is sent.
    usb.Attach(kSysfsName, std::make_shared<LeavingDevice>(device, 3));
    request = FullRequest();
    request.verifyAfterWrite = false;
    ProvisioningJob job(usb, m_clock, nullptr);
    // A default record, without the row Run() would set.
    JobResult failed = job.Run(request, journal::JobRecord{});
    EXPECT_EQ(failed.Outcome(), JobOutcome::Failure);
    ASSERT_EQ(failed.record.items.size(), 2u);
    // Item 1 carries the open-read error as its result, not a failed write.
    EXPECT_EQ(failed.record.items[0].result, JXU_E_OPEN_IN);
    EXPECT_FALSE(failed.record.items[0].confirmed);
    EXPECT_EQ(failed.UnconfirmedCount(), 0);
    EXPECT_EQ(failed.record.statusKey, "IDS_WRITE_RSA_PERM_ATTR_ERROR");
    EXPECT_EQ(failed.FailureCause(), "device gone");
}

// Records every log line the job writes.
class LineLog final : public cmLog {
public:
    // The base is given the test temp directory; lines never reach it because WriteLine is
    // overridden.
    LineLog() : cmLog(::testing::TempDir(), m_ok) {}
    // Keeps each line in memory and reports one line written.
    int WriteLine(const std::string& text) override {
        lines.push_back(text);
        return 1;
    }
    // Each line ends with a newline, so find() can search the whole log at once.
    std::string Joined() const {
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    }
    std::vector<std::string> lines;

private:
    int m_ok = 0;
};

struct WireCase {
    const char* name;
    // How the device treats the item's command (both attempts); none when `leaveAt` is set.
    std::vector<sim::Fault> faults;
    int leaveAt;     // the device is pulled before this command (0: it stays)
    bool succeeded;  // the job's outcome
    bool confirmed;
    int sent;  // bytes of the item on the wire; 0: "not sent"
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

// The item of these cases: permanent_attributes_cer, 256 bytes of payload, 264 on the wire.
constexpr int kCerWireLength = 256 + VendorItem::kHeaderSize;

// "device gone" uses leaveAt 2 because only the certificate item follows the readiness test. Two
// short-write faults cover both attempts, so nothing or half of the 264 bytes (132) is recorded as
// sent; FailOpenRead needs one, as the data left on the first attempt.
const WireCase kWireCases[] = {
    {"device gone before the command", {}, 2, false, false, 0},
    {"command refused",
     {sim::Fault::ShortCommandWrite, sim::Fault::ShortCommandWrite},
     0,
     false,
     false,
     0},
    {"data phase failed midway",
     {sim::Fault::ShortDataWrite, sim::Fault::ShortDataWrite},
     0,
     false,
     false,
     kCerWireLength / 2},
    {"data sent but not confirmed", {sim::Fault::FailOpenRead}, 0, true, false, kCerWireLength},
    {"confirmed", {}, 0, true, true, kCerWireLength},
};

class ItemOnTheWireTest : public ProvisioningJobTest,
                          public ::testing::WithParamInterface<WireCase> {};

TEST_P(ItemOnTheWireTest, RecordSaysWhatWasSent) {
    const WireCase& c = GetParam();
    // Each fault is queued once on the fixture's loader before it is attached, so it also acts
    // behind a LeavingDevice.
    for (sim::Fault fault : c.faults) {
        m_device->AddFault(fault, 0x26, 1);
    }
    if (c.leaveAt > 0) {
        m_usb.Attach(kSysfsName, std::make_shared<LeavingDevice>(m_device, c.leaveAt));
    } else {
        m_usb.Attach(kSysfsName, m_device);
    }
    JobRequest request = FullRequest();
    request.verifyAfterWrite = false;
    request.setLock = false;
    request.resetAfterWrite = false;
    // With the first item, lock, verify and restart off, the certificate item is the only item
    // record.
    request.permAttr = nullptr;
    LineLog log;
    ProvisioningJob job(m_usb, m_clock, &log);
    JobResult result = job.Run(request, journal::JobRecord{});

    EXPECT_EQ(result.Succeeded(), c.succeeded);
    ASSERT_EQ(result.record.items.size(), 1u);
    const journal::ItemRecord& item = result.record.items[0];
    EXPECT_EQ(item.confirmed, c.confirmed);
    EXPECT_EQ(item.sent, c.sent > 0);
    EXPECT_EQ(item.length, c.sent);
    std::string digest;
    if (c.sent > 0) {
        // The digest of exactly the bytes that went out.
        std::vector<uint8_t> wire(VendorItem::kBufferSize);
        std::vector<uint8_t> payload(256, 'C');
        VendorItem built{kVendorItemPermAttrCer, 256, payload.data()};
        ASSERT_EQ(built.Build(wire.data(), VendorItem::kBufferSize), kCerWireLength);
        Sha256Digest sha = Sha256::Digest(wire.data(), static_cast<size_t>(c.sent));
        digest = journal::HexOf(sha.data(), sha.size());
    }
    EXPECT_EQ(item.sha256, digest);

    // The journal's form: "not sent" carries neither a length nor a digest.
    const std::string json = result.record.ItemsJson();
    EXPECT_EQ(json.find("\"sent\":false") != std::string::npos, c.sent == 0) << json;
    EXPECT_EQ(json.find("\"sha256\"") != std::string::npos, c.sent > 0) << json;
    std::vector<journal::ItemRecord> back;
    ASSERT_TRUE(journal::JobRecord::ParseItemsJson(json, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].sent, item.sent);
    EXPECT_EQ(back[0].length, item.length);
    EXPECT_EQ(back[0].sha256, item.sha256);

    // A failed write's log line says what went out.
    if (!c.succeeded) {
        // ",sent=132" for the midway case, ",not sent" when nothing went out.
        const std::string expected =
            c.sent > 0 ? ",sent=" + std::to_string(c.sent) : std::string(",not sent");
        EXPECT_NE(log.Joined().find("JXU_WriteVendorRpmb failed"), std::string::npos)
            << log.Joined();
        EXPECT_NE(log.Joined().find(expected), std::string::npos) << log.Joined();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemOnTheWireTest, ::testing::ValuesIn(kWireCases), NameOfCase());

TEST_F(ProvisioningJobTest, CheckedItemWithoutContentsFailsBeforeAnythingIsWritten) {
    m_usb.Attach(kSysfsName, m_device);
    JobRequest request = FullRequest();
    // Checked but with empty contents: the job must fail on item 1 before any write, leaving the
    // loader with zero items and the record with none.
    request.permAttr = [] { return AttrContents(); };
    request.permAttrChecked = [] { return true; };
    JobResult result = Run(request);
    EXPECT_EQ(result.Outcome(), JobOutcome::Failure);
    EXPECT_EQ(result.record.statusKey, "IDS_WRITE_PERM_ATTR_ERROR");
    EXPECT_TRUE(result.record.items.empty());
    EXPECT_EQ(m_device->ItemCount(), 0u);
}

}  // namespace
}  // namespace prov::test
