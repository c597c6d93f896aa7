// CProvisorDlg: start-up and configuration (config.ini, languages, title, version).

#include "app/core/file_version.h"
#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

// Shows the error box and sets m_nFatalExit to -1; each caller still returns 0 itself.
void CProvisorDlg::Fatal(const char* text) {
    m_window.MessageBox(text, "ERROR", prov::kMbOk | prov::kMbIconError);
    m_nFatalExit = -1;
}

int CProvisorDlg::GetFileVersionText(std::string& text) const {
    unsigned parts[4] = {0, 0, 0, 0};
    if (!prov::ReadProgramFileVersion(parts)) {
        return 0;
    }
    text = prov::StrPrintf(" v%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return 1;
}

int CProvisorDlg::OnInitDialog() {
    m_window.SetEventHandler(this);
    m_window.SetIcon("");
    // The crash filter is installed only when the services ask for it.
    if (m_services.installCrashHandler) {
        SetUnhandledExceptionFilter(WriteCrashDump);
        LockExceptionFilter();
    }
    m_layout.MeasureMinimumSize(m_window);
    // Starts from no key file, no scan object and not running.
    m_pKeyFile.reset();
    m_pScan.reset();
    m_bRunning = 0;

    // true selects start-up mode, which also makes the Log directory, an owned log and the device
    // list.
    if (!InitConfigAndLanguageImpl(true)) {
        return 0;
    }
    // The lambda captures the log pointer by value, so it must be detached before the log goes, as
    // ReleaseOwnedObjects does.
    if (m_services.store != nullptr && m_pLog != nullptr) {
        // Store faults and recoveries go to the log with their cause.
        m_services.store->SetReporter(
            [log = m_pLog](const std::string& line) { log->WriteLog("%s", line.c_str()); });
    }
    m_window.SetTitle(m_window.GetTitle() + kTitleSuffix);
    // m_bSetAvbLock was read from config.ini's System section by LoadConfig just above.
    m_window.SetCheck(prov::kIdcLock, m_bSetAvbLock == 1 ? prov::kChecked : prov::kUnchecked);
    InitCounters();
    m_window.SetCheck(prov::kIdcPermAttrCheck, m_bPermAttrChecked);
    m_window.SetCheck(prov::kIdcPermAttrCerCheck, m_bPermAttrCerChecked);
    UpdateAttrControls();
    if (m_pLog != nullptr) {
        std::string version;
        if (!GetFileVersionText(version)) {
            version = kTitleSuffix;
        }
        m_pLog->WriteLog("%s", ("Batchline for halvern" + version + " start run").c_str());
    }
    // The journal opens in the background from here on; the first Start waits for it in
    // RecordRunStart.
    OpenJournalAside();
    try {
        // A throwing constructor ends in the same null test below as an empty result.
        m_pScan = std::make_unique<JXScan>(0, nullptr, *m_services.topology, m_clock);
    } catch (const std::exception&) {
        m_pScan.reset();
    }
    if (!m_pScan) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:Create Scan Object failed!");
        }
        Fatal("Creating scan object failed!");
        return 0;
    }
    // One device change is counted as pending before the monitor thread starts.
    m_bStopMonitor = 0;
    {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        m_nDeviceChanges = 1;
    }
    {
        // Reset before the thread starts, since CloseRequest waits on this flag.
        std::lock_guard<std::mutex> lock(m_csMonitorExit);
        m_bMonitorExited = false;
    }
    try {
        std::function<void()> monitor = [this] { MonitorThreadProc(); };
        m_monitorThread = m_services.startThread ? m_services.startThread(std::move(monitor))
                                                 : std::thread(std::move(monitor));
    } catch (const std::system_error& error) {
        {
            std::lock_guard<std::mutex> lock(m_csMonitorExit);
            m_bMonitorExited = true;
        }
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:OnInitDialog-->create monitor thread failed,err=%d",
                             error.code().value());
        }
        Fatal("Creating monitor thread failed!");
        return 0;
    }
    // A failed hot-plug start is only logged, and the dialog still opens.
    if (m_services.hotplug != nullptr &&
        !m_services.hotplug->Start([this](uint32_t type) { OnDeviceChange(type); })) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:OnInitDialog-->start %s device notifications failed",
                             m_services.hotplug->Name());
        }
    }
    m_layout.LayoutControls(m_window, true);
    m_layout.LayoutControls(m_window, false);
    return 1;
}

int CProvisorDlg::InitConfigAndLanguage() {
    return InitConfigAndLanguageImpl(false);
}

int CProvisorDlg::InitConfigAndLanguageImpl(bool startUp) {
    // Same rule as StationBackends::Create uses for its access check, so both look at the same Log
    // directory.
    m_strAppDir = m_services.appDir.empty() ? GetModuleDir() : NormalizeDir(m_services.appDir);
    m_strLogDir = m_strAppDir + "Log/";
    // A check only looks: it makes no Log directory and writes no day file.
    if (startUp && GetPathKind(m_strLogDir) == 0) {
        mkdir(m_strLogDir.c_str(), 0775);  // result ignored: no log is fine
    }
    // An injected log always wins. Otherwise only start-up makes one, and a failed one leaves
    // m_pLog null, which the writes here test. Outside start-up with no injected log, m_pLog keeps
    // its previous value.
    if (m_services.log != nullptr) {
        m_pLog = m_services.log;
    } else if (startUp) {
        int ok = 0;
        m_ownedLog = std::make_unique<cmLog>(m_strLogDir, ok, &m_clock);
        if (ok == 0) {
            m_ownedLog.reset();
        }
        m_pLog = m_ownedLog.get();
    }

    // The old language object is dropped before LoadConfig, so after any failure below none is
    // loaded and GetPromptText returns empty.
    m_pMultiLang.reset();
    if (startUp) {
        InitDeviceList();
    }
    if (!LoadConfig()) {
        Fatal("Loading config file failed!");
        return 0;
    }
    int ok = 0;
    m_pMultiLang = std::make_unique<cmMultiLanguage>(m_strLangDir, m_vecLang, m_pLog, ok);
    if (ok == 0) {
        Fatal("Loading Multi Language failed!");
        return 0;
    }
    m_pMultiLang->SetCurLang(m_nLangIndex);
    m_pMultiLang->AddWindow(&m_window, prov::kIddProvisorDialog);
    if (m_pMultiLang->SetLanguageString() == 0) {
        Fatal("Setting Multi Language failed!");
        return 0;
    }
    // A text the file lacks stays empty on screen; the log says which.
    for (const std::string& key : m_pMultiLang->MissingKeys()) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("SetLanguageString-->missing key %s", key.c_str());
        }
    }
    return 1;
}

int CProvisorDlg::LoadConfig() {
    // Logs the line when there is a log, and gives 0 so each check can return it directly.
    auto fail = [this](const std::string& line) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("%s", line.c_str());
        }
        return 0;
    };
    std::string path = m_strAppDir + "config.ini";
    // GetPathKind gives 0 for a missing path. StationBackends::Create reads 1 as a file and 2 as a
    // directory.
    if (GetPathKind(path) == 0) {
        return fail("LoadConfig-->PathFileExists failed");
    }
    if (!m_iniConfig.Load(path)) {
        return fail("LoadConfig-->Load file failed");
    }
    iniSection* language = m_iniConfig.GetSection("Language");
    if (language == nullptr) {
        return fail("LoadConfig-->GetSection Language failed");
    }
    int kinds = ReadConfigNumber(language->GetKeyValue("Kinds"));
    if (kinds <= 0) {
        return fail("LoadConfig-->GetKeyValue kinds failed");
    }
    int selected = ReadConfigNumber(language->GetKeyValue("Selected"));
    if (selected <= 0) {
        return fail("LoadConfig-->GetKeyValue Selected failed");
    }
    // Selected 1 picks index 0. The value is narrowed to 8 bits, so Selected 257 also gives index
    // 0.
    m_nLangIndex = static_cast<int8_t>(static_cast<uint8_t>(selected - 1));
    // LangPath is taken relative to the application directory.
    m_strLangDir = NormalizeDir(m_strAppDir + language->GetKeyValue("LangPath"));
    if (GetPathKind(m_strLangDir) == 0) {
        return fail("LoadConfig-->PathFileExists LangPath failed");
    }
    for (int i = 1; i <= kinds; ++i) {
        std::string file = language->GetKeyValue(prov::StrPrintf("Lang%dFile", i));
        // A missing or empty name would name the language directory itself: that is no
        // language file, and a huge Kinds must not walk on through empty keys.
        if (file.empty() || GetPathKind(m_strLangDir + file) != 1) {
            return fail(prov::StrPrintf("LoadConfig-->PathFileExists %s failed", file.c_str()));
        }
        LangProperty lang;
        lang.strFile = file;
        lang.strFontName = language->GetKeyValue(prov::StrPrintf("Lang%dFontName", i));
        lang.nFontSize =
            ReadConfigNumber(language->GetKeyValue(prov::StrPrintf("Lang%dFontSize", i)));
        // A missing font size, which reads as 0, becomes 9.
        if (lang.nFontSize == 0) {
            lang.nFontSize = 9;
        }
        m_vecLang.push_back(std::move(lang));
    }
    iniSection* system = m_iniConfig.GetSection("System");
    if (system == nullptr) {
        return fail("LoadConfig-->GetSection System failed");
    }
    // Only the value 1 turns a switch on; any other value, or none, leaves it 0.
    m_bResetAfterWrite = ReadConfigNumber(system->GetKeyValue("ResetAfterWrite")) == 1 ? 1 : 0;
    m_bSetAvbLock = ReadConfigNumber(system->GetKeyValue("SetAvbLock")) == 1 ? 1 : 0;
    m_bVerifyAfterWrite = ReadConfigNumber(system->GetKeyValue("VerifyAfterWrite")) == 1 ? 1 : 0;
    return 1;
}

void CProvisorDlg::OpenJournalAside() {
    if (!m_services.openJournal) {
        return;
    }
    // Opening the journal may check, move aside and set up a database file and wait for
    // the disk: none of that holds up the window. It is in place before the first run
    // starts (AwaitJournal), and no job runs before that.
    try {
        std::function<void()> open = [this] {
            // Written from the opener thread; AwaitJournal joins that thread before reading
            // m_openedJournal.
            m_openedJournal = m_services.openJournal(m_strAppDir, m_pLog);
        };
        m_journalOpener = m_services.startThread ? m_services.startThread(std::move(open))
                                                 : std::thread(std::move(open));
    } catch (const std::system_error&) {
        // When no thread can be started, the journal is opened here and does hold up the window.
        m_openedJournal = m_services.openJournal(m_strAppDir, m_pLog);
    }
}

void CProvisorDlg::AwaitJournal() {
    if (m_journalOpener.joinable()) {
        m_journalOpener.join();
    }
    // An empty result leaves m_journal as it was, so a second call after the join changes nothing.
    if (m_openedJournal) {
        m_journal = std::move(m_openedJournal);
    }
}
