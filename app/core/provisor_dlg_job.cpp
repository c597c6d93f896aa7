// CProvisorDlg: the provisioning job of one row, on a thread of its own.

#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

void CProvisorDlg::StartJob(int row) {
    ++m_nJobsStarted;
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
    // Items written but never confirmed by the device (the loader may not answer a vendor
    // write): accepted, but each is logged and reported so the operator can tell.
    struct Unconfirmed {
        int item;
        int err;
    };
    std::vector<Unconfirmed> unconfirmed;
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
        } else if (rc != 0) {
            unconfirmed.push_back({id, rc});
            if (m_pLog != nullptr) {
                m_pLog->WriteLog(
                    "<%s> Warning:UpgradeThreadProc-->JXU_WriteVendorRpmb item %d unconfirmed,"
                    "err=%d",
                    location.c_str(), static_cast<int>(id), rc);
            }
        }
    };
    // A checked item whose contents are gone (the operator picked a wrong file during the
    // run) was never written: the job fails instead of showing success. Unchecking the
    // item is the way to leave it out.
    auto missingItem = [&](const char* errorKey, int id) {
        fail(errorKey,
             prov::StrPrintf("<%s> Error:UpgradeThreadProc-->item %d checked but no file loaded",
                             location.c_str(), id));
    };
    if (ok) {
        if (prov::AttrContents attr = PermAttr()) {
            writeItem(kVendorItemPermAttr, attr->data(), static_cast<uint16_t>(attr->size()),
                      "IDS_WRITING_PERM_ATTR", "IDS_WRITE_PERM_ATTR_ERROR");
        } else if (m_bPermAttrChecked.load() == 1) {
            missingItem("IDS_WRITE_PERM_ATTR_ERROR", kVendorItemPermAttr);
        }
    }
    if (ok) {
        if (prov::AttrContents cer = PermAttrCer()) {
            writeItem(kVendorItemPermAttrCer, cer->data(), static_cast<uint16_t>(cer->size()),
                      "IDS_WRITING_RSA_PERM_ATTR", "IDS_WRITE_RSA_PERM_ATTR_ERROR");
        } else if (m_bPermAttrCerChecked.load() == 1) {
            missingItem("IDS_WRITE_RSA_PERM_ATTR_ERROR", kVendorItemPermAttrCer);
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
    if (ok && !unconfirmed.empty()) {
        ++m_nUnconfirmedJobs;
    }
    if (ok) {
        AddSuccess();
        status("IDS_WRITE_KEY_OK");
    } else {
        AddFailure();
    }
    if (!unconfirmed.empty()) {
        PostUi([this, row, unconfirmed] {
            if (m_services.observer != nullptr) {
                for (const Unconfirmed& u : unconfirmed) {
                    m_services.observer->OnUnconfirmed(row, u.item, u.err);
                }
            }
        });
    }
    PostUi([this, row, ok] { OnProvisionDone(row, ok ? 1 : 0); });
}
