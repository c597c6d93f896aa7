#include "app/core/provisor_dlg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "app/core/decimal_text.h"
#include "app/core/dialog_template.h"
#include "discovery/jx_scan.h"
#include "keydb/key_file.h"
#include "platform/store/machine_store.h"
#include "protocol/jx_comm.h"
#include "support/crash_handler.h"
#include "support/log.h"
#include "support/path.h"
#include "support/registry.h"

#ifndef PROVISOR_VERSION
#define PROVISOR_VERSION "0.0.0.0"
#endif

using prov::ColumnAlign;
using prov::ControlId;

namespace {

constexpr int kRowCount = 16;
constexpr uint32_t kMonitorSleepMs = 200;
constexpr int64_t kMonitorExitWaitMs = 10000;
constexpr const char* kTitleSuffix = " v1.0.1";
constexpr const char* kAttrFilter = "Key Database(*.bin)|*.bin|All File(*.*)|*.*||";
constexpr const char* kUsbMapKeyLoad = "SOFTWARE\\Permafix";
constexpr const char* kUsbMapKey = "Software\\Permafix";
constexpr REGSAM kUsbMapAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr const char* kListFace = "宋体";

constexpr int kListCtrl = prov::kIdcDeviceList;

}  // namespace

CProvisorDlg::CProvisorDlg(const StationServices& services)
    : m_services(services),
      m_window(*services.window),
      m_clock(services.clock != nullptr ? *services.clock : prov::SystemClock()) {}

CProvisorDlg::~CProvisorDlg() {
    // Queued window changes of this dialog are dropped from here on.
    m_alive.reset();
    if (m_services.hotplug != nullptr) {
        m_services.hotplug->Stop();
    }
    m_bStopMonitor = 1;
    if (m_monitorThread.joinable()) {
        m_monitorThread.join();
    }
    JoinAllJobs();
}

void CProvisorDlg::JoinAllJobs() {
    std::map<int, std::thread> jobs;
    std::vector<std::thread> orphans;
    {
        std::lock_guard<std::mutex> lock(m_csJobs);
        jobs.swap(m_jobThreads);
        orphans.swap(m_orphanJobs);
    }
    for (auto& [row, thread] : jobs) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    for (auto& thread : orphans) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Start-up

void CProvisorDlg::Fatal(const char* text) {
    m_window.MessageBox(text, "ERROR", prov::kMbOk | prov::kMbIconError);
    m_nFatalExit = -1;
}

int CProvisorDlg::GetFileVersionText(std::string& text) const {
    unsigned parts[4] = {0, 0, 0, 0};
    if (std::sscanf(PROVISOR_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) <
        1) {
        return 0;
    }
    text = prov::StrPrintf(" v%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return 1;
}

int CProvisorDlg::OnInitDialog() {
    m_window.SetEventHandler(this);
    m_window.SetIcon("");
    if (m_services.installCrashHandler) {
        SetUnhandledExceptionFilter(WriteCrashDump);
        LockExceptionFilter();
    }
    m_layout.MeasureMinimumSize(m_window);
    m_pKeyFile.reset();
    m_pScan.reset();
    m_bRunning = 0;

    if (!InitConfigAndLanguageImpl(true)) {
        return 0;
    }
    m_window.SetTitle(m_window.GetTitle() + kTitleSuffix);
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
    try {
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
    m_bStopMonitor = 0;
    {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        m_nDeviceChanges = 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_csMonitorExit);
        m_bMonitorExited = false;
    }
    m_monitorThread = std::thread([this] { MonitorThreadProc(); });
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

int CProvisorDlg::InitConfigAndLanguageImpl(bool initList) {
    m_strAppDir = m_services.appDir.empty() ? GetModuleDir() : NormalizeDir(m_services.appDir);
    m_strLogDir = m_strAppDir + "Log/";
    if (GetPathKind(m_strLogDir) == 0) {
        mkdir(m_strLogDir.c_str(), 0775);  // result ignored: no log is fine
    }
    if (m_services.log != nullptr) {
        m_pLog = m_services.log;
    } else {
        int ok = 0;
        m_ownedLog = std::make_unique<cmLog>(m_strLogDir, ok, &m_clock);
        if (ok == 0) {
            m_ownedLog.reset();
        }
        m_pLog = m_ownedLog.get();
    }

    m_pMultiLang.reset();
    if (initList) {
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
    return 1;
}

int CProvisorDlg::LoadConfig() {
    auto fail = [this](const std::string& line) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("%s", line.c_str());
        }
        return 0;
    };
    std::string path = m_strAppDir + "config.ini";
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
    m_nLangIndex = static_cast<int8_t>(static_cast<uint8_t>(selected - 1));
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
        if (lang.nFontSize == 0) {
            lang.nFontSize = 9;
        }
        m_vecLang.push_back(std::move(lang));
    }
    iniSection* system = m_iniConfig.GetSection("System");
    if (system == nullptr) {
        return fail("LoadConfig-->GetSection System failed");
    }
    m_bResetAfterWrite = ReadConfigNumber(system->GetKeyValue("ResetAfterWrite")) == 1 ? 1 : 0;
    m_bSetAvbLock = ReadConfigNumber(system->GetKeyValue("SetAvbLock")) == 1 ? 1 : 0;
    return 1;
}

// ---------------------------------------------------------------------------------------
// Window events

void CProvisorDlg::OnCommand(ControlId id) {
    switch (id) {
        case prov::kIdcStart:
            OnStart();
            break;
        case prov::kIdcExit:
            CloseRequest();
            break;
        case prov::kIdcBrowsePermAttr:
            OnBrowsePermAttr();
            break;
        case prov::kIdcBrowsePermAttrCer:
            OnBrowsePermAttrCer();
            break;
        case prov::kIdcPermAttrCheck:
            OnCheckPermAttr();
            break;
        case prov::kIdcPermAttrCerCheck:
            OnCheckPermAttrCer();
            break;
        case prov::kIdcKeyFileButton:
            if (m_services.keyFileCommand) {
                m_services.keyFileCommand(*this);
            }
            break;
        default:
            break;
    }
}

void CProvisorDlg::OnSize(int type, int width, int height) {
    m_layout.OnSize(m_window, type, width, height);
}

void CProvisorDlg::OnSizing(int edge, prov::Rect& outer) {
    m_layout.OnSizing(edge, outer);
}

bool CProvisorDlg::OnCloseRequest() {
    // CloseRequest ends the dialog itself when it accepts; the window only has to stay
    // open when it refuses.
    return CloseRequest();
}

bool CProvisorDlg::PreTranslateKeyDown(int key) {
    return key == kVkEscape || key == kVkReturn;
}

// ---------------------------------------------------------------------------------------
// Attribute files

prov::AttrContents CProvisorDlg::PermAttr() {
    std::lock_guard<std::mutex> lock(m_csAttr);
    return m_pPermAttr;
}

prov::AttrContents CProvisorDlg::PermAttrCer() {
    std::lock_guard<std::mutex> lock(m_csAttr);
    return m_pPermAttrCer;
}

void CProvisorDlg::OnBrowsePermAttr() {
    auto path = m_window.OpenFileDialog(kAttrFilter, "", "");
    if (path) {
        LoadAttrFromPath(1, *path);
    }
}

void CProvisorDlg::OnBrowsePermAttrCer() {
    auto path = m_window.OpenFileDialog(kAttrFilter, "", "");
    if (path) {
        LoadAttrFromPath(2, *path);
    }
}

void CProvisorDlg::LoadAttrFromPath(int item, const std::string& path) {
    const bool first = item == 1;
    const ControlId field = first ? prov::kIdcPermAttrPath : prov::kIdcPermAttrCerPath;
    m_window.SetText(field, "");
    {
        std::lock_guard<std::mutex> lock(m_csAttr);
        (first ? m_pPermAttr : m_pPermAttrCer).reset();
    }
    prov::AttrContents contents;
    prov::AttrLoadResult result = prov::LoadAttributeFile(
        path, first ? prov::kPermAttrSize : prov::kPermAttrCerSize, contents);
    if (result != prov::AttrLoadResult::Loaded) {
        const char* message = prov::AttrLoadMessage(result);
        if (*message != '\0') {
            m_window.MessageBox(message, m_window.GetTitle(), prov::kMbOk);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_csAttr);
        (first ? m_pPermAttr : m_pPermAttrCer) = std::move(contents);
    }
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    m_window.SetText(field, ec ? path : full.lexically_normal().string());
}

void CProvisorDlg::OnCheckPermAttr() {
    m_bPermAttrChecked = m_window.GetCheck(prov::kIdcPermAttrCheck) == prov::kChecked ? 1 : 0;
    UpdateAttrControls();
}

void CProvisorDlg::OnCheckPermAttrCer() {
    m_bPermAttrCerChecked = m_window.GetCheck(prov::kIdcPermAttrCerCheck) == prov::kChecked ? 1 : 0;
    UpdateAttrControls();
}

void CProvisorDlg::UpdateAttrControls() {
    m_window.Enable(prov::kIdcPermAttrCerPath, m_bPermAttrCerChecked == 1);
    m_window.Enable(prov::kIdcBrowsePermAttrCer, m_bPermAttrCerChecked == 1);
    m_window.Enable(prov::kIdcPermAttrPath, m_bPermAttrChecked == 1);
    m_window.Enable(prov::kIdcBrowsePermAttr, m_bPermAttrChecked == 1);
    if (m_bPermAttrChecked == 0) {
        m_window.SetText(prov::kIdcPermAttrPath, "");
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttr.reset();
    }
    if (m_bPermAttrCerChecked == 0) {
        m_window.SetText(prov::kIdcPermAttrCerPath, "");
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttrCer.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Queued window changes

void CProvisorDlg::PostUi(std::function<void()> call) {
    std::weak_ptr<int> alive = m_aliveWeak;
    m_window.PostToUi([alive = std::move(alive), call = std::move(call)] {
        if (!alive.expired()) {
            call();
        }
    });
}

void CProvisorDlg::SetCellLater(int listRow, int column, std::string text) {
    PostUi([this, listRow, column, text = std::move(text)] {
        m_window.ListSetItemText(kListCtrl, listRow, column, text);
        if (m_services.observer != nullptr) {
            m_services.observer->OnCellText(listRow, column, text);
        }
    });
}

void CProvisorDlg::ClearRowColorLater(int listRow) {
    PostUi([this, listRow] { m_window.ListClearRowColor(kListCtrl, listRow); });
}

void CProvisorDlg::SetCounterLabelLater(ControlId id) {
    // The label shows the counter as it is when the call runs, so labels never go back
    // even when two jobs' updates are queued in the other order.
    PostUi([this, id] {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(m_csCounters);
            text = id == prov::kIdcSuccessValue   ? m_strSuccess
                   : id == prov::kIdcFailureValue ? m_strFailure
                                                  : m_strTotal;
        }
        m_window.SetText(id, text);
        m_window.RedrawNow();
        if (m_services.observer != nullptr) {
            Counters now = GetCounters();
            m_services.observer->OnCounters(now.success, now.failure, now.total);
        }
    });
}

// ---------------------------------------------------------------------------------------
// Counters and texts

void CProvisorDlg::InitCounters() {
    for (ControlId id :
         {prov::kIdcSuccessCaption, prov::kIdcFailureCaption, prov::kIdcTotalCaption}) {
        m_window.SetLabelFont(id, kListFace, 13, prov::Rgb(0, 0, 0), 0);
    }
    m_window.SetLabelFont(prov::kIdcSuccessValue, kListFace, 20, kRowColorSuccess, 1);
    m_window.SetLabelFont(prov::kIdcFailureValue, kListFace, 20, kRowColorFailure, 1);
    m_window.SetLabelFont(prov::kIdcTotalValue, kListFace, 20, prov::Rgb(0, 0, 0), 1);
    {
        std::lock_guard<std::mutex> lock(m_csCounters);
        m_strSuccess = m_strFailure = m_strTotal = "00000";
    }
    m_window.SetText(prov::kIdcSuccessValue, "00000");
    m_window.SetText(prov::kIdcFailureValue, "00000");
    m_window.SetText(prov::kIdcTotalValue, "00000");
}

void CProvisorDlg::AddSuccess() {
    {
        std::lock_guard<std::mutex> lock(m_csCounters);
        m_strTotal = IncrementDecimalText(m_strTotal);
        m_strSuccess = IncrementDecimalText(m_strSuccess);
    }
    SetCounterLabelLater(prov::kIdcTotalValue);
    SetCounterLabelLater(prov::kIdcSuccessValue);
}

void CProvisorDlg::AddFailure() {
    {
        std::lock_guard<std::mutex> lock(m_csCounters);
        m_strTotal = IncrementDecimalText(m_strTotal);
        m_strFailure = IncrementDecimalText(m_strFailure);
    }
    SetCounterLabelLater(prov::kIdcTotalValue);
    SetCounterLabelLater(prov::kIdcFailureValue);
}

CProvisorDlg::Counters CProvisorDlg::GetCounters() {
    std::lock_guard<std::mutex> lock(m_csCounters);
    return {m_strSuccess, m_strFailure, m_strTotal};
}

std::string CProvisorDlg::GetPromptText(const std::string& key) {
    std::string text;
    if (m_pMultiLang && m_pMultiLang->GetLanguageString("PROMPT", key, text)) {
        return text;
    }
    return std::string();
}

// ---------------------------------------------------------------------------------------
// The provisioning job

void CProvisorDlg::StartJob(int row) {
    ++m_nJobsStarted;
    std::thread thread;
    try {
        thread = std::thread([this, row] { UpgradeThreadProc(row); });
    } catch (const std::system_error&) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("<ID %d>Error:StartJob-->create thread failed", row);
        }
        // The row must not stay busy: report the job as failed without running it.
        PostUi([this, row] { OnProvisionDone(row, 0); });
        return;
    }
    std::lock_guard<std::mutex> lock(m_csJobs);
    auto it = m_jobThreads.find(row);
    if (it != m_jobThreads.end() && it->second.joinable()) {
        m_orphanJobs.push_back(std::move(it->second));
    }
    m_jobThreads[row] = std::move(thread);
}

void CProvisorDlg::JoinJob(int row) {
    std::thread thread;
    std::vector<std::thread> orphans;
    {
        std::lock_guard<std::mutex> lock(m_csJobs);
        auto it = m_jobThreads.find(row);
        if (it != m_jobThreads.end()) {
            thread = std::move(it->second);
            m_jobThreads.erase(it);
        }
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    } else if (thread.joinable()) {
        thread.detach();
    }
}

void CProvisorDlg::UpgradeThreadProc(int row) {
    const int listRow = row - 1;
    ClearRowColorLater(listRow);
    SetCellLater(listRow, 2, "");

    std::string path;
    std::string location;
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        auto it = m_rowTable.find(row);
        if (it != m_rowTable.end()) {
            path = it->second.devicePath;
            location = it->second.location;
        }
    }
    auto status = [&](const char* key) { SetCellLater(listRow, 2, GetPromptText(key)); };
    bool ok = true;
    auto fail = [&](const char* key, const std::string& line) {
        status(key);
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("%s", line.c_str());
        }
        ok = false;
    };
    auto writeFailed = [&](int rc) {
        return prov::StrPrintf("<%s> Error:UpgradeThreadProc-->JXU_WriteVendorRpmb failed,err=%d",
                               location.c_str(), rc);
    };
    // Written, or the device took command and data and only the status went missing.
    auto accepted = [](int rc) { return rc == 0 || rc == -2 || rc == -4; };

    std::unique_ptr<CJXUsbComm> comm(new (std::nothrow)
                                         CJXUsbComm(nullptr, *m_services.usb, m_clock));
    std::unique_ptr<uint8_t[]> pProvision;
    if (!comm) {
        fail("IDS_CREATE_JXCOMM_ERROR",
             prov::StrPrintf("<%s> Error:UpgradeThreadProc-->new JXComm object failed",
                             location.c_str()));
    }
    if (ok) {
        status("IDS_TESTING_DEVICE");
        unsigned value1 = 0;
        unsigned value2 = 0;
        int rc = comm->JXU_TestDeviceReady(path.c_str(), &value1, &value2, 0);
        if (rc != 0) {
            fail("IDS_TEST_DEVICE_ERROR",
                 prov::StrPrintf("<%s> Error:UpgradeThreadProc-->JXU_TestDeviceReady failed,err=%d",
                                 location.c_str(), rc));
        }
    }
    if (ok) {
        pProvision.reset(new (std::nothrow) uint8_t[VendorItem::kBufferSize]());
        if (!pProvision) {
            fail("IDS_NO_MEM0RY",
                 prov::StrPrintf("<%s> Error:alloc pProvision failed", location.c_str()));
        }
    }
    // Each item's contents are taken when the job reaches it; the shared reference keeps
    // them alive even if the operator replaces or drops the file meanwhile.
    auto writeItem = [&](uint16_t id, const uint8_t* payload, uint16_t size, const char* showKey,
                         const char* errorKey) {
        status(showKey);
        VendorItem item;
        item.id = id;
        item.size = size;
        item.payload = payload;
        int length = item.Build(pProvision.get(), VendorItem::kBufferSize);
        int rc = comm->JXU_WriteVendorRpmb(path.c_str(), VendorItemSelector(id), kVendorModeWrite,
                                           pProvision.get(), static_cast<unsigned>(length));
        if (!accepted(rc)) {
            fail(errorKey, writeFailed(rc));
        }
    };
    if (ok) {
        if (prov::AttrContents attr = PermAttr()) {
            writeItem(kVendorItemPermAttr, attr->data(), static_cast<uint16_t>(attr->size()),
                      "IDS_WRITING_PERM_ATTR", "IDS_WRITE_PERM_ATTR_ERROR");
        }
    }
    if (ok) {
        if (prov::AttrContents cer = PermAttrCer()) {
            writeItem(kVendorItemPermAttrCer, cer->data(), static_cast<uint16_t>(cer->size()),
                      "IDS_WRITING_RSA_PERM_ATTR", "IDS_WRITE_RSA_PERM_ATTR_ERROR");
        }
    }
    if (ok && m_bSetAvbLock) {
        static const uint8_t kLockValue = 1;
        writeItem(kVendorItemLock, &kLockValue, 1, "IDS_WRITING_LOCK", "IDS_WRITE_LOCK_ERROR");
    }
    if (ok && m_bResetAfterWrite) {
        comm->JXU_ResetDevice(path.c_str(), 0);  // its result changes nothing
    }
    pProvision.reset();
    comm.reset();
    if (ok) {
        AddSuccess();
        status("IDS_WRITE_KEY_OK");
    } else {
        AddFailure();
    }
    PostUi([this, row, ok] { OnProvisionDone(row, ok ? 1 : 0); });
}

// ---------------------------------------------------------------------------------------
// Run control

void CProvisorDlg::OnStart() {
    if (m_bRunning.load() == 0) {
        if ((m_window.GetCheck(prov::kIdcPermAttrCheck) == prov::kChecked && !PermAttr()) ||
            (m_window.GetCheck(prov::kIdcPermAttrCerCheck) == prov::kChecked && !PermAttrCer())) {
            return;
        }
        m_bRunning = 1;
        {
            std::lock_guard<std::mutex> lock(m_csRows);
            for (auto& [row, entry] : m_rowTable) {
                if (entry.present && !entry.busy) {
                    entry.busy = 1;
                    StartJob(row);
                }
            }
        }
        UpdateRunControls();
        return;
    }
    m_bRunning = 0;
    m_window.SetText(prov::kIdcStart, GetPromptText("IDS_STOPPING_BUTTON"));
    m_window.Enable(prov::kIdcStart, false);
    if (IsAnyJobBusy()) {
        return;  // the last completion re-enables the controls
    }
    UpdateRunControls();
    m_window.Enable(prov::kIdcStart, true);
}

void CProvisorDlg::UpdateRunControls() {
    const bool running = m_bRunning.load() == 1;
    m_window.SetText(prov::kIdcStart,
                     GetPromptText(running ? "IDS_STOP_BUTTON" : "IDS_START_BUTTON"));
    m_window.Enable(prov::kIdcKeyFileButton, !running);
    m_window.Enable(prov::kIdcExit, !running);
}

int CProvisorDlg::IsAnyJobBusy() {
    std::lock_guard<std::mutex> lock(m_csRows);
    for (const auto& [row, entry] : m_rowTable) {
        if (entry.busy) {
            return 1;
        }
    }
    return 0;
}

long CProvisorDlg::OnProvisionDone(int row, int success) {
    if (row >= 1 && row - 1 < m_window.ListGetItemCount(kListCtrl)) {
        m_window.ListSetRowColor(kListCtrl, row - 1, success ? kRowColorSuccess : kRowColorFailure);
    }
    if (m_services.observer != nullptr) {
        m_services.observer->OnJobDone(row, success != 0);
    }
    JoinJob(row);
    bool freed = false;
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        auto it = m_rowTable.find(row);
        if (it != m_rowTable.end()) {
            if (!it->second.present) {
                m_rowTable.erase(it);
                freed = true;
            } else {
                it->second.busy = 0;
            }
        }
    }
    if (freed && m_bWaitingForRow.load()) {
        // A device is waiting for a row: scan again now that one is free.
        OnDeviceChange(prov::kDeviceNodesChanged);
    }
    if (m_bRunning.load() == 0 && !IsAnyJobBusy()) {
        UpdateRunControls();
        m_window.Enable(prov::kIdcStart, true);
    }
    return 0;
}

bool CProvisorDlg::CloseRequest() {
    if (m_bRunning.load() == 1 || m_bStopMonitor.load() != 0) {
        return false;
    }
    // After Stop, running jobs still read the language texts, the log and the contents:
    // the request is ignored until the last of them has reported.
    if (IsAnyJobBusy()) {
        return false;
    }
    if (m_services.hotplug != nullptr) {
        m_services.hotplug->Stop();
    }
    bool leakForMonitor = false;
    if (m_monitorThread.joinable()) {
        m_bStopMonitor = 1;
        const int64_t start = m_clock.MonotonicMs();
        std::unique_lock<std::mutex> lock(m_csMonitorExit);
        while (!m_bMonitorExited && m_clock.MonotonicMs() - start < kMonitorExitWaitMs) {
            m_cvMonitorExit.wait_for(lock, std::chrono::milliseconds(10));
        }
        bool exited = m_bMonitorExited;
        lock.unlock();
        if (exited) {
            m_monitorThread.join();
        } else {
            // A thread cannot be killed safely here: let it go, and keep everything it
            // may still touch instead of freeing it under it. The program ends next.
            if (m_pLog != nullptr) {
                m_pLog->WriteLog("Error:CloseRequest-->monitor thread did not end in time");
            }
            m_monitorThread.detach();
            leakForMonitor = true;
        }
    }
    JoinAllJobs();
    if (leakForMonitor) {
        (void)m_pScan.release();
        (void)m_ownedLog.release();
        (void)m_pMultiLang.release();
    }
    ReleaseOwnedObjects();
    m_bClosed = true;
    m_window.EndDialog(prov::kIdOk);
    return true;
}

void CProvisorDlg::ReleaseOwnedObjects() {
    m_pScan.reset();
    m_pKeyFile.reset();
    {
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttr.reset();
        m_pPermAttrCer.reset();
    }
    m_pMultiLang.reset();
    m_pLog = nullptr;
    m_ownedLog.reset();
}

// ---------------------------------------------------------------------------------------
// Device changes and the monitor

long CProvisorDlg::OnDeviceChange(uint32_t eventType) {
    if (eventType == prov::kDeviceNodesChanged || eventType == prov::kDeviceArrival ||
        eventType == prov::kDeviceRemoveComplete) {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        ++m_nDeviceChanges;
    }
    return 0;
}

bool CProvisorDlg::IsQuiescent() {
    {
        std::lock_guard<std::mutex> lock(m_csDeviceChanges);
        if (m_nDeviceChanges > 0 || m_bInPass) {
            return false;
        }
    }
    return IsAnyJobBusy() == 0;
}

bool CProvisorDlg::MonitorExited() {
    std::lock_guard<std::mutex> lock(m_csMonitorExit);
    return m_bMonitorExited;
}

std::map<int, DeviceRow> CProvisorDlg::RowTable() {
    std::lock_guard<std::mutex> lock(m_csRows);
    return m_rowTable;
}

std::map<std::string, int> CProvisorDlg::UsbMapSnapshot() {
    std::lock_guard<std::mutex> lock(m_csMap);
    return m_usbMap;
}

std::vector<int> CProvisorDlg::FreeRowsSnapshot() {
    std::lock_guard<std::mutex> lock(m_csMap);
    return m_freeRows;
}

void CProvisorDlg::MonitorThreadProc() {
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        m_rowTable.clear();
    }
    InitRowPool();
    while (m_bStopMonitor.load() == 0) {
        bool rescan = false;
        {
            std::lock_guard<std::mutex> lock(m_csDeviceChanges);
            if (m_nDeviceChanges > 0) {
                --m_nDeviceChanges;
                rescan = true;
                m_bInPass = true;
            }
        }
        if (rescan) {
            const int n = m_pScan->Search(2);
            std::vector<UsbDeviceRecord> found;
            for (int i = 0; i < n; ++i) {
                UsbDeviceRecord record;
                if (m_pScan->GetDevice(i, record)) {
                    found.push_back(std::move(record));
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_csRows);
                for (auto it = m_rowTable.begin(); it != m_rowTable.end();) {
                    bool seen =
                        std::any_of(found.begin(), found.end(), [&](const UsbDeviceRecord& d) {
                            return d.location == it->second.location;
                        });
                    it = seen ? std::next(it) : HandleRemoveDevice(it);
                }
            }
            for (const auto& device : found) {
                std::lock_guard<std::mutex> lock(m_csRows);
                auto it = std::find_if(
                    m_rowTable.begin(), m_rowTable.end(),
                    [&](const auto& entry) { return entry.second.location == device.location; });
                if (it == m_rowTable.end()) {
                    HandleNewDevice(device);
                } else if (!it->second.present) {
                    it->second.present = 1;
                    SetCellLater(it->first - 1, 1, it->second.location);
                }
            }
            ++m_nRescans;
            std::lock_guard<std::mutex> lock(m_csDeviceChanges);
            m_bInPass = false;
        }
        m_clock.SleepMs(kMonitorSleepMs);
    }
    std::lock_guard<std::mutex> lock(m_csMonitorExit);
    m_bMonitorExited = true;
    m_cvMonitorExit.notify_all();
}

void CProvisorDlg::HandleNewDevice(const UsbDeviceRecord& device) {
    int row = 0;
    {
        auto it = m_usbMap.find(device.devicePath);
        if (it != m_usbMap.end()) {
            row = it->second;
        }
    }
    // The port map may name a row that another device holds (two stored paths on one
    // row): never take a row from a device in the table.
    if (row != 0) {
        auto held = m_rowTable.find(row);
        if (held != m_rowTable.end() && held->second.devicePath != device.devicePath) {
            row = 0;
        }
    }
    if (row == 0) {
        row = AssignRow(device.devicePath);
    }
    if (row == 0) {
        if (!m_bWaitingForRow.exchange(true) && m_pLog != nullptr) {
            m_pLog->WriteLog(
                "<%s> Error:HandleNewDevice-->all %d rows held, waiting for a free row",
                device.location.c_str(), kRowCount);
        }
        return;
    }
    m_bWaitingForRow = false;
    DeviceRow entry;
    entry.busy = 0;
    entry.present = 1;
    entry.devicePath = device.devicePath;
    entry.location = device.location;
    m_rowTable[row] = entry;
    if (m_pLog != nullptr) {
        m_pLog->WriteLog("<ID %d>Info:in HandleNewDevice", row);
    }
    SetCellLater(row - 1, 1, device.location);
    if (m_bRunning.load() == 1) {
        m_rowTable[row].busy = 1;
        StartJob(row);
    }
}

std::map<int, DeviceRow>::iterator CProvisorDlg::HandleRemoveDevice(
    std::map<int, DeviceRow>::iterator row) {
    const int number = row->first;
    if (m_pLog != nullptr) {
        m_pLog->WriteLog("<ID %d>Info:in HandleRemoveDevice", number);
    }
    if (row->second.busy) {
        row->second.present = 0;
        SetCellLater(number - 1, 1, "");
        return std::next(row);
    }
    auto next = m_rowTable.erase(row);
    ClearRow(number - 1);
    return next;
}

void CProvisorDlg::ClearRow(int listRow) {
    PostUi([this, listRow] {
        const int columns = m_window.ListGetColumnCount(kListCtrl);
        for (int column = 1; column < columns; ++column) {
            m_window.ListSetItemText(kListCtrl, listRow, column, "");
            if (m_services.observer != nullptr) {
                m_services.observer->OnCellText(listRow, column, "");
            }
        }
        m_window.ListClearRowColor(kListCtrl, listRow);
    });
}

void CProvisorDlg::InitRowPool() {
    std::vector<int> free;
    for (int i = 1; i <= kRowCount; ++i) {
        free.push_back(i);
    }
    if (LoadUsbMapInfo()) {
        std::lock_guard<std::mutex> lock(m_csMap);
        for (const auto& [path, row] : m_usbMap) {
            auto it = std::find(free.begin(), free.end(), row);
            if (it != free.end()) {
                free.erase(it);
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_csMap);
    m_freeRows = std::move(free);
}

int CProvisorDlg::LoadUsbMapInfo() {
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        m_usbMap.clear();
    }
    if (m_services.store == nullptr) {
        return 0;
    }
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKeyLoad, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:LoadUsbMapInfo open key failed.");
        }
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_csMap);
    for (size_t i = 0; i < reg.EntryCount(); ++i) {
        cm::cmRegEntry& entry = reg.EntryAt(i);
        if (entry.GetKind() != static_cast<int>(REG_DWORD)) {
            continue;
        }
        uint32_t row = entry.GetNumber();
        if (row < 1 || row > static_cast<uint32_t>(kRowCount)) {
            // A row outside the list would put the device where nobody sees it.
            if (m_pLog != nullptr) {
                m_pLog->WriteLog("Error:LoadUsbMapInfo row %u of %s out of range, ignored", row,
                                 entry.GetName().c_str());
            }
            continue;
        }
        m_usbMap[entry.GetName()] = static_cast<int>(row);
    }
    reg.CloseKey();
    return 1;
}

int CProvisorDlg::WriteUsbMap(const std::string& devicePath, int row) {
    if (m_services.store == nullptr) {
        return 0;
    }
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKey, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:WriteUsbMap open key failed.");
        }
        return 0;
    }
    reg.Entry(devicePath).SetNumber(static_cast<uint32_t>(row));
    reg.CloseKey();
    return 1;
}

int CProvisorDlg::ClearUsbMap() {
    if (m_services.store == nullptr) {
        return 0;
    }
    cm::cmRegistry reg(cm::cmRegCreate, *m_services.store);
    if (!reg.OpenKey(kUsbMapKey, HKEY_LOCAL_MACHINE, kUsbMapAccess)) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("Error:ClearUsbMap open key failed.");
        }
        return 0;
    }
    reg.DeleteKey();
    return 1;
}

int CProvisorDlg::AssignRow(const std::string& devicePath) {
    bool noneFree = false;
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        noneFree = m_freeRows.empty();
    }
    if (noneFree) {
        if (m_rowTable.size() >= static_cast<size_t>(kRowCount)) {
            return 0;  // every row is held by a device: a rebuild would free nothing
        }
        // Rebuild the map from the rows in use; paths of absent devices are forgotten.
        ClearUsbMap();
        std::map<std::string, int> map;
        for (const auto& [row, entry] : m_rowTable) {
            WriteUsbMap(entry.devicePath, row);
            map[entry.devicePath] = row;
        }
        std::vector<int> free;
        for (int i = 1; i <= kRowCount; ++i) {
            free.push_back(i);
        }
        for (const auto& [path, row] : map) {
            auto it = std::find(free.begin(), free.end(), row);
            if (it != free.end()) {
                free.erase(it);
            }
        }
        std::lock_guard<std::mutex> lock(m_csMap);
        m_usbMap = std::move(map);
        m_freeRows = std::move(free);
        if (m_freeRows.empty()) {
            return 0;
        }
    }
    int row = 0;
    {
        std::lock_guard<std::mutex> lock(m_csMap);
        row = m_freeRows.front();
        m_freeRows.erase(m_freeRows.begin());
        m_usbMap[devicePath] = row;
    }
    WriteUsbMap(devicePath, row);
    return row;
}

// ---------------------------------------------------------------------------------------
// The list

void CProvisorDlg::InitDeviceList() {
    m_window.ListInsertColumn(kListCtrl, 0, "", 50, ColumnAlign::Center);
    m_window.ListInsertColumn(kListCtrl, 1, "", 110, ColumnAlign::Center);
    m_window.ListInsertColumn(kListCtrl, 2, "", 420, ColumnAlign::Center);
    m_window.ListSetEmptyText(kListCtrl, "");
    for (int i = 0; i < kRowCount; ++i) {
        m_window.ListInsertItem(kListCtrl, i, std::to_string(i + 1));
    }
    m_window.ListSetRowHeight(kListCtrl,
                              m_window.ListGetClientRect(kListCtrl).Height() / kRowCount);
    prov::LogFont normal;
    normal.height = -15;
    normal.width = 10;
    normal.weight = 400;
    normal.charSet = 134;
    normal.faceName = kListFace;
    prov::LogFont bold = normal;
    bold.height = -20;
    bold.weight = 700;
    m_window.ListSetColumnFont(kListCtrl, 1, normal);
    m_window.ListSetColumnFont(kListCtrl, 2, normal);
    m_window.ListSetColumnFont(kListCtrl, 0, bold);
    m_window.ListSetHeaderFont(kListCtrl, bold);
    m_window.ListSetColumnAlign(kListCtrl, 0, ColumnAlign::Center);
}
