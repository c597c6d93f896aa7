// The hidden window's device changes reach the handler with their event type, and none
// after Stop.
#include "platform/hotplug/device_notify_hotplug_win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace prov {
namespace {

TEST(DeviceNotifyHotplugTest, DeviceChangeMessagesReachTheHandlerUntilStopped) {
    DeviceNotifyHotplug source;
    std::vector<uint32_t> seen;  // written on the source's thread; read after Stop joined it
    ASSERT_TRUE(source.Start([&](uint32_t type) { seen.push_back(type); }));
    EXPECT_FALSE(source.Start([](uint32_t) {}));  // already started
    auto window = static_cast<HWND>(source.Window());
    ASSERT_NE(window, nullptr);
    // Sent, not posted: each returns once the handler has run.
    SendMessageW(window, WM_DEVICECHANGE, kDeviceArrival, 0);
    SendMessageW(window, WM_DEVICECHANGE, kDeviceRemoveComplete, 0);
    SendMessageW(window, WM_DEVICECHANGE, kDeviceNodesChanged, 0);
    source.Stop();
    source.Stop();  // twice: nothing to do
    EXPECT_EQ(source.Window(), nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(seen,
              (std::vector<uint32_t>{kDeviceArrival, kDeviceRemoveComplete, kDeviceNodesChanged}));
    // Started again after a stop.
    ASSERT_TRUE(source.Start([&](uint32_t type) { seen.push_back(type); }));
    SendMessageW(static_cast<HWND>(source.Window()), WM_DEVICECHANGE, kDeviceArrival, 0);
    source.Stop();
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace prov
