#include "app/core/provisioning_job.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "keydb/sha256.h"
#include "support/log.h"
#include "support/text.h"

namespace prov {

JobOutcome JobResult::Outcome() const {
    if (!Succeeded()) {
        return JobOutcome::Failure;
    }
    return UnconfirmedCount() > 0 ? JobOutcome::SuccessUnconfirmed : JobOutcome::Success;
}

namespace {

// The lock flag's stored value.
constexpr uint8_t kLockValue = 1;

// Written, or the device took command and data and only its status went missing (a loader
// may restart after a vendor write): accepted, but not confirmed.
bool Accepted(int rc) {
    return rc == JXU_SUCCESS || rc == JXU_E_OPEN_IN || rc == JXU_E_RECEIVE;
}

// ",cause=device gone" for a log line; "" when the cause is not known.
std::string CauseSuffix(const TransferResult& result) {
    std::string cause = CauseText(result);
    return cause.empty() ? std::string() : ",cause=" + cause;
}

// One run of the job: the state the steps share.
class JobRun {
public:
    JobRun(const JobRequest& request, journal::JobRecord& record, TransferResult& failure,
           cmLog* log)
        : m_request(request), m_record(record), m_failure(failure), m_pLog(log) {}

    bool Ok() const { return m_ok; }

    void Status(const char* key) {
        m_record.statusKey = key;
        if (m_request.onStatus) {
            m_request.onStatus(key);
        }
    }

    void Log(const std::string& line) {
        if (m_pLog != nullptr) {
            m_pLog->WriteLog("%s", line.c_str());
        }
    }

    // The job fails at this step: the row shows `key`, the log gets `line`.
    void Fail(const char* key, TransferResult result, const std::string& line) {
        Status(key);
        Log(line);
        m_record.resultCode = result.code;
        m_failure = result;
        m_ok = false;
    }

    const char* Location() const { return m_request.location.c_str(); }

private:
    const JobRequest& m_request;
    journal::JobRecord& m_record;
    TransferResult& m_failure;
    cmLog* m_pLog;
    bool m_ok = true;
};

void TestReady(JobRun& run, CJXComm& comm, const char* path, journal::JobRecord& record) {
    run.Status("IDS_TESTING_DEVICE");
    unsigned value1 = 0;
    unsigned value2 = 0;
    int rc = comm.JXU_TestDeviceReady(path, &value1, &value2, 0);
    record.readyResult = rc;
    if (rc != JXU_SUCCESS) {
        TransferResult result = comm.LastResult();
        run.Fail("IDS_TEST_DEVICE_ERROR", result,
                 StrPrintf("<%s> Error:UpgradeThreadProc-->JXU_TestDeviceReady failed,err=%d%s",
                           run.Location(), rc, CauseSuffix(result).c_str()));
    }
}

// What of the item went on the wire: its length and digest, as far as the data phase got;
// "not sent" when none of it left the host.
void RecordWire(journal::ItemRecord& item, const uint8_t* buffer, int length,
                const TransferResult& written) {
    const size_t onWire = std::min(static_cast<size_t>(length), size_t{written.dataOut});
    item.sent = onWire > 0;
    if (!item.sent) {
        return;
    }
    item.length = static_cast<int>(onWire);
    Sha256Digest digest = Sha256::Digest(buffer, onWire);
    item.sha256 = journal::HexOf(digest.data(), digest.size());
}

// ",sent=1052" or ",not sent" for an item's log line.
std::string WireSuffix(const journal::ItemRecord& item) {
    return item.sent ? StrPrintf(",sent=%d", item.length) : std::string(",not sent");
}

struct ItemStep {
    uint16_t id;
    const uint8_t* payload;
    uint16_t size;
    const char* showKey;
    const char* errorKey;
};

// Writes one item and, when asked, reads it back; the item's record joins `record`.
void WriteItem(JobRun& run, CJXComm& comm, const JobRequest& request, uint8_t* buffer,
               const ItemStep& step, journal::JobRecord& record) {
    const char* path = request.device.path.c_str();
    run.Status(step.showKey);
    VendorItem item;
    item.id = step.id;
    item.size = step.size;
    item.payload = step.payload;
    const int length = item.Build(buffer, VendorItem::kBufferSize);
    const unsigned selector = VendorItemSelector(step.id);
    int rc = comm.JXU_WriteVendorRpmb(path, selector, kVendorModeWrite, buffer,
                                      static_cast<unsigned>(length));
    const TransferResult written = comm.LastResult();
    journal::ItemRecord itemRecord;
    itemRecord.id = step.id;
    itemRecord.selector = static_cast<int>(selector);
    RecordWire(itemRecord, buffer, length, written);
    itemRecord.result = rc;
    itemRecord.confirmed = rc == JXU_SUCCESS;
    itemRecord.cause = CauseText(written);
    if (!Accepted(rc)) {
        record.items.push_back(itemRecord);
        run.Fail(step.errorKey, written,
                 StrPrintf("<%s> Error:UpgradeThreadProc-->JXU_WriteVendorRpmb failed,err=%d%s%s",
                           run.Location(), rc, CauseSuffix(written).c_str(),
                           WireSuffix(itemRecord).c_str()));
        return;
    }
    if (rc != JXU_SUCCESS) {
        run.Log(StrPrintf(
            "<%s> Warning:UpgradeThreadProc-->JXU_WriteVendorRpmb item %d unconfirmed,err=%d%s",
            run.Location(), static_cast<int>(step.id), rc, CauseSuffix(written).c_str()));
    }
    if (request.verifyAfterWrite) {
        // The item must read back exactly as it was sent (same selector, mode, length).
        std::vector<uint8_t> back(static_cast<size_t>(length));
        int read = comm.JXU_ReadVendorRpmb(path, selector, kVendorModeWrite, back.data(),
                                           static_cast<unsigned>(length));
        const TransferResult readBack = comm.LastResult();
        if (read != JXU_SUCCESS) {
            itemRecord.verify = read;
            itemRecord.cause = CauseText(readBack);
            run.Fail(step.errorKey, readBack,
                     StrPrintf("<%s> Error:UpgradeThreadProc-->JXU_ReadVendorRpmb item %d "
                               "failed,err=%d%s",
                               run.Location(), step.id, read, CauseSuffix(readBack).c_str()));
        } else if (std::memcmp(back.data(), buffer, back.size()) != 0) {
            itemRecord.verify = journal::kVerifyMismatch;
            itemRecord.cause = "read back differs";
            run.Fail(step.errorKey, TransferResult{journal::kVerifyMismatch, 0},
                     StrPrintf("<%s> Error:UpgradeThreadProc-->item %d read back differs "
                               "from what was written",
                               run.Location(), step.id));
        } else {
            itemRecord.verify = 0;
        }
    }
    record.items.push_back(itemRecord);
}

// An item the operator checked. Its contents are taken now; a checked item whose file is
// gone (a wrong file picked during the run) was never written: the job fails rather than
// show success. Unchecking the item is the way to leave it out.
void AttributeItem(JobRun& run, CJXComm& comm, const JobRequest& request, uint8_t* buffer,
                   uint16_t id, const std::function<AttrContents()>& contentsOf,
                   const std::function<bool()>& checked, const char* showKey, const char* errorKey,
                   journal::JobRecord& record) {
    AttrContents contents = contentsOf ? contentsOf() : nullptr;
    if (contents) {
        WriteItem(
            run, comm, request, buffer,
            {id, contents->data(), static_cast<uint16_t>(contents->size()), showKey, errorKey},
            record);
    } else if (checked && checked()) {
        run.Fail(errorKey, TransferResult{},
                 StrPrintf("<%s> Error:UpgradeThreadProc-->item %d checked but no file loaded",
                           run.Location(), static_cast<int>(id)));
    }
}

// The row's words for a job that succeeded: an item the device never confirmed is said so,
// and a lock flag above all, since a device without it leaves the line unlocked.
const char* SuccessKey(const journal::JobRecord& record) {
    if (record.UnconfirmedCount() == 0) {
        return "IDS_WRITE_KEY_OK";
    }
    for (const journal::ItemRecord& item : record.items) {
        if (item.id == kVendorItemLock && !item.confirmed) {
            return "IDS_LOCK_UNCONFIRMED";
        }
    }
    return "IDS_WRITE_KEY_UNCONFIRMED";
}

}  // namespace

void RecordDeviceIdentity(const UsbDevice& device, journal::JobRecord& record) {
    record.vendorId = device.id.vendorId;
    record.productId = device.id.productId;
    record.devnum = static_cast<int>(device.id.deviceNumber);
    record.instanceId = device.instanceId;
}

ProvisioningJob::ProvisioningJob(UsbBackend& usb, Clock& clock, cmLog* log)
    : m_usb(usb), m_clock(clock), m_pLog(log) {}

JobResult ProvisioningJob::Run(const JobRequest& request, journal::JobRecord record) {
    JobResult result;
    record.location = request.location;  // where the job ran, even if the row moves on
    RecordDeviceIdentity(request.device, record);
    JobRun run(request, record, result.failure, m_pLog);
    const char* path = request.device.path.c_str();

    // The command object holds the device claimed until it goes away, before the result.
    std::unique_ptr<CJXUsbComm> comm(new (std::nothrow) CJXUsbComm(nullptr, m_usb, m_clock));
    std::unique_ptr<uint8_t[]> buffer;
    if (!comm) {
        run.Fail(
            "IDS_CREATE_JXCOMM_ERROR", TransferResult{},
            StrPrintf("<%s> Error:UpgradeThreadProc-->new JXComm object failed", run.Location()));
    } else {
        comm->Bind(request.device);
    }
    if (run.Ok()) {
        TestReady(run, *comm, path, record);
    }
    if (run.Ok()) {
        buffer.reset(new (std::nothrow) uint8_t[VendorItem::kBufferSize]());
        if (!buffer) {
            run.Fail("IDS_NO_MEM0RY", TransferResult{},
                     StrPrintf("<%s> Error:alloc pProvision failed", run.Location()));
        }
    }
    if (run.Ok()) {
        AttributeItem(run, *comm, request, buffer.get(), kVendorItemPermAttr, request.permAttr,
                      request.permAttrChecked, "IDS_WRITING_PERM_ATTR", "IDS_WRITE_PERM_ATTR_ERROR",
                      record);
    }
    if (run.Ok()) {
        AttributeItem(run, *comm, request, buffer.get(), kVendorItemPermAttrCer,
                      request.permAttrCer, request.permAttrCerChecked, "IDS_WRITING_RSA_PERM_ATTR",
                      "IDS_WRITE_RSA_PERM_ATTR_ERROR", record);
    }
    if (run.Ok() && request.setLock) {
        WriteItem(run, *comm, request, buffer.get(),
                  {kVendorItemLock, &kLockValue, 1, "IDS_WRITING_LOCK", "IDS_WRITE_LOCK_ERROR"},
                  record);
    }
    if (run.Ok() && request.resetAfterWrite) {
        record.resetSent = true;
        record.resetResult = comm->JXU_ResetDevice(path, 0);  // its result changes nothing
        result.restart = comm->LastResult();
    }
    comm.reset();
    record.success = run.Ok();
    if (record.success) {
        record.statusKey = SuccessKey(record);
        record.resultCode = 0;
    }
    result.record = std::move(record);
    return result;
}

}  // namespace prov
