#pragma once
// ProvisioningJob: the provisioning of one device, from the readiness test through the
// items (each read back when asked), to the restart, and the one result all views read.
// It runs on whatever thread calls Run and knows nothing of windows or threads: the
// caller sees its progress through the status callback and gets a JobResult at the end.

#include <cstdint>
#include <functional>
#include <string>

#include "app/core/attribute_file.h"
#include "journal/job_record.h"
#include "protocol/jx_comm.h"

class cmLog;

namespace prov {

class Clock;
class UsbBackend;

// How a job ended, as every view tells it.
enum class JobOutcome {
    Success,
    SuccessUnconfirmed,  // succeeded, but at least one item was never confirmed by the device
    Failure,
};

// The one value a job leaves: the journal's record of it (items with their result codes
// and causes, the status key, the failing step's result code) and the failing step's
// result with its cause. The window, the terminal view, the JSON events and the journal
// all read this, so they all tell the same story.
struct JobResult {
    journal::JobRecord record;
    TransferResult failure;  // code 0: nothing failed on the wire
    // The restart's result and cause (it changes nothing of the outcome); {kNotRun, 0} when
    // no restart was sent.
    TransferResult restart{journal::kNotRun, 0};

    bool Succeeded() const { return record.success; }
    // Items accepted without the device's confirmation; 0 for a failed job.
    int UnconfirmedCount() const { return record.UnconfirmedCount(); }
    JobOutcome Outcome() const;
    // The failing step's cause in words ("device gone"), "" when none is known.
    std::string FailureCause() const { return CauseText(failure); }
};

// What a job is asked to do, and how it reports its progress.
struct JobRequest {
    UsbDevice device;      // the device as discovery found it (path and identity)
    std::string location;  // the row's location text, for the log
    bool verifyAfterWrite = false;
    bool setLock = false;
    bool resetAfterWrite = false;
    // An item's contents, taken when the job reaches it (the operator may change the file
    // during a run); null when none is loaded. Empty function: the item is not written.
    std::function<AttrContents()> permAttr;
    std::function<AttrContents()> permAttrCer;
    // Whether the operator checked the item: a checked item without contents fails the job.
    std::function<bool()> permAttrChecked;
    std::function<bool()> permAttrCerChecked;
    // The row's status key changed (an IDS_ key); may be empty.
    std::function<void(const char* key)> onStatus;
};

// Fills the journal's account of which device a job runs on (vendor and product id, device
// number, device node id) from the identity discovery made: the same identity the pipe
// layer opens.
void RecordDeviceIdentity(const UsbDevice& device, journal::JobRecord& record);

class ProvisioningJob {
public:
    // `usb` and `clock` are not owned and must outlive the job; `log` may be null.
    ProvisioningJob(UsbBackend& usb, Clock& clock, cmLog* log);

    // Runs the job on the calling thread. `record` carries what the caller knows of the
    // run (row, attempt); the job adds the device's identity from `request` and what it did.
    // Never throws.
    JobResult Run(const JobRequest& request, journal::JobRecord record);

private:
    UsbBackend& m_usb;
    Clock& m_clock;
    cmLog* m_pLog;
};

}  // namespace prov
