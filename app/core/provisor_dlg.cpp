// CProvisorDlg: construction and destruction, window events and the queue of window changes
// made by other threads. The other concerns live beside it in provisor_dlg_*.cpp.

#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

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
    StopMonitor();
    if (m_monitorThread.joinable()) {
        // The monitor may be late (a close gave up waiting for it): it still uses the rows,
        // their locks, the scan object and the log, so none of them may go before it ends.
        if (!MonitorExited() && m_pLog != nullptr) {
            m_pLog->WriteLog("Info:~CProvisorDlg-->waiting for the monitor thread to end");
        }
        m_monitorThread.join();
    }
    JoinAllJobs();
    AwaitJournal();  // the opener uses the log
    if (m_services.store != nullptr) {
        m_services.store->SetReporter(nullptr);  // it points at this dialog's log
    }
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

bool CProvisorDlg::OnKeyDown(int key) {
    return PreTranslateKeyDown(key);
}

bool CProvisorDlg::PreTranslateKeyDown(int key) {
    return key == kVkEscape || key == kVkReturn;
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
            text = id == prov::kIdcSuccessValue       ? m_strSuccess
                   : id == prov::kIdcFailureValue     ? m_strFailure
                   : id == prov::kIdcUnconfirmedValue ? m_strUnconfirmed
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
