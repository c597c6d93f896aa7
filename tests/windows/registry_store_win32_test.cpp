// The registry store on the system's own registry (run under Wine in CI): each test works
// in a key of its own below HKEY_CURRENT_USER and deletes it after.
#include "platform/store/registry_store_win32.h"

#include <gtest/gtest.h>

#include <string>

#include "services/registry.h"
#include "support/text.h"

namespace prov {
namespace {

// Each test gets its own key below Software\ProvisorTest in HKEY_CURRENT_USER, named after the
// test, so no test sees another's values.
class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_key = std::string("Software\\ProvisorTest\\") + info->name();
    }
    // gtest runs TearDown even after a failed ASSERT, so the whole key tree is removed whatever
    // the test left in it.
    void TearDown() override {
        cm::cmRegistry cleanup(0, m_store);
        cleanup.DeleteKeyTree(HKEY_CURRENT_USER, m_key);
    }

    RegistryMachineStore m_store;
    std::string m_key;
};

TEST_F(RegistryStoreTest, ValuesWrittenThroughReadBackByANewRegistryObject) {
    const std::string nonAscii = "usb\\1-3-2 \xC3\xA9\xE2\x82\xAC";  // é €: UTF-8 in, UTF-16 stored
    {
        // The writer lives in its own scope and is destroyed before the read-back, so the second
        // object must find the values in the registry itself.
        cm::cmRegistry reg(cm::cmRegCreate, m_store);
        ASSERT_TRUE(reg.OpenKey(m_key, HKEY_CURRENT_USER, KEY_ALL_ACCESS));
        reg.Entry("Port1").SetNumber(0x01020304u);
        // The backslash stays part of the value name and is not taken as a key separator, since
        // the name reads back unchanged.
        reg.Entry(nonAscii).SetNumber(7);
        reg.Entry("Name").SetText("station \xE2\x82\xAC");
        const unsigned char bytes[] = {0, 1, 2, 0xFF};
        reg.Entry("Blob").SetBytes(bytes, sizeof bytes);
    }
    cm::cmRegistry again(0, m_store);
    ASSERT_TRUE(again.OpenKey(m_key, HKEY_CURRENT_USER, KEY_READ));
    // Four values: Port1, the non-ASCII name, Name and Blob.
    ASSERT_EQ(again.EntryCount(), 4u);
    EXPECT_EQ(again.Entry("port1").GetKind(), static_cast<int>(REG_DWORD));  // case ignored
    EXPECT_EQ(again.Entry("Port1").GetNumber(), 0x01020304u);
    EXPECT_EQ(again.Entry(nonAscii).GetNumber(), 7u);
    EXPECT_EQ(again.Entry("Name").GetKind(), static_cast<int>(REG_SZ));
    EXPECT_EQ(again.Entry("Name").GetText(), "station \xE2\x82\xAC");
    EXPECT_EQ(again.Entry("Blob").GetBytes(), (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
}

TEST_F(RegistryStoreTest, EnumerationTellsShortRoomAndTheEnd) {
    HKEY key = 0;
    ASSERT_EQ(m_store.CreateKey(HKEY_CURRENT_USER, m_key, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const std::uint32_t value = 42;
    ASSERT_EQ(m_store.SetValue(key, "LongValueName", REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
    std::uint32_t count = 0;
    ASSERT_EQ(m_store.QueryValueCount(key, &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 1u);

    std::string name;
    std::string data;
    std::uint32_t type = 0;
    // The name needs 13 units and its terminator.
    EXPECT_EQ(m_store.EnumValue(key, 0, 13, 16, &name, &type, &data), ERROR_MORE_DATA);
    // The name now fits in 14 units, but 3 bytes cannot hold the 4-byte DWORD, so ERROR_MORE_DATA
    // comes again; 4 bytes is the first size that succeeds.
    EXPECT_EQ(m_store.EnumValue(key, 0, 14, 3, &name, &type, &data), ERROR_MORE_DATA);
    ASSERT_EQ(m_store.EnumValue(key, 0, 14, 4, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, "LongValueName");
    EXPECT_EQ(type, REG_DWORD);
    // The DWORD 42 comes back as its four bytes, lowest first: 0x2A and then three zeros.
    EXPECT_EQ(data, std::string("\x2A\0\0\0", 4));
    // Index 1 is past the only value, so enumeration reports its end even with ample room.
    EXPECT_EQ(m_store.EnumValue(key, 1, 260, 2048, &name, &type, &data), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(m_store.CloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryStoreTest, MissingKeysAndSubKeysAsTheRegistryTellsThem) {
    HKEY key = 0;
    EXPECT_EQ(m_store.OpenKey(HKEY_CURRENT_USER, m_key + "\\missing", KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // A failed open leaves the out handle at 0.
    EXPECT_EQ(key, 0u);
    ASSERT_EQ(m_store.CreateKey(HKEY_CURRENT_USER, m_key + "\\b", KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    m_store.CloseKey(key);
    ASSERT_EQ(m_store.CreateKey(HKEY_CURRENT_USER, m_key + "\\a", KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    m_store.CloseKey(key);
    ASSERT_EQ(m_store.OpenKey(HKEY_CURRENT_USER, m_key, KEY_READ, &key), ERROR_SUCCESS);
    std::string first;
    std::string second;
    // The subkeys were created b first, then a, so reading a at index 0 shows that enumeration
    // does not follow creation order.
    ASSERT_EQ(m_store.EnumKey(key, 0, 260, &first), ERROR_SUCCESS);
    ASSERT_EQ(m_store.EnumKey(key, 1, 260, &second), ERROR_SUCCESS);
    EXPECT_EQ(first + second, "ab");  // name order
    EXPECT_EQ(m_store.EnumKey(key, 2, 260, &first), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(m_store.DeleteKey(key, "a"), ERROR_SUCCESS);
    // A second delete of the same subkey gives the same code as opening a missing key.
    EXPECT_EQ(m_store.DeleteKey(key, "a"), ERROR_FILE_NOT_FOUND);
    m_store.CloseKey(key);
}

}  // namespace
}  // namespace prov
