#pragma once
// The loader command protocol: a command/status exchange framed like USB mass-storage
// Bulk-Only Transport (31-byte command block wrapper out, optional data phase, 13-byte
// command status wrapper in) over the device's two bulk pipes.
//
// CJXComm is the command interface (27 operations in slot order); CJXUsbComm runs it over
// a prov::UsbBackend. Every command takes the device's interface path first and returns
// a result code below. Nothing throws. A CJXUsbComm has no shared state: each job
// thread builds its own and talks to its own device.

#include <cstdint>
#include <map>
#include <string>

#include "platform/usb/usb_backend.h"
#include "support/clock.h"
#include "support/log.h"

// Result codes of every loader command.
inline constexpr int JXU_SUCCESS = 0;       // exchange completed, status accepted
inline constexpr int JXU_E_OPEN_OUT = -1;   // write pipe not opened; nothing sent
inline constexpr int JXU_E_OPEN_IN = -2;    // read pipe not opened; command already sent
inline constexpr int JXU_E_SEND = -3;       // wrapper or outgoing data not written in full
inline constexpr int JXU_E_RECEIVE = -4;    // incoming data or status not read in full
inline constexpr int JXU_E_CSW = -5;        // status wrapper: wrong signature or tag
inline constexpr int JXU_E_NOT_READY = -6;  // JXU_TestDeviceReady: device reported failure
inline constexpr int JXU_E_COMMAND = -7;    // JXU_SendCommand, JXU_Read03: device failure
inline constexpr int JXU_E_DEVICE = -8;     // other status-checking commands: device failure
inline constexpr int JXU_E_PARAM = -9;      // parameter out of range; nothing sent

// The name of a result code ("JXU_E_CSW"), "UNKNOWN" for anything else.
const char* JXU_ResultName(int result);

namespace prov {

// A command's result code together with its cause: `err` is the positive errno of the pipe
// operation that decided the result (ENODEV: the device went away, ETIMEDOUT, EPIPE: the
// endpoint stalled, ...), 0 when the pipe layer reported no error (success, a short
// transfer, a status the device sent).
struct TransferResult {
    int code = JXU_SUCCESS;
    int err = 0;
    // Bytes of the command's outgoing data phase that went on the wire: the most any
    // attempt sent, 0 when no data left the host (the device was gone, or refused the
    // command wrapper, before the data phase).
    uint32_t dataOut = 0;
};

// The cause in a few words for the log, the journal and the operator: "device gone",
// "timed out", "stalled", "short transfer", "device refused", ... "" for a success.
std::string CauseText(const TransferResult& result);

}  // namespace prov

// Handles returned by JXU_Open.
using JXU_HANDLE = prov::UsbHandle;
inline constexpr JXU_HANDLE JXU_INVALID_HANDLE = prov::kInvalidUsbHandle;

// Command block wrapper, 31 bytes on the wire (little-endian fields).
inline constexpr uint32_t JXU_CBW_SIGNATURE = 0x43425355;  // "USBC"
inline constexpr uint32_t JXU_CSW_SIGNATURE = 0x53425355;  // "USBS"
inline constexpr int JXU_CBW_SIZE = 31;
inline constexpr int JXU_CSW_SIZE = 13;

#pragma pack(push, 1)
struct JXU_CBW {
    uint32_t dCBWSignature;
    uint32_t dCBWTag;
    uint32_t dCBWDataTransferLength;
    uint8_t bmCBWFlags;
    uint8_t bCBWLUN;
    uint8_t bCBWCBLength;
    uint8_t CBWCB[16];
};
struct JXU_CSW {
    uint32_t dCSWSignature;
    uint32_t dCSWTag;
    uint32_t dCSWDataResidue;
    uint8_t bCSWStatus;
};
#pragma pack(pop)
static_assert(sizeof(JXU_CBW) == 31 && sizeof(JXU_CSW) == 13);

// Direction flag and command-block length of an opcode; {0x00, 0} outside the table.
struct JXU_OpcodeInfo {
    uint8_t flags;
    uint8_t cbLength;
};
JXU_OpcodeInfo JXU_LookupOpcode(uint8_t opcode);

// A fresh pseudo-random tag: four bytes in 0..255, most significant first. Thread-safe.
uint32_t JXU_NewTag();

// Zeroes bytes 4-30, sets the signature, a fresh tag, the opcode in CBWCB[0] and the
// flag and command-block length from the opcode table.
void JXU_InitCBW(JXU_CBW* cbw, uint8_t opcode);

// Serialises a wrapper to its wire bytes (little-endian) and back.
void JXU_EncodeCBW(const JXU_CBW& cbw, uint8_t out[JXU_CBW_SIZE]);
void JXU_DecodeCSW(const uint8_t in[JXU_CSW_SIZE], JXU_CSW& csw);

// Resets the pipes of `device`: opens the device itself, asks for the reset with `code`
// (the transport passes 2), closes. Returns 1 on success, else 0. Logs through `pLog` when
// it is not null.
int JXU_ResetPipe(prov::UsbBackend& backend, const prov::UsbDevice& device, uint8_t code,
                  cmLog* pLog);

// The vendor storage item record: the data phase of JXU_WriteVendorRpmb as the
// provisioning job builds it. Header fields are little-endian on the wire.
struct VendorItem {
    static constexpr int kHeaderSize = 8;
    static constexpr int kMaxPayload = 2048;
    static constexpr int kBufferSize = kHeaderSize + kMaxPayload;  // 2056

    uint16_t id = 0;
    uint16_t size = 0;
    const uint8_t* payload = nullptr;  // `size` bytes

    // Writes header and payload into `buffer` (kBufferSize bytes, zero-filled first) and
    // returns the number of bytes to send for this item: 2048 for item 1 (the payload
    // padded with zeros), else size + 8. Returns 0 when size exceeds kMaxPayload.
    int Build(uint8_t* buffer, int bufferSize) const;
};

// Item ids and their command parameters as the station sends them.
inline constexpr uint16_t kVendorItemPermAttr = 1;     // 1052 bytes, selector 1, sent as 2048
inline constexpr uint16_t kVendorItemPermAttrCer = 2;  // 256 bytes, selector 2
inline constexpr uint16_t kVendorItemLock = 3;         // 1 byte of value 1, selector 2
inline constexpr unsigned kVendorModeWrite = 2;
// The selector of an item id (1 -> 1; 2 and 3 -> 2).
unsigned VendorItemSelector(uint16_t id);

class CJXComm {
public:
    // `pLog` (not owned) may be null: then nothing is logged.
    explicit CJXComm(cmLog* pLog) : m_pLog(pLog) {}
    virtual ~CJXComm() = default;
    CJXComm(const CJXComm&) = delete;
    CJXComm& operator=(const CJXComm&) = delete;

    // Parameters documented as 8- or 16-bit are cut to that width; the buffer sizes named
    // here are the least the caller must provide.
    /* 0 */ virtual int JXU_SendCommand(const char* path, unsigned lun, unsigned address,
                                        unsigned count, unsigned opcode) = 0;
    /* 1 */ virtual int JXU_Read1B(const char* path, uint8_t* buffer /*16*/) = 0;
    /* 2 */ virtual int JXU_ReadAA(const char* path, uint8_t* buffer /*8*/) = 0;
    /* 3 */ virtual int JXU_Read01(const char* path, unsigned lun, uint8_t* buffer /*5*/) = 0;
    /* 4 */ virtual int JXU_ReadFlashInfo(const char* path, uint8_t* buffer /*512*/,
                                          unsigned* count) = 0;
    /* 5 */ virtual int JXU_ReadVendorRpmb(const char* path, unsigned selector, unsigned mode,
                                           uint8_t* buffer /*length*/, unsigned length) = 0;
    /* 6 */ virtual int JXU_ReadLBA(const char* path, unsigned sector, unsigned count,
                                    uint8_t* buffer /*count*512*/, unsigned subCode) = 0;
    /* 7 */ virtual int JXU_Read04(const char* path, unsigned address, unsigned units,
                                   uint8_t* buffer /*units*528*/) = 0;
    /* 8 */ virtual int JXU_ResetDevice(const char* path, unsigned kind) = 0;
    /* 9 */ virtual int JXU_Cmd1E(const char* path) = 0;
    /* 10 */ virtual int JXU_Cmd16(const char* path) = 0;
    /* 11 */ virtual int JXU_Read03(const char* path, unsigned lun, unsigned address,
                                    unsigned count, uint8_t* buffer /*64*/) = 0;
    /* 12 */ virtual int JXU_TestDeviceReady(const char* path, unsigned* value1, unsigned* value2,
                                             unsigned subCode) = 0;
    /* 13 */ virtual int JXU_WriteVendorRpmb(const char* path, unsigned selector, unsigned mode,
                                             const uint8_t* data, unsigned length) = 0;
    /* 14 */ virtual int JXU_WriteLBA(const char* path, unsigned sector, unsigned count,
                                      const uint8_t* data /*count*512*/, unsigned subCode) = 0;
    /* 15 */ virtual int JXU_Write05(const char* path, unsigned address, unsigned units,
                                     const uint8_t* data /*units*528*/) = 0;
    /* 16 */ virtual int JXU_Read20(const char* path, uint8_t* buffer, unsigned length) = 0;
    /* 17 */ virtual int JXU_Write1F(const char* path, const uint8_t* data, unsigned length) = 0;
    /* 18 */ virtual int JXU_Read21(const char* path, unsigned address, unsigned length,
                                    uint8_t* buffer /*length & 0xFFFF*/) = 0;
    /* 19 */ virtual int JXU_Write22(const char* path, unsigned address, unsigned length,
                                     const uint8_t* data /*length & 0xFFFF*/) = 0;
    /* 20 */ virtual int JXU_Read24(const char* path, unsigned address, unsigned length,
                                    uint8_t* buffer, unsigned flag) = 0;
    /* 21 */ virtual int JXU_Write23(const char* path, unsigned address, unsigned length,
                                     const uint8_t* data, unsigned flag) = 0;
    /* 22 */ virtual int JXU_Cmd25(const char* path, unsigned address, unsigned count) = 0;
    // Kind 0: the read pipe, 1: the write pipe, 2: the device itself. A null path, another
    // kind or a path too long for a pipe name gives JXU_INVALID_HANDLE.
    /* 23 */ virtual JXU_HANDLE JXU_Open(const char* path, int kind) = 0;
    /* 24 */ virtual void JXU_Close(JXU_HANDLE handle) = 0;
    // 1 when exactly n bytes went out (one transfer), else 0.
    /* 25 */ virtual int JXU_Write(JXU_HANDLE handle, const uint8_t* data, unsigned n) = 0;
    // 1 when exactly n bytes came in (one transfer), else 0.
    /* 26 */ virtual int JXU_Read(JXU_HANDLE handle, uint8_t* buffer, unsigned n) = 0;

    // The result of the last command (slots 0 to 22) with the cause behind it; the slots
    // return only the code. Read by the thread that ran the command.
    prov::TransferResult LastResult() const { return m_last; }

protected:
    cmLog* m_pLog;
    prov::TransferResult m_last;
};

class CJXUsbComm final : public CJXComm {
public:
    // `backend` and `clock` are not owned and must outlive the object; `clock` times the
    // pauses between attempts (2000 ms) and before a repeated data read (1000 ms).
    CJXUsbComm(cmLog* pLog, prov::UsbBackend& backend, prov::Clock& clock = prov::SystemClock());
    // Gives the object a device it may open: the commands name devices by path, and a path
    // names the device bound under it (a later Bind of the same path replaces it). A path
    // never bound fails its opens with ENOENT, as a missing device does, so the backend
    // only ever sees identities discovery made.
    void Bind(const prov::UsbDevice& device);
    // Releases every device this object opened (see UsbBackend::Release): a job's device
    // stays claimed from its first command until its command object goes away.
    ~CJXUsbComm() override;

    int JXU_SendCommand(const char* path, unsigned lun, unsigned address, unsigned count,
                        unsigned opcode) override;
    int JXU_Read1B(const char* path, uint8_t* buffer) override;
    int JXU_ReadAA(const char* path, uint8_t* buffer) override;
    int JXU_Read01(const char* path, unsigned lun, uint8_t* buffer) override;
    int JXU_ReadFlashInfo(const char* path, uint8_t* buffer, unsigned* count) override;
    int JXU_ReadVendorRpmb(const char* path, unsigned selector, unsigned mode, uint8_t* buffer,
                           unsigned length) override;
    int JXU_ReadLBA(const char* path, unsigned sector, unsigned count, uint8_t* buffer,
                    unsigned subCode) override;
    int JXU_Read04(const char* path, unsigned address, unsigned units, uint8_t* buffer) override;
    int JXU_ResetDevice(const char* path, unsigned kind) override;
    int JXU_Cmd1E(const char* path) override;
    int JXU_Cmd16(const char* path) override;
    int JXU_Read03(const char* path, unsigned lun, unsigned address, unsigned count,
                   uint8_t* buffer) override;
    int JXU_TestDeviceReady(const char* path, unsigned* value1, unsigned* value2,
                            unsigned subCode) override;
    int JXU_WriteVendorRpmb(const char* path, unsigned selector, unsigned mode, const uint8_t* data,
                            unsigned length) override;
    int JXU_WriteLBA(const char* path, unsigned sector, unsigned count, const uint8_t* data,
                     unsigned subCode) override;
    int JXU_Write05(const char* path, unsigned address, unsigned units,
                    const uint8_t* data) override;
    int JXU_Read20(const char* path, uint8_t* buffer, unsigned length) override;
    int JXU_Write1F(const char* path, const uint8_t* data, unsigned length) override;
    int JXU_Read21(const char* path, unsigned address, unsigned length, uint8_t* buffer) override;
    int JXU_Write22(const char* path, unsigned address, unsigned length,
                    const uint8_t* data) override;
    int JXU_Read24(const char* path, unsigned address, unsigned length, uint8_t* buffer,
                   unsigned flag) override;
    int JXU_Write23(const char* path, unsigned address, unsigned length, const uint8_t* data,
                    unsigned flag) override;
    int JXU_Cmd25(const char* path, unsigned address, unsigned count) override;
    JXU_HANDLE JXU_Open(const char* path, int kind) override;
    void JXU_Close(JXU_HANDLE handle) override;
    int JXU_Write(JXU_HANDLE handle, const uint8_t* data, unsigned n) override;
    int JXU_Read(JXU_HANDLE handle, uint8_t* buffer, unsigned n) override;

    // Transfer time-outs asked of the pipe layer. A loader answers its readiness test at
    // once, so a device with the loader's ids that never answers it fails soon: one
    // transfer runs into the bound per attempt, and two attempts with the pause between
    // them (and the pipe reset's control requests) stay under 10 s. Every other command
    // keeps the generous bound a slow loader needs to commit vendor storage.
    static constexpr uint32_t kReadyTimeoutMs = 2500;
    static constexpr uint32_t kCommandTimeoutMs = 20000;

    // The pauses the exchange prescribes.
    static constexpr uint32_t kRetryPauseMs = 2000;
    static constexpr uint32_t kSecondReadPauseMs = 1000;
    static constexpr uint8_t kResetPipeCode = 2;

private:
    struct Exchange;
    // Records `code` and the pipe error seen since the command began as the last result.
    int Finish(int code);
    int Run(const char* path, Exchange& ex);
    int Attempt(const char* path, Exchange& ex, int attempt);
    int SendPhase(const char* path, Exchange& ex);
    int StatusPhase(JXU_HANDLE in, Exchange& ex);
    // The device bound under `path`, or null.
    const prov::UsbDevice* BoundDevice(const char* path) const;
    // JXU_ResetPipe on the device bound under `path`; `err` gets the errno of the failed step.
    int ResetDevicePipes(const char* path, int& err);

    prov::UsbBackend& m_backend;
    prov::Clock& m_clock;
    std::map<std::string, prov::UsbDevice> m_devices;  // by path (see Bind)
    // The devices opened, as they were opened (a later Bind does not change what is
    // released).
    std::map<std::string, prov::UsbDevice> m_opened;
    int m_pipeErr = 0;         // the latest pipe error of the running attempt
    size_t m_lastWritten = 0;  // bytes the latest JXU_Write put on the wire
    uint32_t m_dataOut = 0;    // the running command's data bytes sent (see dataOut)
};
