// Each device goes to the backend for the driver it is bound to, and stays there until its
// user releases it; handles of the two backends never mix.
#include "platform/usb/bound_usb_backend_win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace prov {
namespace {

// Hands out handles from its own range and notes what it was asked.
class NotingBackend final : public UsbBackend {
public:
    explicit NotingBackend(std::string name, std::vector<std::string>& notes)
        : m_name(std::move(name)), m_notes(notes) {}
    int Open(const UsbDevice& device, UsbPipeKind, UsbHandle& handle) override {
        Note("open " + device.path);
        handle = 100;  // both backends use the same inner values
        return 0;
    }
    int Write(UsbHandle handle, const uint8_t*, size_t n, size_t& written) override {
        Note("write " + std::to_string(handle));
        written = n;
        return 0;
    }
    int Read(UsbHandle handle, uint8_t*, size_t, size_t& got) override {
        Note("read " + std::to_string(handle));
        got = 0;
        return ETIMEDOUT;
    }
    int ResetPipes(UsbHandle, uint8_t) override { return 0; }
    void Close(UsbHandle handle) override { Note("close " + std::to_string(handle)); }
    void Release(const UsbDevice& device) override { Note("release " + device.path); }

private:
    void Note(const std::string& what) { m_notes.push_back(m_name + ": " + what); }
    std::string m_name;
    std::vector<std::string>& m_notes;
};

TEST(BoundUsbBackendTest, DeviceGoesToItsDriversBackendUntilReleased) {
    std::vector<std::string> notes;
    // The query is asked by the device node discovery named, not by the path.
    std::map<std::string, std::string> services = {{"USB\\A", "loaderdrv"}, {"USB\\B", "WINUSB"}};
    int queries = 0;
    BoundUsbBackend backend(std::make_unique<NotingBackend>("pipes", notes),
                            std::make_unique<NotingBackend>("winusb", notes),
                            [&](const UsbDevice& device) {
                                ++queries;
                                return services[device.instanceId];
                            });
    const UsbDevice deviceA{"A", {}, "USB\\A"};
    const UsbDevice deviceB{"B", {}, "USB\\B"};
    UsbHandle a;
    UsbHandle b;
    ASSERT_EQ(backend.Open(deviceA, UsbPipeKind::Write, a), 0);
    ASSERT_EQ(backend.Open(deviceB, UsbPipeKind::Read, b), 0);
    EXPECT_NE(a, b);
    uint8_t byte = 0;
    size_t n = 0;
    EXPECT_EQ(backend.Write(a, &byte, 1, n), 0);
    EXPECT_EQ(backend.Read(b, &byte, 1, n), ETIMEDOUT);
    backend.Close(a);
    backend.Close(a);  // unknown now: ignored
    EXPECT_EQ(backend.Read(a, &byte, 1, n), EBADF);
    UsbHandle again;
    ASSERT_EQ(backend.Open(deviceA, UsbPipeKind::Read, again), 0);
    EXPECT_EQ(queries, 2);  // the choice is kept while the device is in use
    backend.Close(again);
    backend.Release(deviceA);
    services["USB\\A"] = "WinUSB";  // rebound between two jobs
    ASSERT_EQ(backend.Open(deviceA, UsbPipeKind::Read, again), 0);
    EXPECT_EQ(notes,
              (std::vector<std::string>{"pipes: open A", "winusb: open B", "pipes: write 100",
                                        "winusb: read 100", "pipes: close 100", "pipes: open A",
                                        "pipes: close 100", "pipes: release A", "winusb: open A"}));
}

}  // namespace
}  // namespace prov
