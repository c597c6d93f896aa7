// CProvisorDlg: the provisioning job of one row, on a thread of its own.

#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

void CProvisorDlg::StartJob(int row) {
    ++m_nJobsStarted;
    auto entry = m_rowTable.find(row);
    if (entry != m_rowTable.end()) {
        ++entry->second.jobs;  // the journal's attempt number
    }
    std::thread thread;
    try {
        std::function<void()> job = [this, row] { UpgradeThreadProc(row); };
        thread = m_services.startThread ? m_services.startThread(std::move(job))
                                        : std::thread(std::move(job));
    } catch (const std::system_error& error) {
        // The job never runs, but it was started as far as the operator can tell: it ends
        // like any failed job (status text, failure counted, red row), so the counters
        // keep adding up to the jobs started and no earlier "Done" stays on a red row.
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("<ID %d>Error:StartJob-->create thread failed,err=%d", row,
                             error.code().value());
        }
        ClearRowColorLater(row - 1);
        SetCellLater(row - 1, 2, GetPromptText("IDS_NO_MEM0RY"));
        // Counted on the UI thread: the caller holds m_csRows, which is never held
        // together with m_csCounters.
        PostUi([this, row] {
            AddFailure();
            OnProvisionDone(row, 0);
        });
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
    prov::crash::AltSignalStack crashStack;  // a stack overflow here still leaves a dump
    const int listRow = row - 1;
    ClearRowColorLater(listRow);
    SetCellLater(listRow, 2, "");

    // What the journal keeps of this job; the job adds what it did.
    prov::journal::JobRecord record;
    record.startUtcMs = m_clock.UtcNowMs();
    record.row = row;
    prov::JobRequest request;
    {
        std::lock_guard<std::mutex> lock(m_csRows);
        auto it = m_rowTable.find(row);
        if (it != m_rowTable.end()) {
            request.device = it->second.device;
            request.location = it->second.location;
            prov::RecordDeviceIdentity(request.device, record);
            record.bcdUsb = it->second.bcdUsb;
            record.attempt = it->second.jobs;
        }
    }
    request.verifyAfterWrite = m_bVerifyAfterWrite != 0;
    request.setLock = m_bSetAvbLock != 0;
    request.resetAfterWrite = m_bResetAfterWrite != 0;
    request.permAttr = [this] { return PermAttr(); };
    request.permAttrCer = [this] { return PermAttrCer(); };
    request.permAttrChecked = [this] { return m_bPermAttrChecked.load() == 1; };
    request.permAttrCerChecked = [this] { return m_bPermAttrCerChecked.load() == 1; };
    request.onStatus = [this, listRow](const char* key) {
        SetCellLater(listRow, 2, GetPromptText(key));
    };

    if (m_journal) {
        // The start is on disk before the job touches the device: the line view shows the
        // device in flight, and a job the station never finished stays visible.
        record.jobId = prov::journal::NewUuid();
        record.location = request.location;
        record.station = prov::journal::HostName();
        m_journal->RecordStart(record);
    }
    prov::ProvisioningJob job(*m_services.usb, m_clock, m_pLog);
    auto result = std::make_shared<prov::JobResult>(job.Run(request, std::move(record)));
    const bool ok = result->Succeeded();
    if (m_journal) {
        // Stored before the job reports, so every job the operator saw counted is on disk.
        prov::journal::JobRecord& done = result->record;
        if (done.jobId.empty()) {
            done.jobId = prov::journal::NewUuid();
        }
        {
            std::lock_guard<std::mutex> lock(m_csRunId);
            done.runId = m_strRunId;
        }
        done.station = prov::journal::HostName();
        done.operatorName = prov::journal::LoginName();
        done.version = PROVISOR_VERSION;
        done.endUtcMs = m_clock.UtcNowMs();
        m_journal->RecordJob(done);
    }
    if (result->Outcome() == prov::JobOutcome::SuccessUnconfirmed) {
        AddUnconfirmed();
    }
    if (ok) {
        AddSuccess();
        SetCellLater(listRow, 2, GetPromptText(result->record.statusKey));
    } else {
        AddFailure();
    }
    if (result->UnconfirmedCount() > 0) {
        PostUi([this, row, result] {
            if (m_services.observer != nullptr) {
                for (const prov::journal::ItemRecord& item : result->record.items) {
                    if (!item.confirmed) {
                        m_services.observer->OnUnconfirmed(row, item.id, item.result);
                    }
                }
            }
        });
    }
    PostUi([this, row, ok, result] {
        if (m_services.observer != nullptr) {
            m_services.observer->OnJobResult(row, *result);
        }
        OnProvisionDone(row, ok ? 1 : 0);
    });
}
