// The loader driver's pipe backend, driven by recorded answers of the Win32 calls: the
// names, access and sharing each pipe is opened with, the reset control code, the
// time-outs every transfer is given, and the errno each system error becomes.
#include "platform/usb/pipe_backend_win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "protocol/jx_comm.h"
#include "support/fake_clock.h"
#include "support/text.h"
#include "tests/support/case_name.h"

namespace prov {
namespace {

constexpr const char* kPath =
    "\\\\?\\USB#VID_3A17&PID_5A21#1-3.2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Opened by its path; the port is not known to this platform's discovery.
const UsbDevice kDevice{kPath, {0, "", 0, 0x3A17, 0x5A21}};

struct Answer {
    DWORD error = ERROR_SUCCESS;
    std::vector<uint8_t> bytes;  // reads: what arrives
    DWORD done = 0;              // writes: what the device takes (bytes.size() for reads)
};

// Answers recorded from a device: opens succeed unless listed, transfers take their answer
// from the queues. The device can be unplugged after `goneAfterTransfers` transfers, or
// during transfer number `goneDuringTransfer` (1-based): from then on every call fails as
// the driver fails it.
class ReplayPipeApi final : public PipeApi {
public:
    DWORD createError = ERROR_SUCCESS;
    DWORD ioctlError = ERROR_SUCCESS;
    std::deque<Answer> reads;
    std::deque<Answer> writes;
    int goneAfterTransfers = -1;
    int goneDuringTransfer = -1;
    std::vector<std::string> calls;
    int openFiles = 0;

    DWORD Create(const std::wstring& name, DWORD access, DWORD share, DWORD flags,
                 HANDLE& file) override {
        calls.push_back(StrPrintf("Create %s access=%lx share=%lx flags=%lx",
                                  Utf16ToUtf8(std::u16string(name.begin(), name.end())).c_str(),
                                  access, share, flags));
        DWORD error = Gone() ? ERROR_FILE_NOT_FOUND : createError;
        file = error == ERROR_SUCCESS ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(++m_next))
                                      : INVALID_HANDLE_VALUE;
        openFiles += error == ERROR_SUCCESS ? 1 : 0;
        return error;
    }
    DWORD Read(HANDLE, void* buffer, DWORD n, DWORD timeoutMs, DWORD& done) override {
        calls.push_back(StrPrintf("Read n=%lu timeout=%lu", n, timeoutMs));
        done = 0;
        if (StartTransfer()) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        Answer answer = Next(reads);
        done = static_cast<DWORD>(std::min<size_t>(answer.bytes.size(), n));
        std::memcpy(buffer, answer.bytes.data(), done);
        return answer.error;
    }
    DWORD Write(HANDLE, const void*, DWORD n, DWORD timeoutMs, DWORD& done) override {
        calls.push_back(StrPrintf("Write n=%lu timeout=%lu", n, timeoutMs));
        done = 0;
        if (StartTransfer()) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        Answer answer = writes.empty() ? Answer{ERROR_SUCCESS, {}, n} : Next(writes);
        done = answer.done;
        return answer.error;
    }
    DWORD IoControl(HANDLE, DWORD code, const void* in, DWORD inSize, void*, DWORD outSize,
                    DWORD& returned) override {
        calls.push_back(StrPrintf("IoControl code=%lx in=%lu:%u out=%lu", code, inSize,
                                  inSize > 0 ? *static_cast<const uint8_t*>(in) : 0u, outSize));
        returned = 0;
        return Gone() ? ERROR_DEVICE_NOT_CONNECTED : ioctlError;
    }
    void Close(HANDLE) override { --openFiles; }

private:
    bool Gone() const { return goneAfterTransfers >= 0 && m_transfers >= goneAfterTransfers; }
    // True when the device is gone by the time this transfer runs.
    bool StartTransfer() {
        if (m_transfers + 1 == goneDuringTransfer) {
            goneAfterTransfers = m_transfers;
        }
        bool gone = Gone();
        ++m_transfers;
        return gone;
    }
    static Answer Next(std::deque<Answer>& queue) {
        if (queue.empty()) {
            return Answer{ERROR_SEM_TIMEOUT, {}, 0};
        }
        Answer answer = queue.front();
        queue.pop_front();
        return answer;
    }
    intptr_t m_next = 0x100;
    int m_transfers = 0;
};

TEST(DriverPipeBackendTest, EachKindOpensItsOwnDriverNameAndTheResetSendsTheDriversCode) {
    ReplayPipeApi api;
    DriverPipeBackend backend(api);
    UsbHandle in;
    UsbHandle out;
    UsbHandle device;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Device, device), 0);
    EXPECT_EQ(backend.ResetPipes(device, 2), 0);
    const std::string path = kPath;
    EXPECT_EQ(api.calls, (std::vector<std::string>{
                             "Create " + path + "\\PIPE00 access=80000000 share=1 flags=40000000",
                             "Create " + path + "\\PIPE01 access=40000000 share=2 flags=40000000",
                             "Create " + path + " access=c0000000 share=3 flags=0",
                             "IoControl code=8000a008 in=1:2 out=0",
                         }));
    // A handle is only good for its own kind.
    EXPECT_EQ(backend.ResetPipes(in, 2), EBADF);
    size_t n = 0;
    uint8_t byte = 0;
    EXPECT_EQ(backend.Read(out, &byte, 1, n), EBADF);
    EXPECT_EQ(backend.Write(in, &byte, 1, n), EBADF);
    backend.Close(in);
    backend.Close(out);
    backend.Close(device);
    backend.Close(device);  // twice: ignored
    EXPECT_EQ(api.openFiles, 0);
    EXPECT_EQ(backend.OpenHandleCount(), 0u);
}

TEST(DriverPipeBackendTest, EveryTransferIsBoundedByTheHandlesTimeoutOrTheBackendsOwn) {
    ReplayPipeApi api;
    DriverPipeBackend backend(api, 5000);
    UsbHandle in;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    api.reads = {{ERROR_SUCCESS, {1, 2, 3}}, {ERROR_SUCCESS, {4}}, {ERROR_SUCCESS, {5, 6}}};
    uint8_t buffer[8] = {};
    size_t got = 0;
    EXPECT_EQ(backend.Read(in, buffer, sizeof buffer, got), 0);
    EXPECT_EQ(got, 3u);
    backend.SetTransferTimeout(in, 250);
    EXPECT_EQ(backend.Read(in, buffer, 1, got), 0);
    backend.SetTransferTimeout(in, 0);
    EXPECT_EQ(backend.Read(in, buffer, 2, got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(std::vector<std::string>(api.calls.begin() + 1, api.calls.end()),
              (std::vector<std::string>{"Read n=8 timeout=5000", "Read n=1 timeout=250",
                                        "Read n=2 timeout=5000"}));
}

// What a failed open or transfer reports: the cause the transport names to the operator.
struct ErrorCase {
    const char* name;
    DWORD error;
    int expected;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}
const ErrorCase kErrors[] = {
    {"no such path", ERROR_FILE_NOT_FOUND, ENOENT},
    {"in use elsewhere", ERROR_SHARING_VIOLATION, EACCES},
    {"access denied", ERROR_ACCESS_DENIED, EACCES},
    {"unplugged", ERROR_DEVICE_NOT_CONNECTED, ENODEV},
    {"removed", ERROR_DEVICE_REMOVED, ENODEV},
    {"driver timed out", ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {"wait bound passed", WAIT_TIMEOUT, ETIMEDOUT},
    {"stalled", ERROR_GEN_FAILURE, EPIPE},
    {"anything else", ERROR_INVALID_PARAMETER, EIO},
};

class DriverPipeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DriverPipeErrorTest, OpenAndTransfersCarryTheCause) {
    const ErrorCase& c = GetParam();
    ReplayPipeApi api;
    DriverPipeBackend backend(api);
    api.createError = c.error;
    UsbHandle handle = 7;
    EXPECT_EQ(backend.Open(kDevice, UsbPipeKind::Write, handle), c.expected);
    EXPECT_EQ(handle, kInvalidUsbHandle);

    api.createError = ERROR_SUCCESS;
    UsbHandle in;
    UsbHandle out;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    api.writes = {{c.error, {}, 5}};
    api.reads = {{c.error, {9, 9}}};
    uint8_t data[31] = {};
    size_t n = 0;
    EXPECT_EQ(backend.Write(out, data, sizeof data, n), c.expected);
    EXPECT_EQ(n, 5u);  // what went through before the failure is still counted
    EXPECT_EQ(backend.Read(in, data, sizeof data, n), c.expected);
    EXPECT_EQ(n, 2u);
}

INSTANTIATE_TEST_SUITE_P(Win32Errors, DriverPipeErrorTest, ::testing::ValuesIn(kErrors),
                         test::NameOfCase());

// A command whose device is pulled after its command wrapper went out: while the data
// phase is in flight, or before the read pipe is opened. Either way the command ends as
// "device gone" and no pipe stays open.
TEST(DriverPipeBackendTest, DeviceGoneMidExchangeEndsTheCommandAsDeviceGoneAndLeavesNothingOpen) {
    struct Row {
        const char* name;
        int goneAfterTransfers;
        int goneDuringTransfer;
        int code;
    };
    const Row rows[] = {
        {"during the data read", -1, 2, JXU_E_RECEIVE},
        {"before the read pipe opens", 1, -1, JXU_E_OPEN_IN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplayPipeApi api;
        api.goneAfterTransfers = row.goneAfterTransfers;
        api.goneDuringTransfer = row.goneDuringTransfer;
        DriverPipeBackend backend(api);
        {
            FakeClock clock;  // the transport's pauses between attempts
            CJXUsbComm comm(nullptr, backend, clock);
            comm.Bind(kDevice);
            uint8_t buffer[16] = {};
            EXPECT_EQ(comm.JXU_Read1B(kPath, buffer), row.code);
            EXPECT_EQ(CauseText(comm.LastResult()), "device gone");
        }
        EXPECT_EQ(api.openFiles, 0);
        EXPECT_EQ(backend.OpenHandleCount(), 0u);
    }
}

}  // namespace
}  // namespace prov
