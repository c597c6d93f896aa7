// CProvisorDlg: run control (Start/Stop, completion, close) and the counters.

#include "app/core/attr_identity.h"
#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

// ---------------------------------------------------------------------------------------
// Counters and texts

void CProvisorDlg::InitCounters() {
    // Captions get 13-point black text. Values get 20-point text, and success and failure values
    // take the colours that finished list rows get in OnProvisionDone.
    for (ControlId id : {prov::kIdcSuccessCaption, prov::kIdcFailureCaption, prov::kIdcTotalCaption,
                         prov::kIdcUnconfirmedCaption}) {
        m_window.SetLabelFont(id, kListFace, 13, prov::Rgb(0, 0, 0), 0);
    }
    m_window.SetLabelFont(prov::kIdcSuccessValue, kListFace, 20, kRowColorSuccess, 1);
    m_window.SetLabelFont(prov::kIdcFailureValue, kListFace, 20, kRowColorFailure, 1);
    m_window.SetLabelFont(prov::kIdcTotalValue, kListFace, 20, prov::Rgb(0, 0, 0), 1);
    m_window.SetLabelFont(prov::kIdcUnconfirmedValue, kListFace, 20, prov::Rgb(0, 0, 0), 1);
    {
        // All four counters are five-digit decimal text guarded by m_csCounters, which GetCounters
        // and the Add methods also take.
        std::lock_guard<std::mutex> lock(m_csCounters);
        m_strSuccess = m_strFailure = m_strTotal = m_strUnconfirmed = "00000";
    }
    m_window.SetText(prov::kIdcSuccessValue, "00000");
    m_window.SetText(prov::kIdcFailureValue, "00000");
    m_window.SetText(prov::kIdcTotalValue, "00000");
    m_window.SetText(prov::kIdcUnconfirmedValue, "00000");
}

void CProvisorDlg::AddSuccess() {
    {
        std::lock_guard<std::mutex> lock(m_csCounters);
        // Total and success advance under one lock, so GetCounters never sees a success that the
        // total lacks. The labels are refreshed only after the lock is released.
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

void CProvisorDlg::AddUnconfirmed() {
    // m_nUnconfirmedJobs is counted apart from the text counter and outside m_csCounters. Unlike
    // success and failure, an unconfirmed job does not add to the total.
    ++m_nUnconfirmedJobs;
    {
        std::lock_guard<std::mutex> lock(m_csCounters);
        m_strUnconfirmed = IncrementDecimalText(m_strUnconfirmed);
    }
    SetCounterLabelLater(prov::kIdcUnconfirmedValue);
}

CProvisorDlg::Counters CProvisorDlg::GetCounters() {
    std::lock_guard<std::mutex> lock(m_csCounters);
    // All four texts are copied under one lock, so they agree with each other.
    return {m_strSuccess, m_strFailure, m_strTotal, m_strUnconfirmed};
}

std::string CProvisorDlg::GetPromptText(const std::string& key) {
    std::string text;
    // Empty when no language object is loaded (before start-up, or after ReleaseOwnedObjects) or
    // when the lookup of key under PROMPT fails.
    if (m_pMultiLang && m_pMultiLang->GetLanguageString("PROMPT", key, text)) {
        return text;
    }
    return std::string();
}

// ---------------------------------------------------------------------------------------
// Run control

void CProvisorDlg::OnStart() {
    // Start and Stop share one button: with m_bRunning at 0 this press starts a run, otherwise it
    // stops the current one.
    if (m_bRunning.load() == 0) {
        // A checked attribute box whose contents cannot be had (empty result) aborts the start
        // before the run id, the flag or any row changes.
        if ((m_window.GetCheck(prov::kIdcPermAttrCheck) == prov::kChecked && !PermAttr()) ||
            (m_window.GetCheck(prov::kIdcPermAttrCerCheck) == prov::kChecked && !PermAttrCer())) {
            return;
        }
        // The run record, and with it the wait for the journal opener, comes before m_bRunning is
        // set and before any job starts.
        RecordRunStart();
        m_bRunning = 1;
        {
            // Only rows that are present and idle get a job. Marking busy under m_csRows before
            // StartJob keeps a row from being started twice.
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
    // Stop clears m_bRunning so no further jobs start, and greys the button with the stopping
    // text. It is restored here only when no job is busy.
    m_bRunning = 0;
    m_window.SetText(prov::kIdcStart, GetPromptText("IDS_STOPPING_BUTTON"));
    m_window.Enable(prov::kIdcStart, false);
    if (IsAnyJobBusy()) {
        return;  // the last completion re-enables the controls
    }
    UpdateRunControls();
    m_window.Enable(prov::kIdcStart, true);
}

void CProvisorDlg::RecordRunStart() {
    // Joining the opener first makes m_journal final before it is tested below.
    AwaitJournal();
    prov::journal::RunRecord run;
    // The new run id is kept under m_csRunId even without a journal; only the record itself is
    // skipped.
    run.runId = prov::journal::NewUuid();
    {
        std::lock_guard<std::mutex> lock(m_csRunId);
        m_strRunId = run.runId;
    }
    if (!m_journal) {
        return;
    }
    run.station = prov::journal::HostName();
    run.operatorName = prov::journal::LoginName();
    run.version = PROVISOR_VERSION;
    run.startUtcMs = m_clock.UtcNowMs();
    run.resetAfterWrite = m_bResetAfterWrite;
    run.setAvbLock = m_bSetAvbLock;
    run.verifyAfterWrite = m_bVerifyAfterWrite;
    // Adds one entry for each loaded content: the item number, the path text from its field, and
    // the hex SHA-256 of the bytes. Item 1 also carries the product id and key fingerprint read
    // from the contents. Unloaded contents add nothing, so a run lists 0, 1 or 2 files.
    auto file = [&](int item, const prov::AttrContents& contents, ControlId field) {
        if (contents) {
            prov::Sha256Digest digest = prov::Sha256::Digest(contents->data(), contents->size());
            prov::journal::RunFile entry{item, m_window.GetText(field),
                                         prov::journal::HexOf(digest.data(), digest.size())};
            if (item == 1) {
                prov::AttrIdentity identity =
                    prov::ReadAttrIdentity(contents->data(), contents->size());
                entry.productId = identity.productId;
                entry.keySha256 = identity.keyFingerprint;
            }
            run.files.push_back(entry);
        }
    };
    file(1, PermAttr(), prov::kIdcPermAttrPath);
    file(2, PermAttrCer(), prov::kIdcPermAttrCerPath);
    m_journal->RecordRun(run);
}

void CProvisorDlg::UpdateRunControls() {
    // Only the value 1 counts as running.
    const bool running = m_bRunning.load() == 1;
    m_window.SetText(prov::kIdcStart,
                     GetPromptText(running ? "IDS_STOP_BUTTON" : "IDS_START_BUTTON"));
    // While running, the key-file button and Exit are disabled, and the start button shows the
    // stop text.
    m_window.Enable(prov::kIdcKeyFileButton, !running);
    m_window.Enable(prov::kIdcExit, !running);
}

// Takes m_csRows, and std::mutex is not recursive, so a caller already holding m_csRows must not
// call this.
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
    // row is 1-based and list items are 0-based: row 3 colours item 2. Rows past the list's
    // current item count are not coloured.
    if (row >= 1 && row - 1 < m_window.ListGetItemCount(kListCtrl)) {
        m_window.ListSetRowColor(kListCtrl, row - 1, success ? kRowColorSuccess : kRowColorFailure);
    }
    if (m_services.observer != nullptr) {
        m_services.observer->OnJobDone(row, success != 0);
    }
    // The job is joined before its row entry is erased or marked idle.
    JoinJob(row);
    bool freed = false;
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        auto it = m_rowTable.find(row);
        if (it != m_rowTable.end()) {
            // A row whose device is gone (present cleared) is erased now. One still present only
            // becomes idle, ready for the next Start.
            if (!it->second.present) {
                m_rowTable.erase(it);
                freed = true;
            } else {
                it->second.busy = 0;
            }
        }
    }
    // && short-circuits: the rescan request is consumed only when a row was freed, and
    // m_bWaitingForRow is read only when no rescan was requested.
    if (freed && (m_bRescanOnFree.exchange(false) || m_bWaitingForRow.load())) {
        // A device is waiting for a row (or for this row): scan again now that one is
        // free.
        OnDeviceChange(prov::kDeviceNodesChanged);
    }
    // Controls come back only after Stop, once the last busy job has reported. Completions during
    // a run leave them as they are.
    if (m_bRunning.load() == 0 && !IsAnyJobBusy()) {
        UpdateRunControls();
        m_window.Enable(prov::kIdcStart, true);
    }
    return 0;
}

bool CProvisorDlg::CloseRequest() {
    // Refused while a run is on or once a monitor stop has been requested; false keeps the dialog
    // open.
    if (m_bRunning.load() == 1 || m_bStopMonitor.load() != 0) {
        return false;
    }
    // After Stop, running jobs still read the language texts, the log and the contents:
    // the request is ignored until the last of them has reported.
    if (IsAnyJobBusy()) {
        return false;
    }
    // Hot-plug notifications are stopped before the monitor is stopped and the jobs are joined.
    if (m_services.hotplug != nullptr) {
        m_services.hotplug->Stop();
    }
    bool monitorLate = false;
    if (m_monitorThread.joinable()) {
        StopMonitor();
        // The wait goes through the station's clock, so tests need not wait 10 s; the
        // monitor's end wakes it at once.
        const int64_t start = m_clock.MonotonicMs();
        {
            std::unique_lock<std::mutex> lock(m_csMonitorExit);
            // Elapsed time is rechecked after every wait of at most 10 ms. A wakeup that leaves
            // m_bMonitorExited false keeps waiting until 10000 ms have passed.
            while (!m_bMonitorExited && m_clock.MonotonicMs() - start < kMonitorExitWaitMs) {
                m_clock.WaitMs(m_cvMonitorExit, lock, kMonitorExitPollMs,
                               [this] { return m_bMonitorExited; });
            }
        }
        if (MonitorExited()) {
            m_monitorThread.join();
        } else {
            // A thread cannot be killed safely: it keeps running, and everything it may
            // still touch (the scan object, the log, the rows and their locks) stays until
            // the destructor has waited for it.
            if (m_pLog != nullptr) {
                m_pLog->WriteLog("Error:CloseRequest-->monitor thread did not end in time");
            }
            monitorLate = true;
        }
    }
    // Jobs are joined on both paths before anything they use is released.
    JoinAllJobs();
    if (monitorLate) {
        // Released by the destructor after the monitor has ended.
        m_pKeyFile.reset();
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttr.reset();
        m_pPermAttrCer.reset();
    } else {
        ReleaseOwnedObjects();
    }
    // Set before EndDialog, on the only path that returns true.
    m_bClosed = true;
    m_window.EndDialog(prov::kIdOk);
    return true;
}

void CProvisorDlg::ReleaseOwnedObjects() {
    // The store's reporter is removed before the log is released, because the reporter installed
    // in OnInitDialog holds the raw log pointer.
    m_pScan.reset();
    m_pKeyFile.reset();
    {
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttr.reset();
        m_pPermAttrCer.reset();
    }
    // The opener is joined before the journal is dropped, so it cannot store a journal afterwards.
    AwaitJournal();
    m_journal.reset();  // every job has reported; the shipper makes its last pass
    m_pMultiLang.reset();
    if (m_services.store != nullptr) {
        m_services.store->SetReporter(nullptr);
    }
    // m_pLog is cleared before the owned log is destroyed, so it never points at a freed log.
    m_pLog = nullptr;
    m_ownedLog.reset();
}
