/*
 * Runs CheckKeyFile end to end on databases written to a temporary directory and checks its three
 * outputs: error 0 with a report of path, counts and creation time for a good file, or error 1
 * with an empty report and the failing step's log line, plus a newline, as failure.
 */
#include <gtest/gtest.h>

#include "keydb/key_file_check.h"
#include "tests/keydb/kdb_builder.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

TEST(CheckKeyFileTest, ValidFileReportsUnsignedCountsAndTime) {
    test::TempDir dir;
    test::KdbLayout layout;
    layout.totalSizeFlag = true;
    // With the total-size flag the data region is just S bytes, so a near-maximal key count needs
    // no huge file; the report must print it unsigned.
    layout.keyCount = 0xFFFFFFFE;
    layout.unusedCount = 120;
    const std::string path = dir.Write("keys.kdb", test::BuildKdb(layout));
    const KeyFileCheck check = CheckKeyFile(path);
    EXPECT_EQ(check.error, 0);
    EXPECT_EQ(check.report, "Key file: " + path +
                                "\nKey count: 4294967294\nUnused count: 120\n"
                                "Create time: 2021-03-09 07:05:04\n");
    EXPECT_EQ(check.failure, "");
}

TEST(CheckKeyFileTest, InvalidFileGivesTheFailingStepsLine) {
    test::TempDir dir;
    std::string bytes = test::BuildKdb({});
    // Flipping the last data byte leaves the header and its CRC intact, so only the digest step
    // fails.
    bytes.back() ^= 1;
    const KeyFileCheck check = CheckKeyFile(dir.Write("bad.kdb", bytes));
    EXPECT_EQ(check.error, 1);
    EXPECT_EQ(check.report, "");
    EXPECT_EQ(check.failure, "Error:CKeyFile->CKeyFile memcmp sha256 failed!\n");
}

}  // namespace
}  // namespace prov
