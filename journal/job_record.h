#pragma once
// The provisioning journal's records: one JobRecord per job (what was done to which
// device, where, by whom, with what result) and one RunRecord per run (the attribute
// files by content and the configuration flags). JobJournal is where the station hands
// them; it is called from job threads and from the UI thread and must never throw.

#include <cstdint>
#include <string>
#include <vector>

namespace prov::journal {

// ItemRecord::verify when the item was not read back.
inline constexpr int kNotVerified = 100;
// ItemRecord::verify when the read-back differed from what was written.
inline constexpr int kVerifyMismatch = 1;
// JobRecord::readyResult / resetResult when the step was never reached.
inline constexpr int kNotRun = 100;

struct ItemRecord {
    int id = 0;
    int selector = 0;
    // Whether any of the item's bytes went on the wire. An item that never left the host
    // (the device gone, or the command refused, before the data phase) has no length and
    // no digest: it is recorded as "not sent".
    bool sent = true;
    int length = 0;      // bytes sent (all of the item, or as far as the data phase got)
    std::string sha256;  // lower-case hex of the bytes sent; empty when not sent
    int result = 0;      // the write's result code
    // The device confirmed the write (result 0). -2 and -4 count as written without the
    // device's word.
    bool confirmed = false;
    // kNotVerified; 0 when the read-back matched; kVerifyMismatch; or the read's (negative)
    // result code.
    int verify = kNotVerified;
    // Why the write (or its read-back) went unconfirmed or failed, in words ("device
    // gone", "timed out"); empty when it was confirmed.
    std::string cause;
};

struct JobRecord {
    std::string jobId;  // UUID
    std::string runId;  // the run's UUID (empty outside a run)
    std::string station;
    std::string operatorName;
    std::string version;
    int row = 0;
    std::string location;
    std::string instanceId;
    int vendorId = 0;
    int productId = 0;
    int bcdUsb = 0;
    std::string serial;  // empty when the device has none (or it is not known)
    int devnum = 0;      // the kernel's device number, 0 when not known
    int64_t startUtcMs = 0;
    int64_t endUtcMs = 0;
    int readyResult = kNotRun;
    int attempt = 1;  // jobs run for this device since it arrived, this one included
    std::vector<ItemRecord> items;
    bool resetSent = false;
    int resetResult = kNotRun;
    bool success = false;
    std::string statusKey;  // the IDS_ key the row shows at the end
    int resultCode = 0;     // the failing step's result code (0 on success)

    // Items taken as written without the device's confirmation (results -2 and -4) in a
    // job that succeeded; 0 for a failed job. The one rule every view counts by.
    int UnconfirmedCount() const;
    // The items as a JSON array text, and back (false on malformed text).
    std::string ItemsJson() const;
    static bool ParseItemsJson(const std::string& text, std::vector<ItemRecord>& items);
};

struct RunFile {
    int item = 0;  // 1 permanent attributes, 2 permanent_attributes_cer
    std::string path;
    std::string sha256;
    // The permanent attributes' product id and public key fingerprint (hex); empty for
    // other items.
    std::string productId;
    std::string keySha256;
};

struct RunRecord {
    std::string runId;
    std::string station;
    std::string operatorName;
    std::string version;
    int64_t startUtcMs = 0;
    std::vector<RunFile> files;
    int resetAfterWrite = 0;
    int setAvbLock = 0;
    int verifyAfterWrite = 0;

    std::string FilesJson() const;
};

// Where the station puts its records. Implementations are thread-safe, never throw and
// never give up the station for a failing journal (they log and carry on).
class JobJournal {
public:
    virtual ~JobJournal() = default;
    // Stores the record durably before returning (the job reports after this).
    virtual void RecordJob(const JobRecord& record) = 0;
    virtual void RecordRun(const RunRecord& record) = 0;
};

// A fresh random (version 4) UUID in its 36-character text form.
std::string NewUuid();
// Milliseconds since 1970-01-01 UTC now.
int64_t UtcNowMs();
// "2026-12-15T20:19:39.123Z" for a UTC millisecond time.
std::string FormatUtc(int64_t utcMs);
// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.mmm]]" with an optional trailing 'Z' (always
// UTC; a space may stand for the 'T'). False on anything else.
bool ParseUtc(const std::string& text, int64_t& utcMs);
// Lower-case hex of bytes.
std::string HexOf(const uint8_t* data, size_t size);
// The host's name and the login name of the process's user.
std::string HostName();
std::string LoginName();

}  // namespace prov::journal
