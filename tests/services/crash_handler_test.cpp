// The crash handler end to end: a child program crashes in several ways; its dump must
// land beside its executable, replace an earlier one and parse as a minidump holding the
// signal and the crashing thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "platform/crash/minidump.h"
#include "tests/platform/crash/elf_build_id.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using prov::crash::Minidump;
using prov::crash::ParseMinidump;

struct ChildResult {
    bool signaled = false;
    int signal = 0;
    int exitCode = -1;
    pid_t pid = 0;
};

class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.File("bin"));
        fs::create_directories(m_dir.File("cwd"));
        fs::copy_file(CRASH_CHILD_PATH, Child());
    }

    std::string Child() const { return m_dir.File("bin/crash_child"); }
    std::string Dump() const { return m_dir.File("bin/tool_error.dmp"); }

    // Runs the child with `mode`, its working directory elsewhere.
    ChildResult Run(const char* mode) {
        ChildResult result;
        std::string cwd = m_dir.File("cwd");
        std::string exe = Child();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            if (chdir(cwd.c_str()) != 0) {
                _exit(90);
            }
            execl(exe.c_str(), exe.c_str(), mode, static_cast<char*>(nullptr));
            _exit(91);
        }
        result.pid = pid;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid) {
            result.signaled = WIFSIGNALED(status);
            result.signal = result.signaled ? WTERMSIG(status) : 0;
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return result;
    }

    Minidump ReadDump() {
        std::string error;
        auto dump = ParseMinidump(prov::test::TempDir::Read(Dump()), &error);
        EXPECT_TRUE(dump.has_value()) << error;
        return dump.value_or(Minidump{});
    }

    prov::test::TempDir m_dir;
};

// How the child dies and what the dump must say about it.
struct CrashCase {
    const char* mode;
    int signal;
    bool faultAtSixteen;  // the fault address is the address written to
    bool faultAtInstruction;
    bool ownThread;  // the crash happens on a thread other than the main one
    bool overflow;   // the stack pointer has run off its stack into the guard below it
};
constexpr CrashCase kCases[] = {
    {"segv", SIGSEGV, true, false, false, false},
    {"bus", SIGBUS, false, false, false, false},
    {"ill", SIGILL, false, true, false, false},
    {"fpe", SIGFPE, false, true, false, false},
    {"abort", SIGABRT, false, false, false, false},
    {"thread", SIGSEGV, true, false, true, false},
    {"locked", SIGSEGV, true, false, false, false},
    {"overflow", SIGSEGV, false, false, false, true},
    {"thread-overflow", SIGSEGV, false, false, true, true},
};

TEST_F(CrashHandlerTest, EachFatalSignalWritesAMinidumpBesideTheProgram) {
    const std::string childBuildId = prov::test::FileBuildId(Child());
    ASSERT_FALSE(childBuildId.empty()) << "crash_child is linked without a build-id";
    for (const CrashCase& c : kCases) {
        SCOPED_TRACE(c.mode);
        fs::remove(Dump());
        ChildResult r = Run(c.mode);
        ASSERT_TRUE(r.signaled) << "exit code " << r.exitCode;
        EXPECT_EQ(r.signal, c.signal);  // the default action followed
        ASSERT_TRUE(fs::exists(Dump()));
        EXPECT_FALSE(fs::exists(m_dir.File("cwd/tool_error.dmp")));
        Minidump d = ReadDump();
        ASSERT_TRUE(d.hasException);
        EXPECT_EQ(d.exceptionCode, static_cast<std::uint32_t>(c.signal));
        EXPECT_EQ(d.processorArchitecture, 9);  // x86-64
        for (std::uint32_t type : {prov::crash::kSystemInfoStream, prov::crash::kThreadListStream,
                                   prov::crash::kModuleListStream}) {
            EXPECT_NE(std::find(d.streamTypes.begin(), d.streamTypes.end(), type),
                      d.streamTypes.end())
                << type;
        }
        if (c.ownThread) {
            EXPECT_NE(d.exceptionThreadId, static_cast<std::uint32_t>(r.pid));
        } else {
            EXPECT_EQ(d.exceptionThreadId, static_cast<std::uint32_t>(r.pid));
        }
        const prov::crash::MinidumpThread* crashed = nullptr;
        for (const auto& t : d.threads) {
            if (t.id == d.exceptionThreadId) {
                crashed = &t;
            }
        }
        ASSERT_NE(crashed, nullptr);
        EXPECT_EQ(crashed->contextSize, prov::crash::kAmd64ContextSize);
        EXPECT_NE(crashed->instructionPointer, 0u);
        ASSERT_GT(crashed->stackSize, 0u);
        if (c.overflow) {
            // The stack that overflowed, not the signal stack the handler ran on: it
            // begins just above the pointer, and holds the recursion (512-byte frames)
            // down to its first callers, well beyond what one dump keeps of a live stack.
            EXPECT_GT(crashed->stackStart, crashed->stackPointer);
            EXPECT_LE(crashed->stackStart - crashed->stackPointer, 2u << 20);
            EXPECT_GT(crashed->stackSize, 1u << 20);
        } else {
            EXPECT_GE(crashed->stackPointer, crashed->stackStart);
            EXPECT_LT(crashed->stackPointer, crashed->stackStart + crashed->stackSize);
        }
        if (c.faultAtSixteen) {
            EXPECT_EQ(d.exceptionAddress, 16u);
        }
        if (c.faultAtInstruction) {
            EXPECT_EQ(d.exceptionAddress, crashed->instructionPointer);
        }
        // The program's record names it, places it and says which build it is.
        bool childListed = false;
        for (const auto& m : d.modules) {
            if (m.name == Child()) {
                childListed = true;
                EXPECT_GT(m.size, 0u);
                EXPECT_NE(m.base, 0u);
                EXPECT_EQ(m.buildId, childBuildId);
            }
        }
        EXPECT_TRUE(childListed);
        EXPECT_NE(d.linuxMaps.find(Child()), std::string::npos);
    }
}

TEST_F(CrashHandlerTest, EveryThreadIsInTheDumpWithItsRegistersAndStack) {
    ChildResult r = Run("threads");
    ASSERT_TRUE(r.signaled);
    Minidump d = ReadDump();
    ASSERT_EQ(d.threads.size(), 5u) << "the crashing thread and the four waiting ones";
    EXPECT_EQ(d.threads[0].id, d.exceptionThreadId) << "the crashing thread comes first";
    std::set<std::uint32_t> ids;
    for (const auto& t : d.threads) {
        SCOPED_TRACE(t.id);
        ids.insert(t.id);
        EXPECT_EQ(t.contextSize, prov::crash::kAmd64ContextSize);
        EXPECT_NE(t.instructionPointer, 0u);
        ASSERT_GT(t.stackSize, 0u);
        EXPECT_GE(t.stackPointer, t.stackStart);
        EXPECT_LT(t.stackPointer, t.stackStart + t.stackSize);
    }
    EXPECT_EQ(ids.size(), 5u) << "each thread once";
}

TEST_F(CrashHandlerTest, ASecondCrashReplacesTheFirstDump) {
    m_dir.Write("bin/tool_error.dmp", std::string(8 << 20, 'x'));  // larger than any dump
    ASSERT_TRUE(Run("segv").signaled);
    EXPECT_LT(fs::file_size(Dump()), 8u << 20);
    EXPECT_EQ(ReadDump().exceptionCode, static_cast<std::uint32_t>(SIGSEGV));
    ASSERT_TRUE(Run("abort").signaled);
    EXPECT_EQ(ReadDump().exceptionCode, static_cast<std::uint32_t>(SIGABRT));
}

TEST_F(CrashHandlerTest, ADumpThatCannotBeWrittenStillEndsByTheSignal) {
    // The dump's place taken by a directory, or a full disk: no dump, but the crash goes
    // on to the default action as it would without the handler, and nothing there is lost.
    struct Case {
        const char* what;
        void (*make)(const std::string& dump);
    };
    const Case cases[] = {
        {"directory", [](const std::string& dump) { fs::create_directory(dump); }},
        {"full disk", [](const std::string& dump) { fs::create_symlink("/dev/full", dump); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Dump());
        c.make(Dump());
        ChildResult r = Run("segv");
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(r.signal, SIGSEGV);
    }
    EXPECT_TRUE(fs::is_symlink(Dump()));
    fs::remove(Dump());
    fs::create_directory(Dump());
    m_dir.Write("bin/tool_error.dmp/kept", "evidence");
    ASSERT_TRUE(Run("abort").signaled);
    EXPECT_EQ(prov::test::TempDir::Read(m_dir.File("bin/tool_error.dmp/kept")), "evidence");
}

TEST_F(CrashHandlerTest, WithoutTheLockAnotherFilterTakesOver) {
    // The counterpart of the "locked" case above: there the same replacement returns null
    // and the dump is still written.
    ChildResult r = Run("replace");
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.exitCode, 42);
    EXPECT_FALSE(fs::exists(Dump()));
}

// The dump holds a thread's stack: a new one is for the station's group only, whatever
// the umask, and a link of either kind at its path is never written through.
TEST_F(CrashHandlerTest, DumpIsGroupOnlyAndNeverWrittenThroughALink) {
    mode_t old = umask(0);
    ChildResult r = Run("segv");
    umask(old);
    ASSERT_TRUE(r.signaled);
    EXPECT_EQ(fs::status(Dump()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::group_write);

    fs::remove(Dump());
    std::string victim = m_dir.Write("victim", "keep");
    fs::create_symlink(victim, Dump());
    ASSERT_TRUE(Run("segv").signaled);
    EXPECT_EQ(prov::test::TempDir::Read(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(Dump()));

    // A hard link: the same file under a second name, neither truncated nor written.
    fs::remove(Dump());
    fs::create_hard_link(victim, Dump());
    ASSERT_TRUE(Run("segv").signaled);
    EXPECT_EQ(prov::test::TempDir::Read(victim), "keep");
}

}  // namespace
