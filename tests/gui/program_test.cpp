// The station program end to end on Qt (offscreen): the real window built from template
// 102 with the shipped config.ini and language files, a small simulated bench, the
// operator's clicks on Start, Stop and Exit; and start-up failures ending the program with
// -1 after their box. Saves a screenshot of the window as a build artefact.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>

#include "app/core/dialog_template.h"
#include "app/gui/provisor_app.h"
#include "app/gui/station_program.h"
#include "journal/journal_query.h"
#include "journal/sql_source.h"
#include "platform/window/qt/qt_dialog_window.h"
#include "sim/sim_bench.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

// Font configuration keeps a cache for the process's lifetime that the leak checker
// reports at exit; it is the system library's, not the station's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

namespace prov::test {
namespace {

const std::string kDataDir = std::string(PROVISOR_SOURCE_DIR) + "/data/";

QApplication& App() {
    static int argc = 1;
    static char name[] = "gui_program_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds. The deadline only keeps a broken station from
// hanging the test run; nothing is measured against it.
bool RunUntil(const std::function<bool()>& done, int deadlineMs = 60000) {
    QDeadlineTimer deadline(deadlineMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers every message box the program opens with its default button, keeping the text
// and caption, as the operator dismissing it.
class BoxAnswerer {
public:
    BoxAnswerer() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box != nullptr && box->isVisible()) {
                    m_boxes.push_back(
                        {box->windowTitle().toStdString(), box->text().toStdString(), box->icon()});
                    box->done(QMessageBox::Ok);
                }
            }
        });
        m_timer.start(20);
    }
    struct Box {
        std::string caption;
        std::string text;
        QMessageBox::Icon icon;
    };
    const std::vector<Box>& Boxes() const { return m_boxes; }

private:
    QTimer m_timer;
    std::vector<Box> m_boxes;
};

// Five devices, one at a time: two good ones, one whose readiness test reports failure,
// one answering its first write with a wrong tag, one taking its item without ever sending
// the status (written, never confirmed).
constexpr const char* kBench = R"({
  "controllers": [{"bus": 1, "ports": 4, "hubs": [{"port": 2, "ports": 4}]}],
  "devices": [
    {"name": "good1", "port": "1-1", "plug_ms": 0, "latency": {"write_ms": 30}},
    {"name": "good2", "port": "1-2.1", "plug_ms": 1000, "latency": {"write_ms": 30}},
    {"name": "notready", "port": "1-2.2", "plug_ms": 2000, "ready": false},
    {"name": "badtag", "port": "1-2.3", "plug_ms": 3000,
     "faults": [{"fault": "bad_tag", "opcode": "0x26", "times": 4}]},
    {"name": "quiet", "port": "1-2.4", "plug_ms": 4000,
     "faults": [{"fault": "no_status", "opcode": "0x26", "times": 4}]}
  ]
})";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        // The program directory as installed: the shipped config.ini and languages.
        namespace fs = std::filesystem;
        fs::copy_file(kDataDir + "config.ini", m_dir.File("config.ini"));
        fs::copy(kDataDir + "Lang", m_dir.File("Lang"), fs::copy_options::recursive);
        m_options.appDir = m_dir.Path();
        m_options.storeFile = m_dir.File("machine.db");
        m_options.installCrashHandler = false;
    }

    TempDir m_dir;
    ProgramOptions m_options;
};

TEST_F(ProgramTest, RunsABenchWithTheOperatorsClicks) {
    m_options.scenarioFile = m_dir.Write("bench.json", kBench);
    m_options.speed = 10;
    m_options.permAttr = m_dir.Write("attr.bin", std::string(1052, 'p'));
    StationProgram program(m_options);
    std::string error;
    ASSERT_TRUE(program.Create(error)) << error;
    ASSERT_EQ(program.Start(), 0);
    QtDialogWindow& window = program.Window();
    window.show();
    EXPECT_EQ(window.GetTitle(), "Provisioning Station v1.0.1");
    EXPECT_EQ(window.GetText(kIdcPermAttrPath), m_options.permAttr);

    auto* start = qobject_cast<QPushButton*>(window.Control(kIdcStart));
    auto* exit = qobject_cast<QPushButton*>(window.Control(kIdcExit));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(exit, nullptr);
    start->click();
    EXPECT_EQ(start->text().toStdString(), "Stop");
    EXPECT_FALSE(exit->isEnabled());

    CProvisorDlg& dlg = program.Dialog();
    ASSERT_TRUE(RunUntil([&] {
        return program.Bench()->Finished() && dlg.JobsStarted() == 5 && dlg.IsQuiescent() &&
               window.GetText(kIdcTotalValue) == "00005";
    })) << "total "
        << window.GetText(kIdcTotalValue);
    QCoreApplication::processEvents();

    // Each device's row, found by its location in column 1.
    std::map<std::string, int> rowOf;
    for (int row = 0; row < window.ListGetItemCount(kIdcDeviceList); ++row) {
        rowOf[window.ListGetItemText(kIdcDeviceList, row, 1)] = row;
    }
    const struct {
        const char* location;
        ColorRef color;
        const char* status;
    } expected[] = {
        {"1-1", 0x0000FF00, "Done"},
        {"1-2-1", 0x0000FF00, "Done"},
        {"1-2-2", 0x000000FF, "Failed: device not ready"},
        {"1-2-3", 0x000000FF, "Failed: permanent attributes not written"},
        {"1-2-4", 0x0000FF00, "Done, but the device did not confirm every item"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.location);
        ASSERT_EQ(rowOf.count(e.location), 1u);
        const int row = rowOf[e.location];
        EXPECT_EQ(window.ListGetRowColor(kIdcDeviceList, row), e.color);
        EXPECT_EQ(window.ListGetItemText(kIdcDeviceList, row, 2), e.status);
    }
    EXPECT_EQ(window.GetText(kIdcSuccessValue), "00003");
    EXPECT_EQ(window.GetText(kIdcFailureValue), "00002");
    // The unconfirmed job is counted beside the counters, as the journal's summary counts it.
    EXPECT_EQ(window.GetText(kIdcUnconfirmedCaption), "Unconfirmed:");
    EXPECT_EQ(window.GetText(kIdcUnconfirmedValue), "00001");
    auto source = journal::OpenStationSource(m_dir.File("journal.db"), error);
    ASSERT_NE(source, nullptr) << error;
    journal::Summary summary;
    ASSERT_TRUE(journal::Summarise(*source, journal::JobFilter{}, summary, error)) << error;
    EXPECT_EQ(summary.jobs, 5);
    EXPECT_EQ(std::stoll(window.GetText(kIdcUnconfirmedValue)), summary.jobsWithUnconfirmed);

    // The artefact: the window with its coloured rows.
    const std::string shot = std::string(PROVISOR_TEST_ARTIFACT_DIR) + "/provisor_window.png";
    std::filesystem::create_directories(PROVISOR_TEST_ARTIFACT_DIR);
    EXPECT_TRUE(window.grab().save(QString::fromStdString(shot))) << shot;

    start->click();  // Stop: no job runs, so straight back to idle
    EXPECT_EQ(start->text().toStdString(), "Start");
    EXPECT_TRUE(exit->isEnabled());
    exit->click();
    EXPECT_TRUE(dlg.IsClosed());
    EXPECT_TRUE(RunUntil([&] { return !window.isVisible(); }));
}

TEST_F(ProgramTest, CloseBoxIsIgnoredDuringARun) {
    m_options.scenarioFile = m_dir.Write("bench.json", R"({"controllers": [{"bus": 1}]})");
    m_options.start = true;
    StationProgram program(m_options);
    std::string error;
    ASSERT_TRUE(program.Create(error)) << error;
    ASSERT_EQ(program.Start(), 0);
    program.Window().show();
    ASSERT_TRUE(program.Dialog().IsRunning());
    program.Window().close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(program.Window().isVisible());
    EXPECT_FALSE(program.Dialog().IsClosed());
}

struct ShippedLanguageCase {
    const char* selected;
    const char* title;
    const char* start;
    const char* successCaption;
    const char* portHeader;
};
// The shipped config.ini and language files, as the operator sees them.
constexpr ShippedLanguageCase kShippedLanguages[] = {
    {"1", "Provisioning Station v1.0.1", "Start", "Success:", "Port"},
    {"2", "烧写工位 v1.0.1", "开始", "成功:", "端口"},
};

TEST_F(ProgramTest, ShippedLanguagesDressTheWindow) {
    m_options.scenarioFile = m_dir.Write("bench.json", R"({"controllers": [{"bus": 1}]})");
    const std::string config = TempDir::Read(m_dir.File("config.ini"));
    for (const ShippedLanguageCase& c : kShippedLanguages) {
        SCOPED_TRACE(c.selected);
        // The shipped file says Selected=1 (UTF-16LE); this case selects its own language.
        std::string edited = config;
        const std::string from = UnitsToUtf16LeBytes(u"Selected=1");
        const size_t at = edited.find(from);
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, from.size(),
                       UnitsToUtf16LeBytes(Utf8ToUtf16(std::string("Selected=") + c.selected)));
        m_dir.Write("config.ini", edited);

        StationProgram program(m_options);
        std::string error;
        ASSERT_TRUE(program.Create(error)) << error;
        ASSERT_EQ(program.Start(), 0);
        QtDialogWindow& window = program.Window();
        EXPECT_EQ(window.GetTitle(), c.title);
        EXPECT_EQ(window.GetText(kIdcStart), c.start);
        EXPECT_EQ(window.GetText(kIdcSuccessCaption), c.successCaption);
        EXPECT_EQ(window.GetText(kIdcSuccessValue), "00000");
        EXPECT_EQ(window.ListGetColumnText(kIdcDeviceList, 1), c.portHeader);
    }
}

struct ExitCase {
    const char* name;
    std::function<void(TempDir&)> breakData;
    const char* box;
};

// Start-up failures through the application object: the box, then exit code -1 without
// the window ever being shown.
const ExitCase kExitCases[] = {
    {"NoConfig", [](TempDir& d) { std::filesystem::remove(d.File("config.ini")); },
     "Loading config file failed!"},
    {"NoLanguageFile", [](TempDir& d) { std::filesystem::remove(d.File("Lang/Chinese.ini")); },
     "Loading config file failed!"},
    {"LanguageFileEmpty", [](TempDir& d) { d.Write("Lang/English.ini", ""); },
     "Setting Multi Language failed!"},
};

TEST_F(ProgramTest, StartUpFailureShowsTheBoxAndReturnsMinusOne) {
    m_options.scenarioFile = m_dir.Write("bench.json", R"({"controllers": [{"bus": 1}]})");
    for (const ExitCase& c : kExitCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::copy(m_dir.Path(), dir.Path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        c.breakData(dir);
        ProgramOptions options = m_options;
        options.appDir = dir.Path();
        BoxAnswerer answerer;
        EXPECT_EQ(CProvisorApp(options).InitInstance(), -1);
        ASSERT_EQ(answerer.Boxes().size(), 1u);
        EXPECT_EQ(answerer.Boxes()[0].text, c.box);
        EXPECT_EQ(answerer.Boxes()[0].caption, "ERROR");
        EXPECT_EQ(answerer.Boxes()[0].icon, QMessageBox::Critical);
    }
}

TEST_F(ProgramTest, UnreadableScenarioEndsBeforeAnyWindow) {
    m_options.scenarioFile = m_dir.Write("bench.json", R"({"controllers": 7})");
    BoxAnswerer answerer;
    EXPECT_EQ(CProvisorApp(m_options).InitInstance(), 2);
    EXPECT_TRUE(answerer.Boxes().empty());
}

struct OptionCase {
    std::vector<std::string> args;
    bool ok;
};
const OptionCase kOptionCases[] = {
    {{}, true},
    {{"--scenario", "b.json", "--speed", "5", "--start"}, true},
    {{"--perm-attr", "a.bin", "--perm-attr-cer", "c.bin", "--store", "s.db"}, true},
    {{"--scenario"}, false},
    {{"--speed", "5"}, false},  // speed without a bench
    {{"--scenario", "b.json", "--speed", "0"}, false},
    {{"--scenario", "b.json", "--speed", "fast"}, false},
    {{"--scenario", "b.json", "--speed", "1001"}, false},
    {{"--capture", "dir", "--scenario", "b.json"}, true},
    {{"--capture"}, false},
    {{"--verbose"}, false},
};

TEST(ProgramOptionsTest, ParsesTheDemoOptionsAndRefusesTheRest) {
    for (const OptionCase& c : kOptionCases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(ParseProgramOptions(c.args, options, error), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
    ProgramOptions options;
    std::string error;
    ASSERT_TRUE(ParseProgramOptions(
        {"--scenario", "b.json", "--speed", "2.5", "--perm-attr", "a.bin", "--start"}, options,
        error));
    EXPECT_EQ(options.scenarioFile, "b.json");
    EXPECT_EQ(options.speed, 2.5);
    EXPECT_EQ(options.permAttr, "a.bin");
    EXPECT_TRUE(options.start);
}

TEST(ProgramOptionsTest, AMissingCaptureDirectoryStopsTheProgramBeforeItsWindow) {
    ProgramOptions options;
    options.scenarioFile = PROVISOR_SOURCE_DIR "/data/demo/demo_bench.json";
    options.captureDir = "/nonexistent/capture";
    StationProgram program(options);
    std::string error;
    EXPECT_FALSE(program.Create(error));
    EXPECT_NE(error.find("/nonexistent/capture"), std::string::npos) << error;
}

}  // namespace
}  // namespace prov::test
