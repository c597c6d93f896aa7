#pragma once
// Test bench for the station's logic: a CProvisorDlg on the recording window, a temp
// program directory with config.ini and an English language file, a machine store on a
// temp file, and the simulated bench for devices (built as the programs build theirs). The test
// thread plays the UI thread: it runs the calls that other threads post to the window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/core/dialog_template.h"
#include "app/core/key_file_command.h"
#include "app/core/provisor_dlg.h"
#include "app/core/station_backends.h"
#include "discovery/jx_scan.h"
#include "platform/store/machine_store.h"
#include "services/registry.h"
#include "sim/scenario.h"
#include "sim/sim_bench.h"
#include "support/clock.h"
#include "support/recording_log.h"
#include "support/text.h"
#include "tests/doubles/recording_window.h"
#include "tests/support/temp_dir.h"

namespace prov::test {

// Time moves when a thread sleeps on it (as with FakeClock), and every sleep yields for a
// moment so that polling threads do not spin. Sleeps of one chosen length can be held:
// they block until released, which freezes a job at a known step (a device latency of
// that length).
class StepClock final : public Clock {
public:
    static constexpr uint32_t kHeldMs = 7777;
    // UTC when no time has passed: 2001-09-09T01:46:40Z, years before any real run.
    static constexpr int64_t kUtcStartMs = 1000000000000;

    LocalTime LocalNow() override { return LocalTime{2026, 5, 4, 3, 2, 1, 0}; }
    int64_t UtcNowMs() override { return kUtcStartMs + m_ms.load(); }
    int64_t MonotonicMs() override { return m_ms.load(); }
    void SleepMs(uint32_t ms) override {
        if (ms == kHeldMs) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_heldNow;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_hold; });
            --m_heldNow;
            return;
        }
        m_ms += ms;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_cv.notify_all();
    }
    // Waits until `n` threads are held (false after a generous real-time bound).
    bool WaitHeld(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_heldNow >= n; });
    }

private:
    std::atomic<int64_t> m_ms{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    int m_heldNow = 0;
};

inline std::string Utf16File(const std::string& utf8) {
    return "\xFF\xFE" + UnitsToUtf16LeBytes(Utf8ToUtf16(utf8));
}

inline constexpr const char* kEnglishIni = R"([DIALOG_102]
DIALOG_TITLE=Provisioning Station
BUTTON_1001=Start
BUTTON_1002=Exit
LISTVIEW_1016_Header_0=No.
LISTVIEW_1016_Header_1=Port
LISTVIEW_1016_Header_2=Status
[PROMPT]
IDS_START_BUTTON=Start
IDS_STOP_BUTTON=Stop
IDS_STOPPING_BUTTON=Stopping...
IDS_CREATE_JXCOMM_ERROR=E-comm
IDS_TESTING_DEVICE=Testing
IDS_TEST_DEVICE_ERROR=E-ready
IDS_NO_MEM0RY=E-memory
IDS_WRITING_PERM_ATTR=Writing 1
IDS_WRITING_RSA_PERM_ATTR=Writing 2
IDS_WRITING_LOCK=Writing 3
IDS_WRITE_PERM_ATTR_ERROR=E-item1
IDS_WRITE_RSA_PERM_ATTR_ERROR=E-item2
IDS_WRITE_LOCK_ERROR=E-item3
IDS_WRITE_KEY_OK=Done
IDS_WRITE_KEY_UNCONFIRMED=Done-unconfirmed
IDS_LOCK_UNCONFIRMED=Done-lock-unconfirmed
)";

// Texts of a small language: enough keys for dialog 102, the key file labels and the
// prompts the tests read.
inline std::string LanguageText(const std::string& title, const std::string& extraPrompt = "") {
    return "[DIALOG_102]\nDIALOG_TITLE=" + title +
           "\nBUTTON_1000=Key file\nBUTTON_1001=Start\nBUTTON_1002=Exit\n"
           "LABEL_1009=Key file:\nLABEL_1010=Keys:\nLABEL_1012=Unused:\nLABEL_1014=Created:\n"
           "[PROMPT]\n"
           "IDS_START_BUTTON=Start\nIDS_STOP_BUTTON=Stop\nIDS_STOPPING_BUTTON=Stopping\n"
           "IDS_LOADING_FW_BUTTON=Loading\nIDS_LOADING_FW_FAIL=Key database failed\n" +
           extraPrompt;
}

// config.ini with the given [Language] and [System] lines.
inline std::string ConfigText(const std::string& language, const std::string& system) {
    return "[Language]\n" + language + "\n[System]\n" + system + "\n";
}
// The [Language] lines naming Alpha (en.ini) and Beta (de.ini) below Lang/.
inline constexpr const char* kTwoLanguages =
    "Kinds=2\nSelected=1\nLangPath=Lang/\nLang1File=en.ini\nLang2File=de.ini";

inline std::string ConfigIni(const std::string& system = "ResetAfterWrite=0\nSetAvbLock=0\n") {
    return "[Language]\nKinds=1\nSelected=1\nLangPath=Lang/\nLang1File=English.ini\n"
           "Lang1FontName=\nLang1FontSize=9\n[System]\n" +
           system;
}

// The sysfs port of test device i (1..16): four hubs of four ports on bus 1; device 17
// sits on bus 2.
inline std::string PortOf(int i) {
    if (i > 16) {
        return "2-" + std::to_string(i - 16);
    }
    return "1-" + std::to_string((i - 1) / 4 + 1) + "." + std::to_string((i - 1) % 4 + 1);
}
inline std::string LocationOf(int i) {
    std::string port = PortOf(i);
    for (char& c : port) {
        if (c == '.') {
            c = '-';
        }
    }
    return port;
}
inline std::string DevicePathOf(int i) {
    return "\\\\?\\USB#VID_3A17&PID_5A21#" + PortOf(i) + kUsbDeviceInterfaceClass;
}

// Scenario with devices d1..dN (no events: the tests plug by hand). `extra` is spliced
// into each device object (e.g. latency or faults), by device number.
inline sim::Scenario MakeScenario(int devices, const std::function<std::string(int)>& extra = {}) {
    std::string json = R"({"controllers": [{"bus": 1, "ports": 4, "hubs": [
        {"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}, {"bus": 2, "ports": 4}], "devices": [)";
    for (int i = 1; i <= devices; ++i) {
        json += (i > 1 ? "," : "");
        json += R"({"name": "d)" + std::to_string(i) + R"(", "port": ")" + PortOf(i) +
                R"(", "events": [])";
        std::string more = extra ? extra(i) : "";
        json += more.empty() ? "}" : ", " + more + "}";
    }
    json += "]}";
    sim::Scenario s;
    std::string error;
    EXPECT_TRUE(sim::ParseScenario(json, s, error)) << error;
    return s;
}

class StationTest : public ::testing::Test {
protected:
    static constexpr int kList = kIdcDeviceList;

    void SetUp() override {
        m_dir.Write("config.ini", Utf16File(ConfigIni()));
        m_dir.Write("Lang/English.ini", Utf16File(kEnglishIni));
        m_store = std::make_unique<SqliteMachineStore>(m_dir.File("machine.db"));
    }
    void TearDown() override { m_dlg.reset(); }

    // The devices of `scenario`, paced by the step clock (the store stays the fixture's).
    void UseBench(sim::Scenario scenario) {
        m_dlg.reset();
        m_bench = nullptr;
        StationBackendOptions options;
        options.devices = StationBackendOptions::Devices::Scenario;
        options.scenario = std::move(scenario);
        options.clock = &m_clock;
        options.openStore = false;
        options.appDir = m_dir.Path() + "/";
        m_backends = std::make_unique<StationBackends>();
        std::string error;
        ASSERT_TRUE(m_backends->Create(options, error)) << error;
        m_bench = m_backends->Bench();
    }
    StationServices Services(RecordingWindow& window, bool withLog) {
        StationServices services;
        services.window = &window;
        m_backends->Fill(services);
        services.store = m_store.get();
        services.log = withLog ? &m_log : nullptr;
        services.installCrashHandler = false;
        services.keyFileCommand = MakeKeyFileCommand(window);
        services.openJournal = m_openJournal;
        return services;
    }
    // Writes `text` as the station's files are: UTF-16LE with a BOM.
    void WriteUtf16(const std::string& name, const std::string& text) {
        m_dir.Write(name, Utf16File(text));
    }
    // A program directory with two languages, Alpha and Beta (all flags off by default).
    void WriteTwoLanguages(const std::string& system = "ResetAfterWrite=0\nSetAvbLock=0") {
        WriteUtf16("config.ini", ConfigText(kTwoLanguages, system));
        WriteUtf16("Lang/en.ini", LanguageText("Alpha"));
        WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    }
    // Builds the dialog and runs start-up; returns OnInitDialog's result.
    int Boot(bool withLog = true) {
        if (!m_bench) {
            UseBench(MakeScenario(2));
        }
        StationServices services = Services(m_window, withLog);
        if (m_topology != nullptr) {
            services.topology = m_topology;
        }
        if (m_usb != nullptr) {
            services.usb = m_usb;
        }
        services.startThread = m_startThread;
        m_dlg = std::make_unique<CProvisorDlg>(services);
        return m_dlg->OnInitDialog();
    }
    // Restarts the program on the same store and devices (new dialog, new window).
    void Reboot() {
        m_dlg.reset();
        m_window2 = std::make_unique<RecordingWindow>(MainDialogTemplate());
        m_dlg = std::make_unique<CProvisorDlg>(Services(*m_window2, true));
        ASSERT_EQ(m_dlg->OnInitDialog(), 1);
        m_active = m_window2.get();
    }
    RecordingWindow& Window() { return *m_active; }

    // Runs posted calls until `done` holds (false when it never does within a generous
    // real-time bound: the threads involved are stuck).
    template <class Done>
    bool PumpUntil(Done done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            Window().PumpPosted();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }
    // Everything the station was told about is handled and shown.
    bool Settle() {
        return PumpUntil([&] { return m_dlg->IsQuiescent() && Window().PostedPending() == 0; });
    }
    bool Plug(int i) { return m_bench->Plug("d" + std::to_string(i)) && Settle(); }
    bool Unplug(int i) { return m_bench->Unplug("d" + std::to_string(i)) && Settle(); }

    std::string Cell(int row, int column) {
        return Window().ListGetItemText(kList, row - 1, column);
    }
    std::optional<ColorRef> Color(int row) { return Window().ListGetRowColor(kList, row - 1); }
    int RowOf(int device) {
        for (const auto& [row, entry] : m_dlg->RowTable()) {
            if (entry.location == LocationOf(device)) {
                return row;
            }
        }
        return 0;
    }
    // The port map values in the store, in creation order.
    std::vector<std::pair<std::string, uint32_t>> StoredMap() {
        std::vector<std::pair<std::string, uint32_t>> values;
        cm::cmRegistry reg(cm::cmRegCreate, *m_store);
        if (reg.OpenKey("Software\\Permafix", HKEY_LOCAL_MACHINE, KEY_QUERY_VALUE)) {
            for (size_t i = 0; i < reg.EntryCount(); ++i) {
                values.emplace_back(reg.EntryAt(i).GetName(), reg.EntryAt(i).GetNumber());
            }
        }
        return values;
    }
    void StoreValue(const std::string& name, uint32_t row) {
        cm::cmRegistry reg(cm::cmRegCreate, *m_store);
        ASSERT_TRUE(reg.OpenKey("Software\\Permafix", HKEY_LOCAL_MACHINE,
                                KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY));
        reg.Entry(name).SetNumber(row);
    }
    bool LogHas(const std::string& line) const { return m_log.Contains(line); }
    bool HasLogLine(const std::string& part) {
        for (const auto& line : m_log.Lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_dir;
    StepClock m_clock;
    RecordingLog m_log;
    RecordingWindow m_window{MainDialogTemplate()};
    std::unique_ptr<RecordingWindow> m_window2;
    RecordingWindow* m_active = &m_window;
    std::unique_ptr<SqliteMachineStore> m_store;
    std::unique_ptr<StationBackends> m_backends;
    sim::SimBench* m_bench = nullptr;  // the backends' bench
    // Handed to the dialog as its journal opener (empty: no journal).
    std::function<std::unique_ptr<journal::JobJournal>(const std::string&, cmLog*)> m_openJournal;
    // Used by Boot instead of the bench's topology, pipe layer and std::thread when set.
    TopologyBackend* m_topology = nullptr;
    UsbBackend* m_usb = nullptr;
    std::function<std::thread(std::function<void()>)> m_startThread;
    std::unique_ptr<CProvisorDlg> m_dlg;  // last: goes first
};

}  // namespace prov::test
