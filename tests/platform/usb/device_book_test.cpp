// The real pipe layer's lifetime bookkeeping, with a stand-in for the library's device
// handle: when a device's link is shut, and that it is shut once, never under a transfer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/usb/device_book.h"

namespace prov {
namespace {

struct FakeLink {
    int id = 0;
};

class DeviceBookTest : public ::testing::Test {
protected:
    std::vector<int> m_shut;  // link ids in the order they were shut
    DeviceBook<FakeLink> m_book{[this](FakeLink& link) { m_shut.push_back(link.id); }};
};

TEST_F(DeviceBookTest, DeviceReleasedWhileAPipeIsOpenIsShutWhenThePipeCloses) {
    UsbHandle out = m_book.Add("1-1", "/dev/bus/usb/001/002", FakeLink{7}, UsbPipeKind::Write);
    UsbHandle in = m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/002", UsbPipeKind::Read);
    ASSERT_NE(in, kInvalidUsbHandle);
    m_book.Close(out);
    m_book.Release("1-1");
    EXPECT_TRUE(m_shut.empty()) << "a pipe is still open";
    EXPECT_EQ(m_book.OpenDeviceCount(), 1u);
    m_book.Close(in);
    EXPECT_EQ(m_shut, std::vector<int>{7});
    EXPECT_EQ(m_book.OpenDeviceCount(), 0u);
    // A released device is opened afresh next time.
    EXPECT_EQ(m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/002", UsbPipeKind::Read),
              kInvalidUsbHandle);
}

TEST_F(DeviceBookTest, ClaimOutlivesItsPipesUntilReleased) {
    UsbHandle out = m_book.Add("1-1", "/dev/bus/usb/001/002", FakeLink{1}, UsbPipeKind::Write);
    m_book.Close(out);
    EXPECT_TRUE(m_shut.empty());
    UsbHandle again = m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/002", UsbPipeKind::Write);
    EXPECT_NE(again, kInvalidUsbHandle) << "the same device is reused between phases";
    m_book.Close(again);
    m_book.Release("1-1");
    m_book.Release("1-1");  // a second release finds nothing
    EXPECT_EQ(m_shut, std::vector<int>{1});
}

TEST_F(DeviceBookTest, DeviceGoneDuringATransferIsShutOnlyAfterIt) {
    UsbHandle out = m_book.Add("1-1", "/dev/bus/usb/001/002", FakeLink{3}, UsbPipeKind::Write);
    UsbHandle in = m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/002", UsbPipeKind::Read);
    {
        auto reading = m_book.Begin(in, UsbPipeKind::Read);
        ASSERT_EQ(reading.Error(), 0);
        {
            auto writing = m_book.Begin(out, UsbPipeKind::Write);
            ASSERT_EQ(writing.Error(), 0);
            writing.MarkGone();
        }
        // The read still uses the link: it must not be closed under it.
        EXPECT_TRUE(m_shut.empty());
        EXPECT_EQ(reading.GetLink().id, 3);
        // New transfers on the device fail at once.
        EXPECT_EQ(m_book.Begin(out, UsbPipeKind::Write).Error(), ENODEV);
    }
    EXPECT_EQ(m_shut, std::vector<int>{3});
    // Its name is free for the next arrival; closing and releasing shut nothing twice.
    EXPECT_EQ(m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/002", UsbPipeKind::Read),
              kInvalidUsbHandle);
    m_book.Close(out);
    m_book.Close(in);
    m_book.Release("1-1");
    EXPECT_EQ(m_shut, std::vector<int>{3});
    EXPECT_EQ(m_book.OpenDeviceCount(), 0u);
}

TEST_F(DeviceBookTest, NewArrivalOnThePortRetiresTheOldDevice) {
    UsbHandle old = m_book.Add("1-1", "/dev/bus/usb/001/002", FakeLink{1}, UsbPipeKind::Read);
    // The device number changed: not the same device.
    EXPECT_EQ(m_book.OpenOnExisting("1-1", "/dev/bus/usb/001/003", UsbPipeKind::Read),
              kInvalidUsbHandle);
    UsbHandle fresh = m_book.Add("1-1", "/dev/bus/usb/001/003", FakeLink{2}, UsbPipeKind::Read);
    EXPECT_EQ(m_shut, std::vector<int>{1});
    EXPECT_EQ(m_book.Begin(old, UsbPipeKind::Read).Error(), ENODEV);
    EXPECT_EQ(m_book.Begin(fresh, UsbPipeKind::Read).Error(), 0);
    m_book.Close(old);
    EXPECT_EQ(m_shut, std::vector<int>{1});
    EXPECT_EQ(m_book.OpenDeviceCount(), 1u);
}

TEST_F(DeviceBookTest, TransfersNeedAKnownPipeOfTheirKind) {
    UsbHandle out = m_book.Add("1-1", "/dev/bus/usb/001/002", FakeLink{1}, UsbPipeKind::Write);
    EXPECT_EQ(m_book.Begin(out, UsbPipeKind::Read).Error(), EBADF);
    EXPECT_EQ(m_book.Begin(out + 100, UsbPipeKind::Write).Error(), EBADF);
    m_book.Close(out);
    EXPECT_EQ(m_book.Begin(out, UsbPipeKind::Write).Error(), EBADF);
}

TEST(DeviceBookEndTest, WhatIsLeftIsShutOnceWhenTheBookGoes) {
    std::vector<int> shut;
    {
        DeviceBook<FakeLink> book([&](FakeLink& link) { shut.push_back(link.id); });
        book.Add("1-1", "n1", FakeLink{1}, UsbPipeKind::Read);  // pipe left open
        UsbHandle h = book.Add("1-2", "n2", FakeLink{2}, UsbPipeKind::Read);
        book.Close(h);  // claimed, no pipe
        book.Add("1-3", "n3", FakeLink{3}, UsbPipeKind::Read);
        book.Release("1-3");  // released with a pipe open: only the pipe holds it
    }
    std::sort(shut.begin(), shut.end());
    EXPECT_EQ(shut, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace prov
