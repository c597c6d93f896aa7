// The default data shipped beside the program: config.ini and the language files must be
// UTF-16LE with a BOM, match their UTF-8 sources in data/src/, and name every text the
// station looks up, in every language.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "services/multi_language_keys.h"
#include "sim/scenario.h"
#include "support/ini_file.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kDataDir = std::string(PROVISOR_SOURCE_DIR) + "/data/";

// Texts of dialog 102 that the language loader sets: the title, the buttons and labels
// of the main window, and the device list's column headers.
constexpr const char* kDialogKeys[] = {
    "DIALOG_TITLE",
    "BUTTON_1000",
    "BUTTON_1001",
    "BUTTON_1002",
    "BUTTON_1021",
    "BUTTON_1022",
    "BUTTON_1024",
    "BUTTON_1026",
    "BUTTON_1027",
    "LABEL_1003",
    "LABEL_1004",
    "LABEL_1005",
    "LABEL_1006",
    "LABEL_1007",
    "LABEL_1008",
    "LABEL_1009",
    "LABEL_1010",
    "LABEL_1012",
    "LABEL_1014",
    "LABEL_1019",
    "LABEL_1020",
    "LABEL_1030",
    "LABEL_1031",
    "LISTVIEW_1016_Header_0",
    "LISTVIEW_1016_Header_1",
    "LISTVIEW_1016_Header_2",
};
// Keys whose text may be empty: the two attribute check boxes carry no caption.
constexpr const char* kMayBeEmpty[] = {"BUTTON_1026", "BUTTON_1027"};

// Labels whose caption the key-file command keeps: the part up to the first ASCII colon.
constexpr const char* kKeyFileLabels[] = {"LABEL_1009", "LABEL_1010", "LABEL_1012", "LABEL_1014"};

std::string ReadFile(const std::string& path) {
    return prov::test::TempDir::Read(path);
}

std::set<std::string> KeysOf(const iniFile& ini) {
    std::set<std::string> keys;
    for (const auto& [sectionName, section] : ini.Sections()) {
        for (const auto& [keyName, key] : section->Keys()) {
            keys.insert(sectionName + "/" + keyName);
        }
    }
    return keys;
}

iniFile LoadOrFail(const std::string& path) {
    iniFile ini;
    EXPECT_TRUE(ini.Load(path)) << path;
    return ini;
}

std::string ConfigValue(const iniFile& ini, const char* section, const char* key) {
    const iniSection* s = ini.GetSection(section);
    return s != nullptr ? s->GetKeyValue(key) : std::string("<no section>");
}

}  // namespace

TEST(DataFiles, ShippedFilesAreUtf16WithBomAndMatchTheirSources) {
    for (const char* name : {"config.ini", "Lang/English.ini", "Lang/Chinese.ini"}) {
        SCOPED_TRACE(name);
        std::string bytes = ReadFile(kDataDir + name);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), std::string("\xff\xfe", 2));
        EXPECT_EQ(bytes.size() % 2, 0u);
        std::string text = prov::Utf16ToUtf8(prov::Utf16LeBytesToUnits(bytes.substr(2)));
        std::erase(text, '\r');
        // A mismatch means data/generate.sh was not run after a source was edited.
        EXPECT_EQ(text, ReadFile(kDataDir + "src/" + name));
    }
}

TEST(DataFiles, ConfigNamesTwoLanguagesThatExist) {
    iniFile config = LoadOrFail(kDataDir + "config.ini");
    EXPECT_EQ(ConfigValue(config, "Language", "Kinds"), "2");
    EXPECT_EQ(ConfigValue(config, "Language", "Selected"), "1");
    EXPECT_EQ(ConfigValue(config, "Language", "LangPath"), "Lang/");
    EXPECT_EQ(ConfigValue(config, "Language", "Lang1File"), "English.ini");
    EXPECT_EQ(ConfigValue(config, "Language", "Lang2File"), "Chinese.ini");
    for (const char* key : {"Lang1File", "Lang2File"}) {
        std::string file = kDataDir + "Lang/" + ConfigValue(config, "Language", key);
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    }
    // The shipped station writes no lock flag and restarts nothing until set up to.
    EXPECT_EQ(ConfigValue(config, "System", "ResetAfterWrite"), "0");
    EXPECT_EQ(ConfigValue(config, "System", "SetAvbLock"), "0");
}

TEST(DataFiles, EveryLanguageHoldsEveryTextTheStationUses) {
    const std::set<std::string> mayBeEmpty(std::begin(kMayBeEmpty), std::end(kMayBeEmpty));
    std::set<std::string> firstKeys;
    for (const char* name : {"English.ini", "Chinese.ini"}) {
        SCOPED_TRACE(name);
        iniFile lang = LoadOrFail(kDataDir + "Lang/" + name);
        const iniSection* dialog = lang.GetSection("DIALOG_102");
        const iniSection* prompt = lang.GetSection("PROMPT");
        ASSERT_NE(dialog, nullptr);
        ASSERT_NE(prompt, nullptr);
        for (const char* key : kDialogKeys) {
            ASSERT_NE(dialog->GetKey(key), nullptr) << key;
            if (mayBeEmpty.count(key) == 0) {
                EXPECT_FALSE(dialog->GetKeyValue(key).empty()) << key;
            }
        }
        // The program's own key table: a key added to the code must reach every language.
        for (std::string_view key : prov::kPromptKeys) {
            EXPECT_FALSE(prompt->GetKeyValue(std::string(key)).empty()) << key;
        }
        for (const char* key : kKeyFileLabels) {
            std::string text = dialog->GetKeyValue(key);
            EXPECT_FALSE(text.empty()) << key;
            EXPECT_EQ(text.back(), ':') << key << " must end in an ASCII colon, or the key-file "
                                        << "command drops its caption";
        }
        // Counters start at five zeros whatever the language says.
        for (const char* key : {"LABEL_1004", "LABEL_1006", "LABEL_1008"}) {
            EXPECT_EQ(dialog->GetKeyValue(key), "00000") << key;
        }
        std::set<std::string> keys = KeysOf(lang);
        if (firstKeys.empty()) {
            firstKeys = keys;
        } else {
            EXPECT_EQ(keys, firstKeys) << "the languages hold different sets of keys";
        }
    }
}

// The README's demo: sixteen ports behind hubs, arrivals spread over about a minute, and
// the failing and unplugged devices the demo promises.
TEST(DataFiles, DemoBenchHasSixteenPortsAndItsFailures) {
    prov::sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(prov::sim::LoadScenarioFile(kDataDir + "demo/demo_bench.json", scenario, error))
        << error;
    std::set<std::string> ports;
    int unpluggedEarly = 0;
    int notReady = 0;
    std::set<std::string> faults;
    for (const auto& device : scenario.devices) {
        ports.insert(device.port);
        notReady += device.ready ? 0 : 1;
        for (const auto& fault : device.faults) {
            faults.insert(prov::sim::kScenarioFaultNames[fault.fault]);
        }
        if (device.events.size() >= 2 && device.events[1].atMs - device.events[0].atMs < 5000) {
            ++unpluggedEarly;
        }
    }
    EXPECT_EQ(ports.size(), 16u);
    EXPECT_GE(scenario.LastEventMs(), 50000);
    EXPECT_LE(scenario.LastEventMs(), 70000);
    EXPECT_EQ(faults, (std::set<std::string>{"no_status", "bad_tag", "status1"}));
    EXPECT_GE(notReady, 1);
    EXPECT_GE(unpluggedEarly, 2);
}
