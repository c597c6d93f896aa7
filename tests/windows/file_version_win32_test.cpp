// The file version comes from the running program's version resource, not from the
// version compiled in: this test program carries 9.8.7.6 (file_version_test.rc).
#include "app/core/file_version.h"

#include <gtest/gtest.h>

TEST(FileVersionWin32, ReadFromTheProgramsVersionResource) {
    unsigned parts[4] = {0, 0, 0, 0};
    ASSERT_TRUE(prov::ReadProgramFileVersion(parts));
    EXPECT_EQ(parts[0], 9u);
    EXPECT_EQ(parts[1], 8u);
    EXPECT_EQ(parts[2], 7u);
    EXPECT_EQ(parts[3], 6u);
}
