// Reading the station's input files with a bound.
#include <gtest/gtest.h>

#include <string>

#include "support/file_read.h"

namespace prov {
namespace {

TEST(ReadRegularFileTest, LimitHoldsForAFileTheKernelSaysIsEmpty) {
    // Files under /proc report a size of 0 and still have contents: the limit must hold
    // for what is read, not only for the size the file claims.
    const std::string file = "/proc/self/maps";
    std::string bytes;
    ASSERT_EQ(ReadRegularFile(file, 1 << 20, bytes), FileReadError::None);
    ASSERT_GT(bytes.size(), 64u) << "the whole file comes in despite its size of 0";
    std::string limited = "left over";
    EXPECT_EQ(ReadRegularFile(file, 64, limited), FileReadError::TooLarge);
    EXPECT_TRUE(limited.empty());
}

}  // namespace
}  // namespace prov
