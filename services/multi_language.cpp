/*
 * Loads one language's ini file and pushes its strings, and optionally a font, onto registered
 * dialogs. The constructor checks the directory and the language list. SetCurLang then picks a
 * language and AddWindow registers dialogs, after which SetLanguageString loads that language's
 * file and walks each dialog's child controls, choosing keys by control class. GetLanguageString
 * and MissingKeys read the loaded file under the mutex m_cs, which SetLanguageString holds only
 * while loading. SetLanguageString returns 0 until SetCurLang has accepted an index.
 */
#include "services/multi_language.h"

#include "services/multi_language_keys.h"

#include "support/path.h"
#include "support/text.h"

namespace {

constexpr int kDefaultDpi = 96;

}  // namespace

// `ok` becomes 1 only after the directory exists and `langs` is non-empty. On an early return
// m_pIni is never created, so GetLanguageString returns 0.
cmMultiLanguage::cmMultiLanguage(const std::string& langDir, const std::vector<LangProperty>& langs,
                                 cmLog* pLog, int& ok)
    : m_pLog(pLog) {
    ok = 0;
    if (GetPathKind(langDir) == 0) {
        if (m_pLog) {
            m_pLog->WriteLog("cmMultiLanguage-->PathFileExists failed");
        }
        return;
    }
    m_strLangPath = langDir;
    // A path ending in a backslash has all its backslashes turned into slashes, so "C:\lang\"
    // becomes "C:/lang/". Any other path that has no trailing slash gets one appended, so "lang"
    // becomes "lang/". File names are appended directly after this.
    if (!m_strLangPath.empty() && m_strLangPath.back() != '/') {
        if (m_strLangPath.back() == '\\') {
            for (char& ch : m_strLangPath) {
                if (ch == '\\') {
                    ch = '/';
                }
            }
        } else {
            m_strLangPath += '/';
        }
    }
    m_vecLangProperty = langs;
    if (m_vecLangProperty.empty()) {
        if (m_pLog) {
            m_pLog->WriteLog("cmMultiLanguage-->m_vecLangProperty.size<=0");
        }
        return;
    }
    // The count is 8-bit: with more languages than it can hold no index is selectable
    // (a plain narrowing would wrap and make a few of them selectable again).
    m_nLangCount =
        m_vecLangProperty.size() > 127 ? int8_t{-1} : static_cast<int8_t>(m_vecLangProperty.size());
    // -1 means no language is chosen; SetLanguageString refuses to run until SetCurLang sets one.
    m_curLang = -1;
    m_vecWindow.clear();
    m_pIni = std::make_unique<iniFile>();
    m_hFont.reset();
    ok = 1;
}

cmMultiLanguage::~cmMultiLanguage() {
    std::lock_guard<std::mutex> lock(m_cs);
    m_pIni.reset();
    m_hFont.reset();
    m_vecLangProperty.clear();
    m_vecWindow.clear();
}

// Returns the requested index whether or not it was taken. With a count of 3, index 5 leaves
// m_curLang unchanged and still returns 5. With a count of -1 every index is rejected.
int8_t cmMultiLanguage::SetCurLang(int8_t index) {
    if (index >= 0 && index < m_nLangCount && index != m_curLang) {
        m_curLang = index;
    }
    return index;
}

// Only an identical (window, dialogId) pair counts as a duplicate, so the same window under
// another id is added again. Returns 1 only when a pair was added.
int cmMultiLanguage::AddWindow(prov::DialogWindow* window, int dialogId) {
    if (window == nullptr || !window->IsWindow()) {
        return 0;
    }
    for (const auto& [w, id] : m_vecWindow) {
        if (w == window && id == dialogId) {
            return 0;
        }
    }
    m_vecWindow.emplace_back(window, dialogId);
    return 1;
}

int cmMultiLanguage::SetLanguageString() {
    if (m_curLang < 0) {
        if (m_pLog) {
            m_pLog->WriteLog("SetLanguageString-->m_curLang<0");
        }
        return 0;
    }
    // SetCurLang only stores indexes below m_nLangCount, and that count never exceeds the vector's
    // size, so this index is in range.
    const LangProperty& lang = m_vecLangProperty[static_cast<size_t>(m_curLang)];
    bool loaded = false;
    if (m_pIni) {
        // Lookups from other threads must never see a half-loaded file.
        std::lock_guard<std::mutex> lock(m_cs);
        loaded = m_pIni->Load(m_strLangPath + lang.strFile);
        m_loaded = loaded;
    }
    if (!loaded) {
        if (m_pLog) {
            m_pLog->WriteLog("SetLanguageString-->m_pIni->Load failed");
        }
        return 0;
    }

    // Cleared first, so a language with no font name leaves m_hFont empty and no font is applied
    // to any control.
    m_hFont.reset();
    if (!lang.strFontName.empty()) {
        // The display's resolution, read from the first registered dialog's screen.
        int dpi = m_vecWindow.empty() ? kDefaultDpi : m_vecWindow.front().first->LogicalDpiY();
        if (dpi <= 0) {
            dpi = kDefaultDpi;
        }
        prov::LogFont font;
        font.faceName = prov::TruncateUtf16(lang.strFontName, kMaxFaceName);
        font.charSet = 1;
        // Converts points to pixels at the display resolution: 9 points at 96 dpi gives MulDiv(9,
        // 96, 72) = 12, stored as height -12.
        font.height = -prov::MulDiv(lang.nFontSize, dpi, 72);
        m_hFont = font;
    }

    // The first dialog with no section in the file stops the loop with 0. Dialogs before it keep
    // their new text, and later ones are left untouched.
    for (const auto& [window, dialogId] : m_vecWindow) {
        std::string sectionName = prov::StrPrintf("DIALOG_%d", dialogId);
        const iniSection* section = m_pIni->GetSection(sectionName);
        if (section == nullptr) {
            if (m_pLog) {
                m_pLog->WriteLog("SetLanguageString-->GetSection DIALOG_%d failed", dialogId);
            }
            return 0;
        }
        window->SetTitle(section->GetKeyValue("DIALOG_TITLE"));
        for (prov::ControlId id : window->ChildIds()) {
            if (id == 0) {
                continue;
            }
            std::string className;
            if (!window->GetClassName(id, className)) {
                if (m_pLog) {
                    m_pLog->WriteLog("SetLanguageString-->EnumChildWindows failed");
                }
                return 0;
            }
            ApplyToChild(*window, id, *section, className);
        }
        if (m_hFont) {
            window->SetDialogFont(*m_hFont);
        }
    }
    return 1;
}

void cmMultiLanguage::ApplyToChild(prov::DialogWindow& window, prov::ControlId id,
                                   const iniSection& section, const std::string& className) {
    // Keys use the control id: button 1001 reads "BUTTON_1001", and a static with that id reads
    // "LABEL_1001". Controls of other classes than the four listed keep their text.
    if (prov::EqualsNoCase(className, "Button") || prov::EqualsNoCase(className, "Static")) {
        const char* prefix = prov::EqualsNoCase(className, "Button") ? "BUTTON_%d" : "LABEL_%d";
        window.SetText(id, section.GetKeyValue(prov::StrPrintf(prefix, id)));
        if (m_hFont) {
            window.SetControlFont(id, *m_hFont);
        }
    } else if (prov::EqualsNoCase(className, "SysTreeView32")) {
        int64_t root = window.TreeGetRoot(id);
        if (root != 0) {
            ApplyTreeItem(window, id, section, root, prov::StrPrintf("TREEVIEW_%d", id), 0);
        }
    } else if (prov::EqualsNoCase(className, "SysListView32")) {
        std::string prefix = prov::StrPrintf("LISTVIEW_%d", id);
        int count = window.ListGetColumnCount(id);
        for (int n = 0; n < count; ++n) {
            std::string key = prov::StrPrintf("%s_Header_%d", prefix.c_str(), n);
            window.ListSetColumnText(id, n,
                                     prov::TruncateUtf16(section.GetKeyValue(key), kMaxItemText));
        }
    } else if (prov::EqualsNoCase(className, "SysTabControl32")) {
        std::string prefix = prov::StrPrintf("TABCTRL_%d", id);
        int count = window.TabGetCount(id);
        for (int n = 0; n < count; ++n) {
            std::string key = prov::StrPrintf("%s_Tab_%d", prefix.c_str(), n);
            window.TabSetText(id, n, prov::TruncateUtf16(section.GetKeyValue(key), kMaxItemText));
        }
    }
}

// Each item's key is its parent's key plus its position among its siblings. The root of tree 1002
// reads "TREEVIEW_1002_0", and that root's second child reads "TREEVIEW_1002_0_1".
void cmMultiLanguage::ApplyTreeItem(prov::DialogWindow& window, prov::ControlId id,
                                    const iniSection& section, int64_t item,
                                    const std::string& parentKey, int position) {
    std::string key = prov::StrPrintf("%s_%d", parentKey.c_str(), position);
    window.TreeSetItemText(id, item, section.GetKeyValue(key));
    int child = 0;
    for (int64_t c : window.TreeGetChildren(id, item)) {
        ApplyTreeItem(window, id, section, c, key, child++);
    }
}

// Returns 0 and leaves `text` untouched when nothing is loaded or the section is absent. Otherwise
// `text` takes whatever GetKeyValue gives for the key, even an absent one.
int cmMultiLanguage::GetLanguageString(const std::string& section, const std::string& key,
                                       std::string& text) {
    std::lock_guard<std::mutex> lock(m_cs);
    if (!m_pIni) {
        return 0;
    }
    const iniSection* s = m_pIni->GetSection(section);
    if (s == nullptr) {
        return 0;
    }
    text = s->GetKeyValue(key);
    return 1;
}

// Lists entries such as "[DIALOG_100] BUTTON_1001" for the title, button, label, list-header and
// tab keys that SetLanguageString would read, plus every prompt key. Tree items are not checked.
// Returns an empty list when the last load failed.
std::vector<std::string> cmMultiLanguage::MissingKeys() const {
    std::vector<std::string> missing;
    std::lock_guard<std::mutex> lock(m_cs);
    if (!m_pIni || !m_loaded) {
        return missing;
    }
    auto need = [&](const std::string& sectionName, const std::string& key) {
        const iniSection* section = m_pIni->GetSection(sectionName);
        if (section == nullptr || section->GetKey(key) == nullptr) {
            missing.push_back("[" + sectionName + "] " + key);
        }
    };
    for (const auto& [window, dialogId] : m_vecWindow) {
        const std::string sectionName = prov::StrPrintf("DIALOG_%d", dialogId);
        need(sectionName, "DIALOG_TITLE");
        for (prov::ControlId id : window->ChildIds()) {
            std::string className;
            if (id == 0 || !window->GetClassName(id, className)) {
                continue;
            }
            if (prov::EqualsNoCase(className, "Button")) {
                need(sectionName, prov::StrPrintf("BUTTON_%d", id));
            } else if (prov::EqualsNoCase(className, "Static")) {
                need(sectionName, prov::StrPrintf("LABEL_%d", id));
            } else if (prov::EqualsNoCase(className, "SysListView32")) {
                for (int n = 0; n < window->ListGetColumnCount(id); ++n) {
                    need(sectionName, prov::StrPrintf("LISTVIEW_%d_Header_%d", id, n));
                }
            } else if (prov::EqualsNoCase(className, "SysTabControl32")) {
                for (int n = 0; n < window->TabGetCount(id); ++n) {
                    need(sectionName, prov::StrPrintf("TABCTRL_%d_Tab_%d", id, n));
                }
            }
        }
    }
    for (std::string_view key : prov::kPromptKeys) {
        need(std::string(prov::kPromptSection), std::string(key));
    }
    return missing;
}
