/*
 * Sends each USB device to one of two inner backends, chosen by the driver service its device node
 * is bound to, and maps the handles it gives out to (backend, inner handle) routes. Open picks the
 * backend through BackendFor, which keeps the choice per device path until Release drops it. Every
 * later call on a handle looks up its route under the mutex and forwards the call outside it. An
 * unknown handle yields EBADF, 0 or no action.
 */
#include "platform/usb/bound_usb_backend_win32.h"

#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>

#include <cerrno>

#include "platform/usb/pipe_backend_win32.h"
#include "platform/usb/winusb_backend_win32.h"
#include "support/text.h"

namespace prov {
namespace {

constexpr std::string_view kGenericDriverService = "WinUSB";
}  // namespace

// Converts the UTF-8 instance id to a wide string, finds its device node and reads the node's
// service property. Any failing step gives an empty string, which BackendFor sends to the driver
// pipes.
std::string QueryBoundService(const UsbDevice& device) {
    if (device.instanceId.empty()) {
        return {};
    }
    std::u16string id16 = Utf8ToUtf16(device.instanceId);
    std::wstring id(id16.begin(), id16.end());
    DEVINST node = 0;
    if (CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        return {};
    }
    wchar_t service[256] = {};
    // The size given leaves out the last wchar_t, so that zero-filled element keeps the text
    // terminated even when the property fills the rest of the buffer.
    ULONG size = sizeof service - sizeof(wchar_t);
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_SERVICE, nullptr, service, &size, 0) !=
        CR_SUCCESS) {
        return {};
    }
    std::wstring text = service;
    return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

std::unique_ptr<UsbBackend> MakeBoundUsbBackend() {
    return std::make_unique<BoundUsbBackend>(std::make_unique<DriverPipeBackend>(),
                                             std::make_unique<WinUsbBackend>());
}

BoundUsbBackend::BoundUsbBackend(std::unique_ptr<UsbBackend> driverPipes,
                                 std::unique_ptr<UsbBackend> winUsb, BoundServiceQuery query)
    : m_driverPipes(std::move(driverPipes)),
      m_winUsb(std::move(winUsb)),
      m_query(std::move(query)) {}

// Two threads may both miss the cache and both query. emplace keeps whichever choice was stored
// first, and both threads return that one.
UsbBackend* BoundUsbBackend::BackendFor(const UsbDevice& device) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(device.path);
        if (it != m_devices.end()) {
            return it->second;
        }
    }
    // Asked outside the lock: the query walks the system's device tree.
    UsbBackend* chosen =
        EqualsNoCase(m_query(device), kGenericDriverService) ? m_winUsb.get() : m_driverPipes.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devices.emplace(device.path, chosen).first->second;
}

BoundUsbBackend::Route BoundUsbBackend::Find(UsbHandle handle) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(handle);
    return it == m_handles.end() ? Route{} : it->second;
}

int BoundUsbBackend::Open(const UsbDevice& device, UsbPipeKind kind, UsbHandle& handle) {
    handle = kInvalidUsbHandle;
    UsbBackend* backend = BackendFor(device);
    UsbHandle inner = kInvalidUsbHandle;
    int rc = backend->Open(device, kind, inner);
    // A failed inner open creates no handle, but the device's backend choice stays cached until
    // Release.
    if (rc != 0) {
        return rc;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Handles start at 1 and are separate from inner handle values, so equal inner handles from
    // the two backends never collide.
    handle = m_next++;
    m_handles[handle] = Route{backend, inner};
    return 0;
}

int BoundUsbBackend::Write(UsbHandle handle, const uint8_t* data, size_t n, size_t& written) {
    written = 0;
    Route route = Find(handle);
    return route.backend == nullptr ? EBADF : route.backend->Write(route.inner, data, n, written);
}

int BoundUsbBackend::Read(UsbHandle handle, uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    Route route = Find(handle);
    return route.backend == nullptr ? EBADF : route.backend->Read(route.inner, buffer, n, got);
}

int BoundUsbBackend::ResetPipes(UsbHandle handle, uint8_t code) {
    Route route = Find(handle);
    return route.backend == nullptr ? EBADF : route.backend->ResetPipes(route.inner, code);
}

void BoundUsbBackend::Close(UsbHandle handle) {
    Route route;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handles.find(handle);
        if (it == m_handles.end()) {
            return;
        }
        route = it->second;
        m_handles.erase(it);
    }
    // The route was already erased, so a concurrent call on this handle gets EBADF while the inner
    // Close runs outside the lock.
    route.backend->Close(route.inner);
}

void BoundUsbBackend::Release(const UsbDevice& device) {
    UsbBackend* backend;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(device.path);
        if (it == m_devices.end()) {
            return;
        }
        backend = it->second;
        m_devices.erase(it);  // its next arrival may be bound to another driver
    }
    backend->Release(device);
}

void BoundUsbBackend::SetTransferTimeout(UsbHandle handle, uint32_t ms) {
    Route route = Find(handle);
    if (route.backend != nullptr) {
        route.backend->SetTransferTimeout(route.inner, ms);
    }
}

uint8_t BoundUsbBackend::EndpointAddress(UsbHandle handle) {
    Route route = Find(handle);
    return route.backend == nullptr ? 0 : route.backend->EndpointAddress(route.inner);
}

}  // namespace prov
