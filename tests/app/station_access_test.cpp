// CheckOperatorAccess: an operator who may not write the shared log directory or the
// machine store is told which path, why, and how to be let in. Refusals need a user
// without rights: run as root, the checks run in a child that drops to nobody.
#include "app/core/station_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace prov::test {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `check` as an unprivileged user; it returns 0 when all holds, else a failed
// check's number.
int AsUnprivileged(const std::function<int()>& check) {
    if (geteuid() != 0) {
        return check();
    }
    pid_t child = fork();
    if (child < 0) {
        return 200;
    }
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        _exit(check());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 201;
    }
    return WEXITSTATUS(status);
}

class StationAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);  // others may look inside
        for (const char* sub : {"open", "closed", "open/Log", "closed/Log"}) {
            ASSERT_EQ(mkdir(m_dir.File(sub).c_str(), 0755), 0);
        }
        // What anyone may write, as the shared directories are for the station's group.
        ASSERT_EQ(chmod(m_dir.File("open").c_str(), 0777), 0);
        ASSERT_EQ(chmod(m_dir.File("open/Log").c_str(), 0777), 0);
        m_dir.Write("open/locked.db", "");
        ASSERT_EQ(chmod(m_dir.File("open/locked.db").c_str(), 0644), 0);
    }
    TempDir m_dir;
};

TEST_F(StationAccessTest, WritableOrMissingPathsPass) {
    std::string open = m_dir.File("open/");
    EXPECT_EQ(AsUnprivileged([&] {
                  return CheckOperatorAccess(open + "Log/", open + "machine.db").empty() &&
                                 CheckOperatorAccess(open + "NoLog", open + "no/machine.db").empty()
                             ? 0
                             : 1;
              }),
              0);
}

// Each refusal names the path that stands in the way.
TEST_F(StationAccessTest, PathTheUserMayNotWriteIsNamed) {
    const struct {
        const char* name;
        std::string logDir;
        std::string store;
        std::string named;
        const char* mode;
    } cases[] = {
        {"log directory", m_dir.File("closed/Log/"), m_dir.File("open/machine.db"),
         m_dir.File("closed/Log"), "mode 0755"},
        {"store directory", m_dir.File("open/Log"), m_dir.File("closed/new.db"),
         m_dir.File("closed"), "mode 0755"},
        {"store file", m_dir.File("open/Log"), m_dir.File("open/locked.db"),
         m_dir.File("open/locked.db"), "mode 0644"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AsUnprivileged([&] {
                      std::string line = CheckOperatorAccess(c.logDir, c.store);
                      if (line.find("may not write " + c.named + " (") == std::string::npos) {
                          return 1;
                      }
                      if (line.find(c.mode) == std::string::npos ||
                          line.find('\n') != std::string::npos) {
                          return 2;
                      }
                      return 0;
                  }),
                  0);
    }
}

// A group-writable directory of a group the user is not in: the line says how an
// administrator adds them.
TEST_F(StationAccessTest, RefusalTellsHowToJoinTheGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory another group";
    }
    std::string shared = m_dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    constexpr gid_t kDaemonGroup = 1;  // a group nobody is not in
    ASSERT_EQ(chown(shared.c_str(), 0, kDaemonGroup), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    EXPECT_EQ(AsUnprivileged([&] {
                  std::string line = CheckOperatorAccess(shared, "");
                  return line.find("'adduser nobody daemon'") != std::string::npos &&
                                 line.find("mode 2775") != std::string::npos
                             ? 0
                             : 1;
              }),
              0);
}

}  // namespace
}  // namespace prov::test
