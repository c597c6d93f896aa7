#pragma once
// A station brought up the way the program does it, on the recording window: a program
// directory of its own (config.ini, Lang/, Log/), an empty simulated USB tree, a machine
// store in the temp directory and a log kept in memory. The clock runs 50 times faster
// than real time, so the monitor's 200 ms polls cost 4 ms.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/dialog_template.h"
#include "app/core/key_file_command.h"
#include "app/core/provisor_dlg.h"
#include "platform/store/machine_store.h"
#include "platform/topology/sim_topology.h"
#include "platform/usb/sim_usb_backend.h"
#include "platform/window/recording_window.h"
#include "sim/scaled_clock.h"
#include "support/recording_log.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

namespace prov::test {

// Texts of a small language: enough keys for dialog 102 and the prompts the tests read.
inline std::string LanguageText(const std::string& title, const std::string& extraPrompt = "") {
    return "[DIALOG_102]\n"
           "DIALOG_TITLE=" +
           title +
           "\n"
           "BUTTON_1000=Key file\nBUTTON_1001=Start\nBUTTON_1002=Exit\n"
           "LABEL_1009=Key file:\nLABEL_1010=Keys:\nLABEL_1012=Unused:\nLABEL_1014=Created:\n"
           "[PROMPT]\n"
           "IDS_START_BUTTON=Start\nIDS_STOP_BUTTON=Stop\nIDS_STOPPING_BUTTON=Stopping\n"
           "IDS_LOADING_FW_BUTTON=Loading\nIDS_LOADING_FW_FAIL=Key database failed\n" +
           extraPrompt;
}

// config.ini naming the languages Alpha (en.ini) and Beta (de.ini) below Lang/.
inline std::string ConfigText(const std::string& language, const std::string& system) {
    return "[Language]\n" + language + "\n[System]\n" + system + "\n";
}
inline constexpr const char* kTwoLanguages =
    "Kinds=2\nSelected=1\nLangPath=Lang/\nLang1File=en.ini\nLang2File=de.ini";

class StationFixture : public ::testing::Test {
protected:
    ~StationFixture() override { m_dlg.reset(); }

    // Writes `text` as the station's files are: UTF-16LE with a BOM.
    void WriteUtf16(const std::string& name, const std::string& text) {
        m_dir.Write(name, "\xff\xfe" + UnitsToUtf16LeBytes(Utf8ToUtf16(text)));
    }
    // The usual program directory: two languages, all flags off.
    void WriteGoodData(const std::string& system = "ResetAfterWrite=0\nSetAvbLock=0") {
        WriteUtf16("config.ini", ConfigText(kTwoLanguages, system));
        WriteUtf16("Lang/en.ini", LanguageText("Alpha"));
        WriteUtf16("Lang/de.ini", LanguageText("Beta"));
    }

    // Builds the dialog and runs start-up; returns what OnInitDialog returned.
    int InitStation() {
        StationServices services;
        services.window = &m_window;
        services.usb = &m_usb;
        services.topology = &m_topology;
        services.store = m_store.get();
        services.clock = &m_clock;
        services.appDir = m_dir.Path();
        services.log = &m_log;
        services.installCrashHandler = false;
        services.keyFileCommand = MakeKeyFileCommand(m_window);
        m_dlg = std::make_unique<CProvisorDlg>(services);
        return m_dlg->OnInitDialog();
    }

    bool LogHas(const std::string& line) const { return m_log.Contains(line); }

    TempDir m_dir;
    RecordingWindow m_window{MainDialogTemplate()};
    SimTopology m_topology;
    SimUsbBackend m_usb;
    std::unique_ptr<SqliteMachineStore> m_store =
        std::make_unique<SqliteMachineStore>(m_dir.File("machine.db"));
    sim::ScaledClock m_clock{50.0};
    RecordingLog m_log;
    std::unique_ptr<CProvisorDlg> m_dlg;
};

}  // namespace prov::test
