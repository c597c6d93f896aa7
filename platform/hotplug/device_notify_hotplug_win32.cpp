/*
 * Runs a hidden window on a thread of its own and forwards each WM_DEVICECHANGE event type to the
 * stored handler. Start launches the thread and blocks until Run reports whether a window could be
 * made. Run registers that window for USB device interface notifications and pumps messages until
 * WM_CLOSE leads to WM_DESTROY and a quit message. Stop takes the window out of m_window, posts
 * WM_CLOSE and joins the thread. The window's user data points at m_handler, which NotifyProc
 * reads on every device message.
 */
#include "platform/hotplug/device_notify_hotplug_win32.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>
#include <initguid.h>
#include <usbiodef.h>

namespace prov {
namespace {

constexpr const wchar_t* kWindowClass = L"ProvisorDeviceNotify";

// Runs on Run's thread. The handler pointer comes from GWLP_USERDATA, which is set only after the
// window exists, so a device message before that finds null and is only acknowledged.
LRESULT CALLBACK NotifyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        auto* handler =
            reinterpret_cast<DeviceChangeHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (handler != nullptr && *handler) {
            (*handler)(static_cast<uint32_t>(wParam));
        }
        return TRUE;
    }
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    // PostQuitMessage makes GetMessageW return 0, which ends Run's loop so the thread can be
    // joined.
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

DeviceNotifyHotplug::~DeviceNotifyHotplug() {
    Stop();
}

bool DeviceNotifyHotplug::Start(DeviceChangeHandler handler) {
    if (m_thread.joinable()) {
        return false;
    }
    m_handler = std::move(handler);
    m_started = false;
    m_runFailed = false;
    m_thread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // Run sets exactly one of the two flags under m_mutex before notifying, so this wait ends once
    // window creation has either succeeded or failed.
    m_ready.wait(lock, [this] { return m_started || m_runFailed; });
    if (m_runFailed) {
        lock.unlock();
        // Run has already returned on this path, so the join does not block. It also leaves
        // m_thread unjoinable, so a later Start may try again.
        m_thread.join();
        return false;
    }
    return true;
}

void DeviceNotifyHotplug::Run() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = NotifyProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);  // a second source finds it registered already
    // A hidden top-level window: the "device nodes changed" broadcast reaches only those.
    // Where no desktop can be had (a service, a headless session) a message-only window
    // still gets the interface arrivals and removals it registers for.
    HWND window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
    if (window == nullptr) {
        window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 instance, nullptr);
    }
    HDEVNOTIFY notify = nullptr;
    if (window != nullptr) {
        // Set before m_started is published, so the handler is reachable from the first device
        // message that NotifyProc dispatches.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&m_handler));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
        notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (window == nullptr) {
            m_runFailed = true;
        } else {
            m_window = window;
            m_started = true;
        }
    }
    m_ready.notify_all();
    if (window == nullptr) {
        return;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Unregistered on the thread that registered it, after the last message has been dispatched.
    if (notify != nullptr) {
        UnregisterDeviceNotification(notify);
    }
}

void DeviceNotifyHotplug::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // The exchange leaves null behind, so Window() reports null from here on and WM_CLOSE is
    // posted at most once per start.
    void* window = m_window.exchange(nullptr);
    if (window != nullptr) {
        PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
    }
    m_thread.join();  // the handler is not running once the loop has ended
}

}  // namespace prov
