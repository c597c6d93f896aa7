// provisor-cli run and check-config, end to end on the simulated bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/station_fixture.h"

namespace prov::test {
namespace {

// exitCode stays -1 if the command could not start or did not exit normally. events holds each
// output line that parsed as JSON, and output holds all text, stderr included.
struct Result {
    int exitCode = -1;
    std::vector<nlohmann::json> events;
    std::string output;
};

Result RunCli(const std::string& args) {
    Result result;
    // 2>&1 merges stderr into the pipe, so error messages show up in `output` for the text checks.
    std::string command = std::string(PROVISOR_CLI_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        result.output += line;
        // Parsing with exceptions off marks a non-JSON line as discarded, so plain messages stay
        // out of `events`.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded()) {
            result.events.push_back(event);
        }
    }
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class CliRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writes a config with ResetAfterWrite and SetAvbLock on, and a minimal English language
        // file. pa.bin is 1052 bytes; BadInputsAreReported shows one byte fewer is rejected.
        m_dir.Write("prog/config.ini", Utf16File(ConfigIni("ResetAfterWrite=1\nSetAvbLock=1\n")));
        m_dir.Write("prog/Lang/English.ini", Utf16File(kEnglishIni));
        m_dir.Write("pa.bin", std::string(1052, 'P'));
        m_dir.Write("cer.bin", std::string(256, 'C'));
    }
    Result Run(const std::string& scenario) {
        m_dir.Write("scenario.json", scenario);
        // Every run shares the same store, attribute files and speed, and ends once the bench is
        // idle.
        return RunCli("run --json --until-idle --speed 50 --dir " + m_dir.File("prog") +
                      " --store " + m_dir.File("machine.db") + " --perm-attr " +
                      m_dir.File("pa.bin") + " --perm-attr-cer " + m_dir.File("cer.bin") +
                      " --scenario " + m_dir.File("scenario.json"));
    }
    static std::vector<nlohmann::json> Of(const Result& r, const std::string& kind) {
        std::vector<nlohmann::json> out;
        for (const auto& e : r.events) {
            // value() with a default means an event without an "event" field simply does not match
            // instead of throwing.
            if (e.value("event", "") == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    TempDir m_dir;
};

// One controller, bus 1, with 4 root ports and a hub on port 1. So scenario port "1-1.1" (hub port
// 1 behind root port 1) is reported as location "1-1-1", and "1-2" stays "1-2".
constexpr const char* kTree = R"("controllers": [{"bus": 1, "ports": 4, "hubs": [{"port": 1}]}])";

TEST_F(CliRunTest, AllDevicesProvisionedEndsWithZero) {
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0, "latency": {"write_ms": 30, "reset_ms": 200}},
        {"name": "b", "port": "1-1.2", "plug_ms": 400},
        {"name": "c", "port": "1-2", "plug_ms": 800}]})");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    auto results = Of(r, "result");
    ASSERT_EQ(results.size(), 3u) << r.output;
    std::set<std::string> locations;
    for (const auto& e : results) {
        EXPECT_TRUE(e["success"].get<bool>());
        locations.insert(e["location"].get<std::string>());
    }
    EXPECT_EQ(locations, (std::set<std::string>{"1-1-1", "1-1-2", "1-2"}));
    auto counters = Of(r, "counters");
    ASSERT_FALSE(counters.empty());
    // Counters are five-digit, zero-padded strings.
    EXPECT_EQ(counters.back()["success"], "00003");
    EXPECT_EQ(counters.back()["total"], "00003");
    // The row of a device shows its steps in order.
    std::vector<std::string> steps;
    for (const auto& e : Of(r, "row")) {
        // Row 1 holds device a, the first one plugged. The row is sent again while its status is
        // unchanged, so consecutive repeats and empty statuses are skipped, leaving only the step
        // changes.
        if (e["row"] == 1 && !e["status"].get<std::string>().empty() &&
            (steps.empty() || steps.back() != e["status"])) {
            steps.push_back(e["status"]);
        }
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"Testing", "Writing 1", "Writing 2", "Writing 3", "Done"}));
    ASSERT_FALSE(Of(r, "end").empty());
    EXPECT_EQ(Of(r, "end").back()["exit_code"], 0);
}

TEST_F(CliRunTest, AFailedJobMakesTheExitCodeOne) {
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0},
        {"name": "b", "port": "1-1.2", "plug_ms": 100, "ready": false}]})");
    // A single failed job (b is not ready) turns the exit code to 1, even though a succeeded.
    EXPECT_EQ(r.exitCode, 1) << r.output;
    auto counters = Of(r, "counters");
    ASSERT_FALSE(counters.empty());
    EXPECT_EQ(counters.back()["failure"], "00001");
    EXPECT_EQ(counters.back()["success"], "00001");
}

TEST_F(CliRunTest, WritesNeverConfirmedAreSaidAndCounted) {
    // Device b takes every item but never answers a vendor write: a success, with each
    // unconfirmed item told and the job counted beside the counters.
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0},
        {"name": "b", "port": "1-1.2", "plug_ms": 100,
         "faults": [{"fault": "no_status", "opcode": "0x26", "times": 100}]}]})");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<int> items;
    for (const auto& e : Of(r, "unconfirmed")) {
        EXPECT_EQ(e["location"], "1-1-2");
        EXPECT_EQ(e["err"], -4);
        items.push_back(e["item"].get<int>());
    }
    // One unconfirmed event per item, numbered 1 to 3 in order.
    EXPECT_EQ(items, (std::vector<int>{1, 2, 3})) << r.output;
    for (const auto& e : Of(r, "result")) {
        EXPECT_TRUE(e["success"].get<bool>());
        // Only b's result counts unconfirmed items; a's result counts none.
        EXPECT_EQ(e["unconfirmed"], e["location"] == "1-1-2" ? 3 : 0) << e.dump();
        // Every item went on the wire whole: its length and digest are told.
        ASSERT_EQ(e["items"].size(), 3u) << e.dump();
        EXPECT_EQ(e["items"][0]["length"], 2048) << e.dump();
        EXPECT_EQ(e["items"][0]["sha256"].get<std::string>().size(), 64u) << e.dump();
    }
    ASSERT_FALSE(Of(r, "counters").empty());
    // Counts jobs with unconfirmed items (1), not the items themselves (3).
    EXPECT_EQ(Of(r, "counters").back()["unconfirmed"], 1);
    ASSERT_FALSE(Of(r, "end").empty());
    EXPECT_EQ(Of(r, "end").back()["unconfirmed"], 1);
    // The journal's summary counts the same jobs.
    Result summary = RunCli("journal summary --json --store " + m_dir.File("machine.db"));
    ASSERT_EQ(summary.events.size(), 1u) << summary.output;
    EXPECT_EQ(summary.events[0].at("jobs_with_unconfirmed_items"), 1) << summary.output;
}

TEST_F(CliRunTest, PulledDeviceResultNamesWhereItRanAndWhy) {
    // The device is pulled while its first item is being written. Its row is cleared by
    // the time the job reports: the result still names the port it ran on, and the cause.
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0, "unplug_ms": 1500,
         "latency": {"write_ms": 3000}}]})");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    auto results = Of(r, "result");
    ASSERT_EQ(results.size(), 1u) << r.output;
    EXPECT_FALSE(results[0]["success"].get<bool>());
    EXPECT_EQ(results[0]["location"], "1-1-1");
    EXPECT_EQ(results[0]["cause"], "device gone");
    EXPECT_EQ(results[0]["unconfirmed"], 0) << "a failed job has nothing unconfirmed";
}

// A file where the log directory should be: the station works without a log, says so,
// and leaves the file as it was.
TEST_F(CliRunTest, LogPathThatIsAFileRunsWithoutALogAndSaysSo) {
    // Write returns the path, used below to check the file was left untouched.
    std::string log = m_dir.Write("prog/Log", "not a directory");
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0}]})");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Log is a file, not a directory: this run keeps no log"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(TempDir::Read(log), "not a directory");
}

TEST_F(CliRunTest, BadInputsAreReported) {
    // One byte short of the attribute size, with a scenario that has no devices. The run stops
    // with exit 1 and the size message.
    m_dir.Write("short.bin", std::string(1051, 'x'));
    m_dir.Write("scenario.json", std::string("{") + kTree + "}");
    Result r = RunCli("run --until-idle --dir " + m_dir.File("prog") + " --store " +
                      m_dir.File("machine.db") + " --perm-attr " + m_dir.File("short.bin") +
                      " --scenario " + m_dir.File("scenario.json"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("File Size Error!"), std::string::npos) << r.output;

    // An empty controller list is refused with exit 2, apart from the 1 of a failed run or a bad
    // input file.
    r = Run(R"({"controllers": []})");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("non-empty"), std::string::npos) << r.output;

    // A directory or a FIFO named as the scenario: a clear refusal, no abort, no hang.
    ASSERT_EQ(mkfifo(m_dir.File("fifo.json").c_str(), 0600), 0);
    // "prog" is a directory.
    for (const char* name : {"prog", "fifo.json"}) {
        SCOPED_TRACE(name);
        r = RunCli("run --until-idle --dir " + m_dir.File("prog") + " --scenario " +
                   m_dir.File(name));
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_NE(r.output.find("not a regular file"), std::string::npos) << r.output;
    }
}

TEST_F(CliRunTest, CheckConfigReportsSettingsOrTheFailingLine) {
    // The language files the station ships hold every key the program reads.
    for (const char* name : {"English.ini", "Chinese.ini"}) {
        // Overwrites the fixture's minimal English.ini with the shipped files.
        std::filesystem::copy_file(std::string(PROVISOR_SOURCE_DIR) + "/data/Lang/" + name,
                                   m_dir.File(std::string("prog/Lang/") + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    Result r = RunCli("check-config --dir " + m_dir.File("prog"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("SetAvbLock: on"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("English.ini"), std::string::npos);
    // check-config must not create the log directory that a run would.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("prog/Log"))) << "a check changes nothing";

    // The same file cut in half: the keys of its second half are named and the check fails.
    const std::string whole = TempDir::Read(m_dir.File("prog/Lang/English.ini"));
    // Division binds tighter than &, so this is half the size rounded down to even. 1003 bytes
    // gives 501, then 500, which keeps the UTF-16LE units whole.
    m_dir.Write("prog/Lang/English.ini", whole.substr(0, whole.size() / 2 & ~size_t{1}));
    r = RunCli("check-config --dir " + m_dir.File("prog"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(r.output.find("configuration OK"), std::string::npos) << r.output;
    for (const char* key : {"[PROMPT] IDS_WRITE_KEY_OK", "[PROMPT] IDS_TESTING_DEVICE"}) {
        EXPECT_NE(r.output.find(std::string("English.ini lacks ") + key), std::string::npos)
            << r.output;
    }

    // A language file that is a FIFO is refused at once, not waited on.
    std::filesystem::remove(m_dir.File("prog/Lang/English.ini"));
    ASSERT_EQ(mkfifo(m_dir.File("prog/Lang/English.ini").c_str(), 0600), 0);
    r = RunCli("check-config --dir " + m_dir.File("prog"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Setting Multi Language failed!"), std::string::npos) << r.output;
    std::filesystem::remove(m_dir.File("prog/Lang/English.ini"));
    m_dir.Write("prog/Lang/English.ini", Utf16File(kEnglishIni));

    // A config with only a Language section: the missing System section fails the load.
    m_dir.Write("prog/config.ini", Utf16File("[Language]\nKinds=1\nSelected=1\nLangPath=Lang/\n"
                                             "Lang1File=English.ini\n"));
    r = RunCli("check-config --dir " + m_dir.File("prog"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("LoadConfig-->GetSection System failed"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Loading config file failed!"), std::string::npos);
}

TEST_F(CliRunTest, JournalListsAndSummarisesWhatTheRunDid) {
    Result r = Run(std::string("{") + kTree + R"(, "devices": [
        {"name": "a", "port": "1-1.1", "plug_ms": 0},
        {"name": "b", "port": "1-1.2", "plug_ms": 100, "ready": false},
        {"name": "c", "port": "1-2", "plug_ms": 200}]})");
    ASSERT_EQ(r.exitCode, 1) << r.output;  // b failed
    // These options point the journal commands at journal.db beside the run's files.
    const std::string file = " --dir " + m_dir.File("prog") + " --file " + m_dir.File("journal.db");

    Result list = RunCli("journal list --format jsonl" + file);
    ASSERT_EQ(list.exitCode, 0) << list.output;
    ASSERT_EQ(list.events.size(), 3u) << list.output;
    std::set<std::string> failed;
    for (const auto& job : list.events) {
        // A successful job lists its three items; a failed one lists none.
        EXPECT_EQ(job.at("items").size(), job.at("outcome") == "success" ? 3u : 0u);
        if (job.at("outcome") == "failure") {
            failed.insert(job.at("location").get<std::string>());
            EXPECT_EQ(job.at("status_key"), "IDS_TEST_DEVICE_ERROR");
            EXPECT_EQ(job.at("result_code"), -6);
        }
    }
    EXPECT_EQ(failed, std::set<std::string>{"1-1-2"});

    Result csv = RunCli("journal list --format csv --outcome failure" + file);
    // Two lines of output for the one failed job.
    EXPECT_EQ(std::count(csv.output.begin(), csv.output.end(), '\n'), 2) << csv.output;

    Result summary = RunCli("journal summary --json" + file);
    ASSERT_EQ(summary.exitCode, 0) << summary.output;
    ASSERT_EQ(summary.events.size(), 1u) << summary.output;
    EXPECT_EQ(summary.events[0].at("jobs"), 3);
    EXPECT_EQ(summary.events[0].at("per_port").size(), 3u);
    EXPECT_EQ(summary.events[0].at("failures").at(0).at("result_code"), -6);

    // An unreadable date is refused with exit 2. A missing journal file gives exit 1 and is named
    // in the output.
    EXPECT_EQ(RunCli("journal list --from yesterday" + file).exitCode, 2);
    Result missing = RunCli("journal list --file " + m_dir.File("none.db"));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("none.db"), std::string::npos) << missing.output;
}

// GET `path` from 127.0.0.1:port; the whole answer, status line first.
std::string HttpGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // If the socket or connect fails, the answer stays empty and the status checks below fail.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.0 makes the server close after answering, so the read loop below ends at end of
        // file.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// `journal serve` runs its server from the module beside the program (the program itself
// does not link the HTTP library): it serves the page and the run's journal, and ends
// cleanly on SIGTERM.
TEST_F(CliRunTest, JournalServeAnswersFromItsModule) {
    Result r = Run(std::string("{") + kTree +
                   R"(, "devices": [{"name": "a", "port": "1-1.1", "plug_ms": 0}]})");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string journal = m_dir.File("journal.db");
    // fork and execl, unlike popen, give the pid needed to send SIGTERM later.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends both streams into the pipe. _Exit(127) leaves at once if exec fails, so the
    // child never runs the test's own cleanup.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execl(PROVISOR_CLI_PATH, PROVISOR_CLI_PATH, "journal", "serve", "--file", journal.c_str(),
                "--port", "0", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(out[1]);
    FILE* output = ::fdopen(out[0], "r");
    char line[1024] = {};
    const bool told = std::fgets(line, sizeof line, output) != nullptr;
    const char* at = std::strstr(line, "http://127.0.0.1:");
    // --port 0 lets the system choose a port; the first line names it, and atoi stops at the first
    // non-digit.
    const int port = at != nullptr ? std::atoi(at + std::strlen("http://127.0.0.1:")) : 0;
    const std::string page = port > 0 ? HttpGet(port, "/") : "";
    const std::string view = port > 0 ? HttpGet(port, "/api/view?window=day") : "";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(output);

    ASSERT_TRUE(told && port > 0) << line;
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_EQ(view.rfind("HTTP/1.1 200", 0), 0u) << view.substr(0, 300);
    EXPECT_NE(view.find("\"ok\":true"), std::string::npos) << view.substr(0, 300);
    // Exit status 0 after SIGTERM means the server shut down cleanly.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace prov::test
