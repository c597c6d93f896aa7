#pragma once
// cmMultiLanguage: the window's language. Loads the chosen language file (an ini file)
// and pushes its texts into every registered dialog by control id through the window
// layer: title, button and label texts, list column headers, tab captions, the first tree
// item's subtree, and the language font for the dialog, its buttons and labels. Afterwards
// the loaded file answers text lookups by section and key from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/window.h"
#include "support/ini_file.h"
#include "support/log.h"

// One configured language.
struct LangProperty {
    std::string strFile;      // language file name, relative to the language directory
    std::string strFontName;  // font face for the dialogs; empty: dialogs keep their font
    int32_t nFontSize = 0;    // font size in points
};

class cmMultiLanguage {
public:
    // Longest font face name kept (UTF-16 units) and longest header / tab text.
    static constexpr size_t kMaxFaceName = 31;
    static constexpr size_t kMaxItemText = 259;

    // Sets ok to 1 only when `langDir` exists and `langs` is not empty; logs why not
    // otherwise. `pLog` (not owned) may be null.
    cmMultiLanguage(const std::string& langDir, const std::vector<LangProperty>& langs, cmLog* pLog,
                    int& ok);
    ~cmMultiLanguage();
    cmMultiLanguage(const cmMultiLanguage&) = delete;
    cmMultiLanguage& operator=(const cmMultiLanguage&) = delete;

    // Selects language `index` when 0 <= index < the language count; returns index.
    int8_t SetCurLang(int8_t index);
    // Registers a dialog (not owned) under its dialog id; 0 for a null or dead window or
    // a pair already registered, else 1.
    int AddWindow(prov::DialogWindow* window, int dialogId);
    // Loads the current language's file and applies it to every registered dialog; 1 on
    // success, 0 on failure (logged). UI thread only.
    int SetLanguageString();
    // The value of `key` in `section` of the loaded file. 0 (text untouched) when nothing
    // is loaded or the section is absent; else 1 with the value (empty when the key is
    // absent). Any thread.
    int GetLanguageString(const std::string& section, const std::string& key, std::string& text);

    // Keys the program reads that the loaded file lacks, each as "[SECTION] KEY": the
    // title and control texts of every registered dialog (buttons, labels, list headers,
    // tabs) and the [PROMPT] keys of services/multi_language_keys.h. A key present with an
    // empty value is not missing. Empty when nothing is loaded. UI thread only.
    std::vector<std::string> MissingKeys() const;

    // Read-only views for the owner and tests.
    int8_t GetCurLang() const { return m_curLang; }
    int8_t GetLangCount() const { return m_nLangCount; }
    const std::string& GetLangPath() const { return m_strLangPath; }
    const std::optional<prov::LogFont>& GetFont() const { return m_hFont; }

private:
    void ApplyToChild(prov::DialogWindow& window, prov::ControlId id, const iniSection& section,
                      const std::string& className);
    void ApplyTreeItem(prov::DialogWindow& window, prov::ControlId id, const iniSection& section,
                       int64_t item, const std::string& parentKey, int position);

    mutable std::mutex m_cs;
    int8_t m_nLangCount = 0;
    int8_t m_curLang = -1;
    std::string m_strLangPath;
    std::vector<LangProperty> m_vecLangProperty;
    std::unique_ptr<iniFile> m_pIni;
    bool m_loaded = false;  // m_pIni holds a language file (guarded by m_cs)
    cmLog* m_pLog = nullptr;
    std::vector<std::pair<prov::DialogWindow*, int>> m_vecWindow;
    std::optional<prov::LogFont> m_hFont;
};
