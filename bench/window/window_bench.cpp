// Costs on the UI thread that grow with what the window shows: one resize (layout of the
// 14 controls, column 2, row height) and applying a language to the main dialog.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/dialog_template.h"
#include "app/core/layout.h"
#include "services/multi_language.h"
#include "support/text.h"
#include "tests/doubles/recording_window.h"

namespace {

// The list gets three columns, 50, 110 and 420 wide, and 16 rows labelled "1" to "16". This is the
// shape that both the layout and the language code work on here.
void SetUpList(prov::DialogWindow& w) {
    w.ListInsertColumn(prov::kIdcDeviceList, 0, "", 50, prov::ColumnAlign::Center);
    w.ListInsertColumn(prov::kIdcDeviceList, 1, "", 110, prov::ColumnAlign::Center);
    w.ListInsertColumn(prov::kIdcDeviceList, 2, "", 420, prov::ColumnAlign::Center);
    for (int r = 0; r < 16; ++r) {
        w.ListInsertItem(prov::kIdcDeviceList, r, std::to_string(r + 1));
    }
}

void BM_ResizeHandler(benchmark::State& state) {
    prov::RecordingWindow w(prov::MainDialogTemplate());
    SetUpList(w);
    prov::DialogLayout layout;
    // The minimum size is measured and a first layout is done before timing, so each iteration
    // times only a resize of an already laid-out dialog.
    layout.MeasureMinimumSize(w);
    layout.LayoutControls(w, true);
    int step = 0;
    for (auto _ : state) {
        // The width cycles through 50 values from 605 to 997 in steps of 8, and the height through
        // 30 values from 600 to 774 in steps of 6. Since the two cycles have different lengths, a
        // width and height pair repeats only every 150 steps.
        int width = 605 + (step % 50) * 8;
        int height = 600 + (step % 30) * 6;
        ++step;
        w.Resize(prov::kSizeRestored, width, height);
        layout.OnSize(w, prov::kSizeRestored, width, height);
        if (step % 1024 == 0) {
            w.ClearCalls();  // keep the fake's call log small
        }
    }
}
BENCHMARK(BM_ResizeHandler);

void BM_SetLanguageString(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "provisor-bench-lang").string();
    std::filesystem::create_directories(dir);
    // The section holds the title, 8 button texts, 12 label texts and 3 list header texts. 102 is
    // the dialog id that AddWindow registers the window under below.
    std::string text = "[DIALOG_102]\r\nDIALOG_TITLE=Station\r\n";
    for (int id : {1000, 1001, 1002, 1021, 1022, 1024, 1026, 1027}) {
        text += "BUTTON_" + std::to_string(id) + "=Button " + std::to_string(id) + "\r\n";
    }
    for (int id : {1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1012, 1014, 1019, 1020}) {
        text += "LABEL_" + std::to_string(id) + "=Label " + std::to_string(id) + "\r\n";
    }
    for (int c = 0; c < 3; ++c) {
        text += "LISTVIEW_1016_Header_" + std::to_string(c) + "=H\r\n";
    }
    text += "[PROMPT]\r\n";
    for (int i = 0; i < 60; ++i) {
        text += "IDS_TEXT_" + std::to_string(i) + "=Some status text\r\n";
    }
    // The text is written as UTF-16LE with the FF FE byte order mark in front.
    std::ofstream(dir + "/en.ini", std::ios::binary)
        << std::string("\xFF\xFE", 2) + prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16(text));

    prov::RecordingWindow w(prov::MainDialogTemplate());
    SetUpList(w);
    int ok = 0;
    cmMultiLanguage ml(dir, {{"en.ini", "WenQuanYi Micro Hei", 9}}, nullptr, ok);
    ml.SetCurLang(0);
    ml.AddWindow(&w, 102);
    // Each iteration applies every string to the window again. ClearCalls then stops the fake's
    // call log from growing across iterations.
    for (auto _ : state) {
        benchmark::DoNotOptimize(ml.SetLanguageString());
        w.ClearCalls();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SetLanguageString);

void BM_GetLanguageString(benchmark::State& state) {
    std::string dir = (std::filesystem::temp_directory_path() / "provisor-bench-lookup").string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/en.ini", std::ios::binary)
        << std::string("\xFF\xFE", 2) +
               prov::UnitsToUtf16LeBytes(prov::Utf8ToUtf16("[PROMPT]\r\nIDS_OK=Done\r\n"));
    int ok = 0;
    cmMultiLanguage ml(dir, {{"en.ini", "", 9}}, nullptr, ok);
    ml.SetCurLang(0);
    // The language is applied once, outside the loop, so only the lookup itself is timed.
    ml.SetLanguageString();
    std::string text;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ml.GetLanguageString("PROMPT", "IDS_OK", text));
    }
    std::filesystem::remove_all(dir);
}
// With Threads(8), each of the 8 threads runs the whole function body and builds its own
// cmMultiLanguage from the same file path.
BENCHMARK(BM_GetLanguageString)->Threads(1)->Threads(8);

}  // namespace
BENCHMARK_MAIN();
