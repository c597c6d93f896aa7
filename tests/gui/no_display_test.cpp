// The built provisor program started where no display can be reached: the options that
// need no window work, and a start says so in one line and ends with the start-up code.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Result {
    int exitCode = -1;  // -1 also when the program died of a signal (an abort)
    std::string out;
    std::string err;
};

// Runs the program with `env` (assignments for env(1), after clearing every display
// variable) and `args`; stdout and stderr are kept apart.
Result RunProgram(const std::string& env, const std::string& args, const std::string& errFile) {
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + env + " " +
                          PROVISOR_GUI_PATH + " " + args + " 2>" + errFile;
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        r.out.append(buf, n);
    }
    int status = pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (FILE* f = std::fopen(errFile.c_str(), "r")) {
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            r.err.append(buf, n);
        }
        std::fclose(f);
    }
    return r;
}

std::string ErrFile() {
    return ::testing::TempDir() + "provisor_no_display_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
}

TEST(NoDisplayTest, HelpAndVersionNeedNoDisplay) {
    Result help = RunProgram("", "--help", ErrFile());
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("usage: provisor"), std::string::npos) << help.out;

    Result version = RunProgram("", "--version", ErrFile());
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, std::string("provisor ") + PROVISOR_VERSION + "\n");

    Result bad = RunProgram("", "--no-such-option", ErrFile());
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("unknown option --no-such-option"), std::string::npos) << bad.err;
}

// No display variable at all, and one naming a display nobody serves (Qt's own failure,
// which would otherwise abort): one line each, exit code 255, no window.
TEST(NoDisplayTest, StartWithoutADisplaySaysSoInOneLine) {
    const struct {
        const char* name;
        const char* env;
    } cases[] = {
        {"no display variable", ""},
        {"a display nobody serves", "DISPLAY=:97 XAUTHORITY=/nonexistent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = RunProgram(c.env, "", ErrFile());
        EXPECT_EQ(r.exitCode, 255) << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
