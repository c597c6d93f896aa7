// The crash handler on Windows: a child that crashes in a worker thread leaves
// tool_error.dmp beside itself, which the project's reader opens, naming that thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crash/minidump.h"
#include "support/path.h"

namespace {

// Reads the whole file through its stream buffer, and gives an empty string when the file cannot
// be opened.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

constexpr std::uint32_t kAccessViolation = 0xC0000005u;

TEST(CrashHandlerWin32, WorkerThreadCrashLeavesADumpNamingThatThread) {
    const std::string dir = GetModuleDir();
    const std::string dump = dir + "tool_error.dmp";
    const std::string idFile = dir + "crash_thread_id.txt";
    // Files left by an earlier run are removed first, so the dump and the thread id read below can
    // only come from this child.
    std::remove(dump.c_str());
    std::remove(idFile.c_str());

    // Both the child's path and the id file's path are quoted, so that spaces in the module
    // directory do not split the command line.
    std::string command = "\"" + dir + "crash_child_win32.exe\" \"" + idFile + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process))
        << GetLastError();
    // Waits up to 60 seconds for the child, so a hang in the crash path fails the test here rather
    // than blocking the run.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, kAccessViolation);  // the crash went on to the default handling

    unsigned long crashedThread = 0;
    FILE* ids = std::fopen(idFile.c_str(), "r");
    ASSERT_NE(ids, nullptr);
    // The child writes its thread id before it crashes, so a missing or unreadable id file fails
    // here.
    ASSERT_EQ(std::fscanf(ids, "%lu", &crashedThread), 1);
    std::fclose(ids);

    std::string error;
    const auto parsed = prov::crash::ParseMinidump(ReadAll(dump), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_TRUE(parsed->hasException);
    EXPECT_EQ(parsed->exceptionCode, kAccessViolation);
    // The dump must name the thread the child recorded, not the main thread that is waiting in
    // join.
    EXPECT_EQ(parsed->exceptionThreadId, crashedThread);
    bool listed = false;
    for (const auto& thread : parsed->threads) {
        if (thread.id == crashedThread) {
            listed = true;
            // The crashed thread's entry must carry captured stack memory and a nonzero
            // instruction pointer.
            EXPECT_GT(thread.stackSize, 0u);
            EXPECT_NE(thread.instructionPointer, 0u);
        }
    }
    EXPECT_TRUE(listed) << "the crashed thread is not in the thread list";
    EXPECT_GE(parsed->threads.size(), 2u);  // the main thread waits in join()
    EXPECT_FALSE(parsed->modules.empty());
}

}  // namespace
