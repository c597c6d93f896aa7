// provisor-cli check-config: runs the configuration and language steps of start-up, as
// the station runs them, so a station can be checked before an operator starts it.
#include <cstdio>
#include <memory>
#include <string>

#include "app/cli/cli_command.h"
#include "app/core/dialog_template.h"
#include "app/core/provisor_dlg.h"
#include "app/core/station_backends.h"
#include "platform/window/headless_window.h"
#include "services/multi_language.h"
#include "support/recording_log.h"

namespace prov {
namespace {

// Only --dir is taken, and it is handed to the backends as their program directory.
struct CheckConfigOptions {
    std::string dir;
};

// Loads each configured language file onto the window as start-up would and names on
// stderr every key the program reads that the file lacks (its text would show empty).
bool EveryLanguageHasEveryKey(CProvisorDlg& dlg, HeadlessWindow& window) {
    // Stays true only if every language applies and lacks no key. A failing language does not stop
    // the loop, so all of them are reported.
    bool complete = true;
    for (size_t i = 0; i < dlg.Languages().size(); ++i) {
        // A fresh log and cmMultiLanguage are made per language, selected by index, so each file
        // is judged on its own. Messages number the languages from 1.
        RecordingLog log;
        int ok = 0;
        cmMultiLanguage language(dlg.LangDir(), dlg.Languages(), &log, ok);
        language.SetCurLang(static_cast<int8_t>(i));
        language.AddWindow(&window, kIddProvisorDialog);
        // ok is set by the constructor. Either it or SetLanguageString returning 0 means the file
        // could not be applied, and its missing keys are then not listed.
        if (ok == 0 || language.SetLanguageString() == 0) {
            std::fprintf(stderr, "language %zu: %s cannot be applied\n", i + 1,
                         dlg.Languages()[i].strFile.c_str());
            complete = false;
            continue;
        }
        for (const std::string& key : language.MissingKeys()) {
            std::fprintf(stderr, "language %zu: %s lacks %s\n", i + 1,
                         dlg.Languages()[i].strFile.c_str(), key.c_str());
            complete = false;
        }
    }
    return complete;
}

int RunCheckConfig(const CheckConfigOptions& options) {
    HeadlessWindow window(MainDialogTemplate());
    RecordingLog log;
    // No thread starts and no device is touched: an empty bench, no store.
    StationBackendOptions backendOptions;
    backendOptions.devices = StationBackendOptions::Devices::None;
    backendOptions.openStore = false;
    backendOptions.appDir = options.dir;
    StationBackends backends;
    std::string error;
    if (!backends.Create(backendOptions, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    StationServices services;
    services.window = &window;
    backends.Fill(services);
    // Set after Fill, so this recording log is the one the dialog writes to, whatever Fill put in
    // the field. Its lines are printed if start-up fails.
    services.log = &log;
    services.installCrashHandler = false;
    CProvisorDlg dlg(services);
    // Failed start-up gives exit 1, printing the logged lines and the caption and text of every
    // message box the headless window recorded.
    if (!dlg.InitConfigAndLanguage()) {
        for (const auto& line : log.Lines()) {
            std::fprintf(stderr, "log: %s\n", line.c_str());
        }
        for (const auto& box : window.MessageBoxes()) {
            std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
        }
        return 1;
    }
    std::printf("program directory: %s\n", dlg.AppDir().c_str());
    std::printf("language directory: %s\n", dlg.LangDir().c_str());
    // The language at LangIndex() is marked as selected.
    for (size_t i = 0; i < dlg.Languages().size(); ++i) {
        const LangProperty& lang = dlg.Languages()[i];
        std::printf("language %zu: %s, font \"%s\" %d pt%s\n", i + 1, lang.strFile.c_str(),
                    lang.strFontName.c_str(), lang.nFontSize,
                    static_cast<int>(i) == dlg.LangIndex() ? " (selected)" : "");
    }
    std::printf("window title: %s\n", window.GetTitle().c_str());
    std::printf("ResetAfterWrite: %s\n", dlg.ResetAfterWrite() ? "on" : "off");
    std::printf("SetAvbLock: %s\n", dlg.SetAvbLock() ? "on" : "off");
    std::printf("VerifyAfterWrite: %s\n", dlg.VerifyAfterWrite() ? "on" : "off");
    // The key check comes last, so a station with a missing key still shows its settings above the
    // errors, yet exits 1.
    if (!EveryLanguageHasEveryKey(dlg, window)) {
        return 1;
    }
    std::printf("configuration OK\n");
    return 0;
}

const CliCommandRegistrar kRegistrar([](CLI::App& app) {
    // Shared with the run lambda so the --dir value CLI11 writes here outlives this setup lambda.
    auto options = std::make_shared<CheckConfigOptions>();
    CLI::App* sub = app.add_subcommand(
        "check-config", "Read config.ini and the language file as start-up does, and report");
    sub->add_option("--dir", options->dir,
                    "Program directory holding config.ini (default: the program's own)");
    return CliCommand{sub, [options] { return RunCheckConfig(*options); }};
});

}  // namespace
}  // namespace prov
