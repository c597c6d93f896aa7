// The generic driver's pipe backend, driven by recorded answers of the WinUSB calls: one
// open and initialisation per device until its user releases it, the bulk pipes found
// among the interface's endpoints, the time-out policy set for every transfer, and a
// device pulled in the middle of a command.
#include "platform/usb/winusb_backend_win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "protocol/jx_comm.h"
#include "support/fake_clock.h"
#include "support/text.h"

namespace prov {
namespace {

// The device interface path that Create receives; the last test also passes it to JXU_Read1B as
// the device to talk to.
constexpr const char* kPath =
    "\\\\?\\USB#VID_3A17&PID_5A21#1-4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Opened by its path; the port is not known to this platform's discovery.
const UsbDevice kDevice{kPath, {0, "", 0, 0x3A17, 0x5A21}};

// One pipe as QueryPipe reports it. Bit 7 of a USB endpoint address marks IN, so 0x81 is the
// bulk-IN pipe and 0x02 the bulk-OUT one.
struct Endpoint {
    USBD_PIPE_TYPE type;
    UCHAR address;
};

// A loader's interface as WinUSB reports it; transfers answer from the queues (a missing
// answer is a time-out). Once `goneDuringTransfer` (1-based) starts, the device is gone and
// every call fails as the driver fails it.
class ReplayWinUsbApi final : public WinUsbApi {
public:
    // An interrupt IN pipe comes first on purpose, so a backend that took the first IN endpoint
    // would pick 0x83 instead of 0x81.
    std::vector<Endpoint> endpoints = {
        {UsbdPipeTypeInterrupt, 0x83}, {UsbdPipeTypeBulk, 0x81}, {UsbdPipeTypeBulk, 0x02}};
    // Returned by Create and Initialize when set; a failed call adds nothing to openFiles or
    // openInterfaces.
    DWORD createError = ERROR_SUCCESS;
    DWORD initializeError = ERROR_SUCCESS;
    std::deque<std::vector<uint8_t>> reads;
    // The result of every read or write that reaches the device. A read still copies its queued
    // answer with it, while a write reports zero bytes unless it is ERROR_SUCCESS.
    DWORD transferError = ERROR_SUCCESS;
    // -1 never matches, because StartTransfer counts from 1, so the device stays present by
    // default.
    int goneDuringTransfer = -1;
    std::vector<std::string> calls;  // pipe-level calls, in order
    // creates and initializes count every attempt; openFiles and openInterfaces count successes
    // minus closes and frees, so any leak leaves a non-zero balance.
    int creates = 0;
    int initializes = 0;
    int openFiles = 0;
    int openInterfaces = 0;

    // Once the device is gone this answers ERROR_FILE_NOT_FOUND whatever createError holds.
    DWORD Create(const std::wstring&, HANDLE& file) override {
        ++creates;
        if (m_gone || createError != ERROR_SUCCESS) {
            file = INVALID_HANDLE_VALUE;
            return m_gone ? ERROR_FILE_NOT_FOUND : createError;
        }
        ++openFiles;
        file = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x40));
        return ERROR_SUCCESS;
    }
    void CloseFile(HANDLE) override { --openFiles; }
    DWORD Initialize(HANDLE, WINUSB_INTERFACE_HANDLE& usb) override {
        ++initializes;
        if (initializeError != ERROR_SUCCESS) {
            return initializeError;
        }
        ++openInterfaces;
        usb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(static_cast<intptr_t>(0x50));
        return ERROR_SUCCESS;
    }
    void Free(WINUSB_INTERFACE_HANDLE) override { --openInterfaces; }
    DWORD QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE,
                                 USB_INTERFACE_DESCRIPTOR& descriptor) override {
        // Only the endpoint count is filled in; QueryPipe answers for indexes below it and throws
        // std::out_of_range above it through at().
        descriptor.bNumEndpoints = static_cast<UCHAR>(endpoints.size());
        return ERROR_SUCCESS;
    }
    DWORD QueryPipe(WINUSB_INTERFACE_HANDLE, UCHAR index, WINUSB_PIPE_INFORMATION& pipe) override {
        pipe.PipeType = endpoints.at(index).type;
        pipe.PipeId = endpoints.at(index).address;
        return ERROR_SUCCESS;
    }
    // Timeouts are logged but do not count as transfers, so they never trigger goneDuringTransfer.
    DWORD SetPipeTimeout(WINUSB_INTERFACE_HANDLE, UCHAR pipeId, ULONG ms) override {
        calls.push_back(StrPrintf("Timeout %02x %lu", pipeId, ms));
        return m_gone ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
    }
    DWORD ReadPipe(WINUSB_INTERFACE_HANDLE, UCHAR pipeId, void* buffer, ULONG n,
                   ULONG& done) override {
        calls.push_back(StrPrintf("Read %02x %lu", pipeId, n));
        done = 0;
        if (StartTransfer()) {
            return ERROR_BAD_COMMAND;
        }
        if (reads.empty()) {
            return ERROR_SEM_TIMEOUT;
        }
        std::vector<uint8_t> bytes = reads.front();
        reads.pop_front();
        // A queued answer longer than the request is cut: 5 bytes read with n = 4 give done = 4,
        // and the fifth byte is lost with that answer.
        done = static_cast<ULONG>(std::min<size_t>(bytes.size(), n));
        std::memcpy(buffer, bytes.data(), done);
        return transferError;
    }
    DWORD WritePipe(WINUSB_INTERFACE_HANDLE, UCHAR pipeId, const void*, ULONG n,
                    ULONG& done) override {
        calls.push_back(StrPrintf("Write %02x %lu", pipeId, n));
        done = 0;
        if (StartTransfer()) {
            return ERROR_BAD_COMMAND;
        }
        done = transferError == ERROR_SUCCESS ? n : 0;
        return transferError;
    }
    DWORD ResetPipe(WINUSB_INTERFACE_HANDLE, UCHAR pipeId) override {
        calls.push_back(StrPrintf("Reset %02x", pipeId));
        return m_gone ? ERROR_BAD_COMMAND : ERROR_SUCCESS;
    }

private:
    // Counts each read and write. When the count reaches goneDuringTransfer, that call and every
    // later one, including Create, SetPipeTimeout and ResetPipe, fail as on a removed device. With
    // 2, the first write succeeds and the following read fails.
    bool StartTransfer() {
        if (++m_transfers == goneDuringTransfer) {
            m_gone = true;
        }
        return m_gone;
    }
    int m_transfers = 0;
    bool m_gone = false;
};

// Three opens of different kinds share one Create and one Initialize. Closing every handle keeps
// the claim; only Release frees it, and the next Open initialises again.
TEST(WinUsbBackendTest, DeviceIsInitialisedOnceAndStaysClaimedUntilReleased) {
    ReplayWinUsbApi api;
    WinUsbBackend backend(api);
    UsbHandle in;
    UsbHandle out;
    UsbHandle device;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Device, device), 0);
    EXPECT_EQ(api.creates, 1);
    EXPECT_EQ(api.initializes, 1);
    // The bulk pipes, not the interrupt one listed first.
    EXPECT_EQ(backend.EndpointAddress(in), 0x81);
    EXPECT_EQ(backend.EndpointAddress(out), 0x02);
    // The reset order is checked: the OUT pipe first, then the IN pipe.
    EXPECT_EQ(backend.ResetPipes(device, 2), 0);
    EXPECT_EQ(api.calls, (std::vector<std::string>{"Reset 02", "Reset 81"}));

    backend.Close(in);
    backend.Close(out);
    backend.Close(device);
    EXPECT_EQ(backend.OpenDeviceCount(), 1u);  // still claimed between two phases
    EXPECT_EQ(api.openInterfaces, 1);
    backend.Release(kDevice);
    EXPECT_EQ(backend.OpenDeviceCount(), 0u);
    EXPECT_EQ(api.openInterfaces, 0);
    EXPECT_EQ(api.openFiles, 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);  // claimed afresh
    EXPECT_EQ(api.initializes, 2);
}

// The constructor's 7000 ms is the default. SetTransferTimeout overrides it for one handle, and 0
// restores the default: after the reset, the write on 02 uses 7000 again. Reads on 81 always use
// 7000 because that handle was never set.
TEST(WinUsbBackendTest, EveryTransferSetsItsPipesTimeoutFirst) {
    ReplayWinUsbApi api;
    WinUsbBackend backend(api, 7000);
    UsbHandle in;
    UsbHandle out;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    api.reads = {{1, 2, 3, 4, 5}};
    uint8_t buffer[4] = {};
    size_t n = 0;
    backend.SetTransferTimeout(out, 300);
    EXPECT_EQ(backend.Write(out, buffer, sizeof buffer, n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(backend.Read(in, buffer, sizeof buffer, n), 0);
    EXPECT_EQ(n, 4u);  // never past the buffer
    backend.SetTransferTimeout(out, 0);
    // The queue is empty now, so ERROR_SEM_TIMEOUT comes back and is reported as ETIMEDOUT.
    EXPECT_EQ(backend.Read(in, buffer, sizeof buffer, n), ETIMEDOUT);  // nothing came
    EXPECT_EQ(backend.Write(out, buffer, 1, n), 0);
    EXPECT_EQ(api.calls, (std::vector<std::string>{
                             "Timeout 02 300", "Write 02 4", "Timeout 81 7000", "Read 81 4",
                             "Timeout 81 7000", "Read 81 4", "Timeout 02 7000", "Write 02 1"}));
    // A handle opened for writing refuses reads with EBADF.
    EXPECT_EQ(backend.Read(out, buffer, 1, n), EBADF);
}

// Maps each open failure to its errno. The fourth row opens for writing yet fails for lack of a
// bulk-IN pipe, so both bulk pipes are required whatever kind is opened.
TEST(WinUsbBackendTest, FailedOpensLeaveNothingOpen) {
    struct Row {
        const char* name;
        DWORD createError;
        DWORD initializeError;
        std::vector<Endpoint> endpoints;
        int expected;
    };
    const std::vector<Endpoint> bulkPair = {{UsbdPipeTypeBulk, 0x81}, {UsbdPipeTypeBulk, 0x02}};
    const Row rows[] = {
        {"no such device", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, bulkPair, ENOENT},
        {"held by another program", ERROR_ACCESS_DENIED, ERROR_SUCCESS, bulkPair, EACCES},
        {"not bound to the generic driver", ERROR_SUCCESS, ERROR_INVALID_FUNCTION, bulkPair, EIO},
        {"no bulk-IN pipe", ERROR_SUCCESS, ERROR_SUCCESS, {{UsbdPipeTypeBulk, 0x02}}, ENXIO},
        {"interrupt pipes only",
         ERROR_SUCCESS,
         ERROR_SUCCESS,
         {{UsbdPipeTypeInterrupt, 0x81}, {UsbdPipeTypeInterrupt, 0x02}},
         ENXIO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplayWinUsbApi api;
        api.createError = row.createError;
        api.initializeError = row.initializeError;
        api.endpoints = row.endpoints;
        WinUsbBackend backend(api);
        // Starts at a valid-looking value so an Open that leaves the handle untouched fails the
        // check.
        UsbHandle handle = 5;
        EXPECT_EQ(backend.Open(kDevice, UsbPipeKind::Write, handle), row.expected);
        EXPECT_EQ(handle, kInvalidUsbHandle);
        EXPECT_EQ(api.openFiles, 0);
        EXPECT_EQ(api.openInterfaces, 0);
        EXPECT_EQ(backend.OpenDeviceCount(), 0u);
    }
}

TEST(WinUsbBackendTest, StalledPipeIsReportedAsStalled) {
    ReplayWinUsbApi api;
    // ERROR_GEN_FAILURE from the pipe is reported as EPIPE, and the device stays claimed so the
    // caller can reset the pipe.
    api.transferError = ERROR_GEN_FAILURE;
    WinUsbBackend backend(api);
    UsbHandle out;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    uint8_t byte = 0;
    size_t n = 0;
    EXPECT_EQ(backend.Write(out, &byte, 1, n), EPIPE);
    EXPECT_EQ(backend.OpenDeviceCount(), 1u);  // a stall keeps the device
}

TEST(WinUsbBackendTest, TransferThatFindsTheDeviceGoneLetsItGoWhilePipesAreStillOpen) {
    ReplayWinUsbApi api;
    // The very first transfer finds the device gone. The backend frees the interface and forgets
    // the device while both handles are still open, and the other handle then fails with ENODEV
    // too. Closing those stale handles afterwards must still be accepted.
    api.goneDuringTransfer = 1;
    WinUsbBackend backend(api);
    UsbHandle in;
    UsbHandle out;
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Read, in), 0);
    ASSERT_EQ(backend.Open(kDevice, UsbPipeKind::Write, out), 0);
    uint8_t byte = 0;
    size_t n = 0;
    EXPECT_EQ(backend.Read(in, &byte, 1, n), ENODEV);
    EXPECT_EQ(api.openInterfaces, 0);
    EXPECT_EQ(backend.OpenDeviceCount(), 0u);
    EXPECT_EQ(backend.Write(out, &byte, 1, n), ENODEV);  // the other pipe fails too
    backend.Close(in);
    backend.Close(out);
}

TEST(WinUsbBackendTest, DeviceGoneMidExchangeEndsTheCommandAsDeviceGone) {
    ReplayWinUsbApi api;
    // Transfer 1 is the write and transfer 2 the read. The failed read ends the command as
    // JXU_E_RECEIVE with the cause "device gone".
    api.goneDuringTransfer = 2;  // the wrapper goes out, the device is pulled during the read
    WinUsbBackend backend(api);
    FakeClock clock;
    {
        CJXUsbComm comm(nullptr, backend, clock);
        comm.Bind(kDevice);
        uint8_t buffer[16] = {};
        EXPECT_EQ(comm.JXU_Read1B(kPath, buffer), JXU_E_RECEIVE);
        EXPECT_EQ(CauseText(comm.LastResult()), "device gone");
        // Checked inside the scope, so the interface is freed by the failing transfer itself, not
        // by destroying comm. After the scope, no device is counted and the file is closed.
        EXPECT_EQ(api.openInterfaces, 0);  // let go before the command object releases it
    }
    EXPECT_EQ(backend.OpenDeviceCount(), 0u);
    EXPECT_EQ(api.openFiles, 0);
}

}  // namespace
}  // namespace prov
