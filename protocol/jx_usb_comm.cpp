// The loader command transport over a prov::UsbBackend, and every loader command.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "protocol/jx_comm.h"
#include "support/text.h"

namespace {

// Room for a pipe name, terminator included, in UTF-16 units.
constexpr size_t kPipeNameUnits = 260;
// Added to the path length for kinds 0 and 1, which open a named pipe under the path; kind 2 opens
// the device under the bare path and adds nothing.
constexpr size_t kPipeSuffixUnits = 7;  // "\PIPE00" / "\PIPE01"

// Writes the low 16 bits, high byte first, and drops the rest: 0x10210 gives 02 10. Command-block
// fields use this order.
void PutBe16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Big-endian, as the command block expects: 0x12345678 gives 12 34 56 78.
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Wrapper fields are little-endian on the wire: the CBW signature 0x43425355 goes out as 55 53 42
// 43. Writing byte by byte keeps the wire bytes the same on any host byte order.
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// Inverse of PutLe32; used to read the status wrapper's fields.
uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Counts the path in UTF-16 units and adds the suffix and a terminator. For example, a 252-unit
// path with the 7-unit pipe suffix needs 252 + 7 + 1 = 260 and fits; a 253-unit path does not.
bool PathFits(const char* path, size_t suffixUnits) {
    return prov::Utf16Length(path) + suffixUnits + 1 <= kPipeNameUnits;
}

}  // namespace

const char* JXU_ResultName(int result) {
    switch (result) {
        case JXU_SUCCESS:
            return "JXU_SUCCESS";
        case JXU_E_OPEN_OUT:
            return "JXU_E_OPEN_OUT";
        case JXU_E_OPEN_IN:
            return "JXU_E_OPEN_IN";
        case JXU_E_SEND:
            return "JXU_E_SEND";
        case JXU_E_RECEIVE:
            return "JXU_E_RECEIVE";
        case JXU_E_CSW:
            return "JXU_E_CSW";
        case JXU_E_NOT_READY:
            return "JXU_E_NOT_READY";
        case JXU_E_COMMAND:
            return "JXU_E_COMMAND";
        case JXU_E_DEVICE:
            return "JXU_E_DEVICE";
        case JXU_E_PARAM:
            return "JXU_E_PARAM";
        default:
            return "UNKNOWN";
    }
}

namespace prov {

// Any pipe errno decides the text before the result code does. So a command that failed on an
// unbound path (ENOENT) reads "device gone", whatever its code.
std::string CauseText(const TransferResult& result) {
    switch (result.err) {
        case 0:
            break;
        case ENODEV:
        case ENOENT:  // the device the job was given is no longer there
            return "device gone";
        case ETIMEDOUT:
            return "timed out";
        case EPIPE:
            return "stalled";
        case EACCES:
            return "no permission";
        case EBUSY:
            return "device busy";
        case ENXIO:
            return "not a loader";
        case EOVERFLOW:
            return "overflow";
        case ENAMETOOLONG:
            return "path too long";
        default:
            return std::string("I/O error (errno ") + std::to_string(result.err) + ")";
    }
    // Reached only with err 0: the pipes reported nothing, so the code alone says what went wrong.
    switch (result.code) {
        case JXU_SUCCESS:
            return "";
        case JXU_E_SEND:
        case JXU_E_RECEIVE:
            return "short transfer";
        case JXU_E_CSW:
            return "bad status";
        case JXU_E_NOT_READY:
        case JXU_E_COMMAND:
        case JXU_E_DEVICE:
            return "device refused";
        case JXU_E_PARAM:
            return "bad parameter";
        default:
            return "failed";
    }
}

}  // namespace prov

// Flag 0x80 marks a data phase from the device, 0x00 one to the device or none. The length is the
// count of significant command-block bytes. An opcode outside the table gets length 0 and flag 0.
JXU_OpcodeInfo JXU_LookupOpcode(uint8_t opcode) {
    switch (opcode) {
        case 0x00:
        case 0x01:
        case 0x1A:
        case 0x1B:
        case 0x20:
        case 0xAA:
            return {0x80, 6};
        case 0x03:
        case 0x04:
        case 0x14:
        case 0x17:
        case 0x21:
        case 0x24:
        case 0x27:
            return {0x80, 10};
        case 0x05:
        case 0x06:
        case 0x0B:
        case 0x15:
        case 0x18:
        case 0x19:
        case 0x1F:
        case 0x22:
        case 0x23:
        case 0x25:
        case 0x26:
            return {0x00, 10};
        case 0x16:
        case 0x1E:
        case 0xFF:
            return {0x00, 6};
        default:
            return {0x00, 0};
    }
}

uint32_t JXU_NewTag() {
    // Each byte is a 15-bit random value scaled into 0..255; the generator is per thread so
    // concurrent jobs need no lock. The tag only has to be echoed by the device.
    thread_local std::minstd_rand gen{std::random_device{}()};
    uint32_t tag = 0;
    for (int i = 0; i < 4; ++i) {
        // Scaling a 15-bit value by 256/32768 keeps its top 8 bits: a draw of 16384 gives 16384 *
        // 256 / 32768 = 128. Four such bytes fill the tag, the first drawn ending up most
        // significant.
        uint32_t value = static_cast<uint32_t>(gen() % 32768u);
        tag = (tag << 8) | (value * 256u / 32768u);
    }
    return tag;
}

void JXU_InitCBW(JXU_CBW* cbw, uint8_t opcode) {
    // Clears everything after the signature: tag, length, flags, LUN, block length and all 16
    // command-block bytes. Unset command-block bytes therefore go out as zero.
    std::memset(reinterpret_cast<uint8_t*>(cbw) + 4, 0, sizeof(JXU_CBW) - 4);
    cbw->dCBWSignature = JXU_CBW_SIGNATURE;
    // The tag is fixed here; StatusPhase compares the device's echo against this value.
    cbw->dCBWTag = JXU_NewTag();
    cbw->CBWCB[0] = opcode;
    JXU_OpcodeInfo info = JXU_LookupOpcode(opcode);
    cbw->bmCBWFlags = info.flags;
    cbw->bCBWCBLength = info.cbLength;
}

// Writes fields at their fixed wire offsets rather than copying the struct. The 16 command-block
// bytes are copied as they are, since the commands already put them in big-endian order.
void JXU_EncodeCBW(const JXU_CBW& cbw, uint8_t out[JXU_CBW_SIZE]) {
    PutLe32(out, cbw.dCBWSignature);
    PutLe32(out + 4, cbw.dCBWTag);
    PutLe32(out + 8, cbw.dCBWDataTransferLength);
    out[12] = cbw.bmCBWFlags;
    out[13] = cbw.bCBWLUN;
    out[14] = cbw.bCBWCBLength;
    std::memcpy(out + 15, cbw.CBWCB, 16);
}

// The residue is decoded little-endian here. JXU_TestDeviceReady reads the same four bytes
// big-endian from the raw reply instead.
void JXU_DecodeCSW(const uint8_t in[JXU_CSW_SIZE], JXU_CSW& csw) {
    csw.dCSWSignature = GetLe32(in);
    csw.dCSWTag = GetLe32(in + 4);
    csw.dCSWDataResidue = GetLe32(in + 8);
    csw.bCSWStatus = in[12];
}

namespace {

// JXU_ResetPipe, giving the errno of the step that failed in `err`.
int ResetPipe(prov::UsbBackend& backend, const prov::UsbDevice& device, uint8_t code, cmLog* pLog,
              int& err);

}  // namespace

int JXU_ResetPipe(prov::UsbBackend& backend, const prov::UsbDevice& device, uint8_t code,
                  cmLog* pLog) {
    int err = 0;
    // The caller of this public form gets only 1 or 0; the errno stays inside.
    return ResetPipe(backend, device, code, pLog, err);
}

namespace {

// Opens the device itself for the reset, never a pipe, so the path needs no room for a suffix.
int ResetPipe(prov::UsbBackend& backend, const prov::UsbDevice& device, uint8_t code, cmLog* pLog,
              int& err) {
    err = 0;
    const char* path = device.path.c_str();
    prov::UsbHandle handle = prov::kInvalidUsbHandle;
    err =
        PathFits(path, 0) ? backend.Open(device, prov::UsbPipeKind::Device, handle) : ENAMETOOLONG;
    // A backend that returns 0 but no handle is treated as a failed open too; `err` then stays 0.
    if (err != 0 || handle == prov::kInvalidUsbHandle) {
        if (pLog) {
            pLog->WriteLog("ERROR:JXU_ResetPipe-->CreateFile %s failed,err=%d", path, err);
        }
        return 0;
    }
    // The handle is closed whether or not the reset worked; only the reset's errno decides the
    // result.
    err = backend.ResetPipes(handle, code);
    backend.Close(handle);
    if (err != 0) {
        if (pLog) {
            pLog->WriteLog("ERROR:JXU_ResetPipe-->DeviceIoControl failed,err=%d", err);
        }
        return 0;
    }
    if (pLog) {
        pLog->WriteLog("INFO:JXU_ResetPipe-->DeviceIoControl OK");
    }
    return 1;
}

}  // namespace

// Any id other than 1 gets selector 2, unknown ids included.
unsigned VendorItemSelector(uint16_t id) {
    return id == kVendorItemPermAttr ? 1u : 2u;
}

int VendorItem::Build(uint8_t* buffer, int bufferSize) const {
    // Refuses a missing buffer, a payload over 2048 bytes, or a buffer too small for header and
    // payload. In each case nothing is written.
    if (buffer == nullptr || size > kMaxPayload || bufferSize < kHeaderSize + size) {
        return 0;
    }
    // For example, id 1 with 1052 bytes sends 2048, id 2 with 256 bytes sends 264, and id 3 with 1
    // byte sends 9.
    int toSend = id == kVendorItemPermAttr ? kMaxPayload : size + kHeaderSize;
    if (bufferSize < toSend) {
        return 0;
    }
    // The whole buffer is zeroed, not just the bytes sent. This is what pads item 1 out to 2048
    // and leaves header bytes 2-3 and 6-7 at zero.
    std::memset(buffer, 0, static_cast<size_t>(bufferSize));
    buffer[0] = static_cast<uint8_t>(id);
    buffer[1] = static_cast<uint8_t>(id >> 8);
    buffer[4] = static_cast<uint8_t>(size);
    buffer[5] = static_cast<uint8_t>(size >> 8);
    // A null payload with a nonzero size still sends the header with its size and zeros in place
    // of the data.
    if (size > 0 && payload != nullptr) {
        std::memcpy(buffer + kHeaderSize, payload, size);
    }
    return toSend;
}

// ---------------------------------------------------------------------------------------
// The exchange

struct CJXUsbComm::Exchange {
    // Exact reads exactly inLen bytes. ReadAA accepts only an 8-byte reply. FlashInfo accepts any
    // length from 11 to 512 and reports it.
    enum class InMode { Exact, ReadAA, FlashInfo };

    JXU_CBW cbw{};
    uint8_t wire[JXU_CBW_SIZE]{};
    const uint8_t* out = nullptr;  // outgoing data phase
    uint32_t outLen = 0;
    uint8_t* in = nullptr;  // incoming data phase (the caller's buffer)
    uint32_t inLen = 0;
    InMode inMode = InMode::Exact;
    unsigned* flashCount = nullptr;
    int statusFailure = 0;  // result for status 1; 0 when the status byte is ignored
    // Run tries once more only when this is 2 or more; JXU_ReadAA sets 1.
    int attempts = 2;
    // The bound of every transfer of the command.
    uint32_t timeoutMs = CJXUsbComm::kCommandTimeoutMs;
    bool pauseBeforeRetryRead = false;  // ReadLBA, ReadVendorRpmb
    const char* dataLogName = nullptr;  // logs a failed data read under this name
    bool statusInBuffer = false;        // Read04
    bool residueOut = false;            // TestDeviceReady
    unsigned* value1 = nullptr;
    unsigned* value2 = nullptr;

    // The tag is drawn once per command, so a retried attempt echoes the same one.
    explicit Exchange(uint8_t opcode) { JXU_InitCBW(&cbw, opcode); }
    uint8_t* Cb() { return cbw.CBWCB; }
    // A data phase from the device: the wrapper announces `announced` bytes, `moved` of
    // them are read into `buffer`.
    void DataIn(uint8_t* buffer, uint32_t announced, uint32_t moved) {
        cbw.dCBWDataTransferLength = announced;
        in = buffer;
        inLen = moved;
    }
    void DataIn(uint8_t* buffer, uint32_t len) { DataIn(buffer, len, len); }
    // A data phase to the device, likewise.
    void DataOut(const uint8_t* data, uint32_t announced, uint32_t moved) {
        cbw.dCBWDataTransferLength = announced;
        out = data;
        outLen = moved;
    }
    void DataOut(const uint8_t* data, uint32_t len) { DataOut(data, len, len); }
};

namespace {
struct Outcome {
    int result;
    bool final;  // no second attempt
};
}  // namespace

CJXUsbComm::CJXUsbComm(cmLog* pLog, prov::UsbBackend& backend, prov::Clock& clock)
    : CJXComm(pLog), m_backend(backend), m_clock(clock) {}

// Releases once per path, with the identity recorded at that path's first open.
CJXUsbComm::~CJXUsbComm() {
    for (const auto& [path, device] : m_opened) {
        m_backend.Release(device);
    }
}

// Assignment replaces an earlier device under the same path. Devices already opened stay recorded
// in m_opened unchanged.
void CJXUsbComm::Bind(const prov::UsbDevice& device) {
    m_devices[device.path] = device;
}

const prov::UsbDevice* CJXUsbComm::BoundDevice(const char* path) const {
    if (path == nullptr) {
        return nullptr;
    }
    auto it = m_devices.find(path);
    return it != m_devices.end() ? &it->second : nullptr;
}

// A null path gives 0 with err 0, so Run keeps the pipe error of the failed attempt. An unbound
// path gives ENOENT without touching the backend.
int CJXUsbComm::ResetDevicePipes(const char* path, int& err) {
    err = 0;
    if (path == nullptr) {
        return 0;
    }
    const prov::UsbDevice* device = BoundDevice(path);
    if (device == nullptr) {
        err = ENOENT;
        if (m_pLog) {
            m_pLog->WriteLog("ERROR:JXU_ResetPipe-->CreateFile %s failed,err=%d", path, err);
        }
        return 0;
    }
    // Recorded before the reset runs, so the device is released at destruction even if the reset
    // fails; emplace keeps the first entry.
    m_opened.emplace(path, *device);  // the reset opens the device too
    return ResetPipe(m_backend, *device, kResetPipeCode, m_pLog, err);
}

// Kinds 0, 1 and 2 map onto prov::UsbPipeKind by value; anything else is refused before any
// lookup.
JXU_HANDLE CJXUsbComm::JXU_Open(const char* path, int kind) {
    if (path == nullptr || kind < 0 || kind > 2) {
        return JXU_INVALID_HANDLE;
    }
    prov::UsbHandle handle = prov::kInvalidUsbHandle;
    const prov::UsbDevice* device = BoundDevice(path);
    // ENOENT stays in place when the path fits but nothing is bound to it.
    int err = ENOENT;  // a path this object was not given is no device it may open
    if (!PathFits(path, kind == 2 ? 0 : kPipeSuffixUnits)) {
        err = ENAMETOOLONG;
    } else if (device != nullptr) {
        err = m_backend.Open(*device, static_cast<prov::UsbPipeKind>(kind), handle);
    }
    if (err != 0 || handle == prov::kInvalidUsbHandle) {
        // EIO covers the case of an open with no error but no handle. This keeps the later cause
        // text from reading as a plain short transfer.
        m_pipeErr = err != 0 ? err : EIO;
        if (m_pLog) {
            m_pLog->WriteLog("Error:JXU_Open-->CreateFile failed,err=%d,path=%s", err, path);
        }
        return JXU_INVALID_HANDLE;
    }
    // emplace leaves an existing entry for the path untouched, so the first opened identity is the
    // one released.
    m_opened.emplace(path, *device);
    return handle;
}

void CJXUsbComm::JXU_Close(JXU_HANDLE handle) {
    if (handle != JXU_INVALID_HANDLE) {
        m_backend.Close(handle);
    }
}

int CJXUsbComm::JXU_Write(JXU_HANDLE handle, const uint8_t* data, unsigned n) {
    size_t written = 0;
    int err = m_backend.Write(handle, data, n, written);
    // Clamped to n so SendPhase's count of data bytes never exceeds what was asked.
    m_lastWritten = std::min<size_t>(written, n);
    if (written != n) {
        // A short write with no errno leaves m_pipeErr at 0. Finish then records no cause, and
        // CauseText reports "short transfer".
        m_pipeErr = err;
        if (m_pLog) {
            m_pLog->WriteLog("Error:JXU_Write-->WriteFile failed,bRet=%d,err=%d,size=%d,write=%d",
                             err == 0 ? 1 : 0, err, static_cast<int>(n), static_cast<int>(written));
        }
        return 0;
    }
    return 1;
}

int CJXUsbComm::JXU_Read(JXU_HANDLE handle, uint8_t* buffer, unsigned n) {
    size_t got = 0;
    int err = m_backend.Read(handle, buffer, n, got);
    // Only an exact count succeeds; a longer or shorter reply fails the read, and its errno,
    // possibly 0, becomes the pipe error.
    if (got != n) {
        m_pipeErr = err;
        if (m_pLog) {
            m_pLog->WriteLog("Error:JXU_Read-->ReadFile failed,bRet=%d,err=%d,size=%d,read=%d",
                             err == 0 ? 1 : 0, err, static_cast<int>(n), static_cast<int>(got));
        }
        return 0;
    }
    return 1;
}

// Every command, including refused parameters, ends here, so LastResult always describes the
// latest command.
int CJXUsbComm::Finish(int code) {
    m_last.code = code;
    // A refused parameter never reached the pipes: no cause of an earlier command sticks.
    m_last.err = code == JXU_SUCCESS || code == JXU_E_PARAM ? 0 : m_pipeErr;
    // dataOut is taken before the reset so a refused-parameter command reports 0 bytes sent.
    m_last.dataOut = m_dataOut;
    m_dataOut = 0;  // every command ends here: the next one starts with nothing sent
    return code;
}

int CJXUsbComm::Run(const char* path, Exchange& ex) {
    JXU_EncodeCBW(ex.cbw, ex.wire);  // built once: both attempts carry the same tag
    m_pipeErr = 0;
    int first = Attempt(path, ex, 1);
    // A success, or a command allowed one attempt, ends at once.
    if (first == JXU_SUCCESS || ex.attempts < 2) {
        return Finish(first);
    }
    if (first == JXU_E_OPEN_OUT || first == JXU_E_OPEN_IN) {
        return Finish(first);
    }
    // Only a short transfer or a bad status wrapper earns a second try. Open failures and
    // device-reported failures are final.
    if (first != JXU_E_SEND && first != JXU_E_RECEIVE && first != JXU_E_CSW) {
        return Finish(first);
    }
    // Pauses 2000 ms, resets the pipes, then resends the same wire bytes. A failed reset ends the
    // command with the first attempt's code.
    m_clock.SleepMs(kRetryPauseMs);
    int resetErr = 0;
    if (!ResetDevicePipes(path, resetErr)) {
        // The first attempt's result stands; why the reset failed says more of the device.
        if (resetErr != 0) {
            m_pipeErr = resetErr;
        }
        return Finish(first);
    }
    // The second attempt's cause must not carry over from the first.
    m_pipeErr = 0;
    return Finish(Attempt(path, ex, 2));
}

// Opens the write pipe anew for each attempt and closes it again before the read side is opened.
int CJXUsbComm::SendPhase(const char* path, Exchange& ex) {
    JXU_HANDLE out = JXU_Open(path, 1);
    if (out == JXU_INVALID_HANDLE) {
        return JXU_E_OPEN_OUT;
    }
    m_backend.SetTransferTimeout(out, ex.timeoutMs);
    int ok = JXU_Write(out, ex.wire, JXU_CBW_SIZE);
    if (ok && ex.outLen > 0) {
        ok = JXU_Write(out, ex.out, ex.outLen);
        // Takes the largest count over both attempts. For example, 300 bytes out on the first try
        // and 0 on the second still report 300.
        m_dataOut = std::max(m_dataOut, static_cast<uint32_t>(m_lastWritten));
    }
    JXU_Close(out);
    return ok ? JXU_SUCCESS : JXU_E_SEND;
}

// Takes ownership of `in` and closes it on every path.
int CJXUsbComm::StatusPhase(JXU_HANDLE in, Exchange& ex) {
    uint8_t raw[JXU_CSW_SIZE] = {};
    int ok = JXU_Read(in, raw, JXU_CSW_SIZE);
    JXU_Close(in);
    if (!ok) {
        return JXU_E_RECEIVE;
    }
    JXU_CSW csw;
    JXU_DecodeCSW(raw, csw);
    // The tag check ties the reply to this command's wrapper; a stale reply from an earlier
    // command fails as JXU_E_CSW.
    if (csw.dCSWSignature != JXU_CSW_SIGNATURE || csw.dCSWTag != ex.cbw.dCBWTag) {
        return JXU_E_CSW;
    }
    // The values are filled before the status byte is judged, so a not-ready answer still reports
    // them. Residue bytes 01 02 03 04 give value1 0x0102 and value2 0x0304, or 0x01020304 when
    // value2 is null.
    if (ex.residueOut && ex.value1 != nullptr) {
        // Residue bytes b8..b11 as the device sent them, read big-endian.
        if (ex.value2 != nullptr) {
            *ex.value1 = unsigned(raw[8]) << 8 | raw[9];
            *ex.value2 = unsigned(raw[10]) << 8 | raw[11];
        } else {
            *ex.value1 =
                unsigned(raw[8]) << 24 | unsigned(raw[9]) << 16 | unsigned(raw[10]) << 8 | raw[11];
        }
    }
    // Only status 1 fails the command. Status 0 and any other value pass, as does any status when
    // statusFailure is 0.
    if (ex.statusFailure != 0 && csw.bCSWStatus == 1) {
        return ex.statusFailure;
    }
    return JXU_SUCCESS;
}

// Open order matters: the read pipe is opened only after the wrapper and outgoing data went out.
// So JXU_E_OPEN_IN always means the device already has the command.
int CJXUsbComm::Attempt(const char* path, Exchange& ex, int attempt) {
    int sent = SendPhase(path, ex);
    if (sent != JXU_SUCCESS) {
        return sent;
    }

    JXU_HANDLE in = JXU_Open(path, 0);
    if (in == JXU_INVALID_HANDLE) {
        return JXU_E_OPEN_IN;
    }
    m_backend.SetTransferTimeout(in, ex.timeoutMs);
    // Applies only to the retry of ReadLBA and ReadVendorRpmb: it gives the device 1000 ms after
    // the pipe reset before its data is read.
    if (attempt == 2 && ex.pauseBeforeRetryRead) {
        m_clock.SleepMs(kSecondReadPauseMs);
    }

    switch (ex.inMode) {
        case Exchange::InMode::Exact:
            if (ex.inLen > 0 && !JXU_Read(in, ex.in, ex.inLen)) {
                if (ex.dataLogName && m_pLog) {
                    m_pLog->WriteLog("Error:%s-->JXU_Read failed", ex.dataLogName);
                }
                JXU_Close(in);
                if (ex.dataLogName && m_pLog) {
                    m_pLog->WriteLog("Error:%s-->JXU_Close return", ex.dataLogName);
                }
                // For Read04 the first 13 bytes of the caller's buffer are checked. A genuine
                // status wrapper with status 1 turns the short read into a device failure, which
                // Run does not retry.
                if (ex.statusInBuffer && ex.inLen >= JXU_CSW_SIZE) {
                    // The device may answer a failed unit read with its status wrapper in
                    // place of the data.
                    JXU_CSW csw;
                    JXU_DecodeCSW(ex.in, csw);
                    if (csw.dCSWSignature == JXU_CSW_SIGNATURE && csw.dCSWTag == ex.cbw.dCBWTag &&
                        csw.bCSWStatus == 1) {
                        return JXU_E_DEVICE;
                    }
                }
                return JXU_E_RECEIVE;
            }
            break;
        case Exchange::InMode::ReadAA: {
            uint8_t reply[JXU_CSW_SIZE];
            size_t got = 0;
            int err = m_backend.Read(in, reply, sizeof reply, got);
            // The read asks for up to 13 bytes, so a reply sent as a status wrapper is taken in
            // whole, but only an 8-byte reply counts. Any other length fails as JXU_E_DEVICE and
            // is not retried.
            if (got != 8) {
                m_pipeErr = err;
                JXU_Close(in);
                return JXU_E_DEVICE;
            }
            std::memcpy(ex.in, reply, 8);
            break;
        }
        case Exchange::InMode::FlashInfo: {
            size_t got = 0;
            // Reads up to 512 bytes, although the wrapper announced only 11. The length that
            // arrives decides acceptance, not the errno, which is only logged.
            int err = m_backend.Read(in, ex.in, 512, got);
            if (err != 0 && m_pLog) {
                m_pLog->WriteLog(
                    "Error:JXU_ReadFlashInfo-->ReadFile failed,bRet=%d,err=%d,size=%d,read=%d", 0,
                    err, 512, static_cast<int>(got));
            }
            if (got < 11 || got > 512) {
                m_pipeErr = err;
                JXU_Close(in);
                return JXU_E_RECEIVE;
            }
            // For example, 64 bytes received set the count to 64; a null `count` just skips this.
            if (ex.flashCount) {
                *ex.flashCount = static_cast<unsigned>(got);
            }
            break;
        }
    }
    return StatusPhase(in, ex);
}

// ---------------------------------------------------------------------------------------
// Commands. Widths: 8-bit parameters are cut with & 0xFF, 16-bit ones with & 0xFFFF.

namespace {
// A null buffer is allowed when nothing is to be moved, such as a zero-length read.
bool MissingBuffer(const void* p, uint32_t len) {
    return len > 0 && p == nullptr;
}
}  // namespace

int CJXUsbComm::JXU_SendCommand(const char* path, unsigned lun, unsigned address, unsigned count,
                                unsigned opcode) {
    // Checked before any cut to 16 bits: 17 is refused, while values up to 16 are placed unchanged
    // in bytes 7-8.
    if (count > 16) {
        return Finish(JXU_E_PARAM);
    }
    // The opcode is cut to 8 bits and its table entry gives the flag and block length. The wrapper
    // announces no data phase whatever the flag says.
    Exchange ex(static_cast<uint8_t>(opcode));
    ex.cbw.bCBWLUN = static_cast<uint8_t>(lun);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, count & 0xFFFF);
    ex.statusFailure = JXU_E_COMMAND;
    return Run(path, ex);
}

// Status byte ignored: any reply with the right signature and tag counts as success.
int CJXUsbComm::JXU_Read1B(const char* path, uint8_t* buffer) {
    if (MissingBuffer(buffer, 16)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x1B);
    ex.DataIn(buffer, 16);
    return Run(path, ex);
}

int CJXUsbComm::JXU_ReadAA(const char* path, uint8_t* buffer) {
    if (MissingBuffer(buffer, 8)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0xAA);
    ex.DataIn(buffer, 8);
    ex.inMode = Exchange::InMode::ReadAA;
    // A single attempt: a failed exchange is not followed by a pipe reset.
    ex.attempts = 1;
    return Run(path, ex);
}

int CJXUsbComm::JXU_Read01(const char* path, unsigned lun, uint8_t* buffer) {
    if (MissingBuffer(buffer, 5)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x01);
    ex.cbw.bCBWLUN = static_cast<uint8_t>(lun);
    ex.DataIn(buffer, 5);
    return Run(path, ex);
}

int CJXUsbComm::JXU_ReadFlashInfo(const char* path, uint8_t* buffer, unsigned* count) {
    if (MissingBuffer(buffer, 512)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x1A);
    // Announces 11 bytes but lets up to 512 arrive; the caller's buffer must hold 512.
    ex.DataIn(buffer, 11, 512);
    ex.inMode = Exchange::InMode::FlashInfo;
    ex.flashCount = count;
    return Run(path, ex);
}

int CJXUsbComm::JXU_ReadVendorRpmb(const char* path, unsigned selector, unsigned mode,
                                   uint8_t* buffer, unsigned length) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(buffer, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x27);
    // Selector in command bytes 2-3, mode in byte 5, length in bytes 7-8. For example, selector 1,
    // mode 2 and length 2048 give 00 01 .. 02 .. 08 00.
    PutBe16(ex.Cb() + 2, selector & 0xFFFF);
    ex.Cb()[5] = static_cast<uint8_t>(mode);
    PutBe16(ex.Cb() + 7, len);
    ex.DataIn(buffer, len);
    ex.statusFailure = JXU_E_DEVICE;
    ex.pauseBeforeRetryRead = true;
    ex.dataLogName = "JXU_ReadVendorRpmb";
    return Run(path, ex);
}

int CJXUsbComm::JXU_ReadLBA(const char* path, unsigned sector, unsigned count, uint8_t* buffer,
                            unsigned subCode) {
    // The count is cut to 16 bits before scaling: count 3 reads 1536 bytes, and 0x10003 also reads
    // 1536.
    uint32_t len = (count & 0xFFFF) * 512u;
    if (MissingBuffer(buffer, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x14);
    ex.Cb()[1] = static_cast<uint8_t>(subCode);
    PutBe32(ex.Cb() + 2, sector);
    PutBe16(ex.Cb() + 7, count & 0xFFFF);
    ex.DataIn(buffer, len);
    ex.statusFailure = JXU_E_DEVICE;
    ex.pauseBeforeRetryRead = true;
    ex.dataLogName = "JXU_ReadLBA";
    return Run(path, ex);
}

int CJXUsbComm::JXU_Read04(const char* path, unsigned address, unsigned units, uint8_t* buffer) {
    uint32_t n = units & 0xFFFF;
    // At most 20 units after the cut, so the buffer is at most 20 * 528 = 10560 bytes.
    if (n > 20) {
        return Finish(JXU_E_PARAM);
    }
    uint32_t len = n * 528u;
    if (MissingBuffer(buffer, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x04);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, n);
    ex.DataIn(buffer, len);
    ex.statusFailure = JXU_E_DEVICE;
    ex.statusInBuffer = true;
    return Run(path, ex);
}

// The wrapper is encoded once, so a resend carries the same tag.
int CJXUsbComm::JXU_ResetDevice(const char* path, unsigned kind) {
    Exchange ex(0xFF);
    ex.Cb()[1] = static_cast<uint8_t>(kind);
    ex.statusFailure = JXU_E_DEVICE;
    JXU_EncodeCBW(ex.cbw, ex.wire);
    m_pipeErr = 0;
    // Only sending the wrapper is tried twice: once the device has the command it restarts,
    // so the status phase runs a single time.
    for (int attempt = 1;; ++attempt) {
        int sent = SendPhase(path, ex);
        if (sent == JXU_SUCCESS) {
            break;
        }
        // A failed open of the write pipe ends at once. A short send is retried once after the
        // pause and pipe reset, and a second failure is final.
        if (sent == JXU_E_OPEN_OUT || attempt == 2) {
            return Finish(sent);
        }
        m_clock.SleepMs(kRetryPauseMs);
        int resetErr = 0;
        if (!ResetDevicePipes(path, resetErr)) {
            if (resetErr != 0) {
                m_pipeErr = resetErr;
            }
            return Finish(sent);
        }
        m_pipeErr = 0;
    }
    // Reached once the wrapper is sent; a failure from here on is not retried.
    JXU_HANDLE in = JXU_Open(path, 0);
    if (in == JXU_INVALID_HANDLE) {
        return Finish(JXU_E_OPEN_IN);
    }
    m_backend.SetTransferTimeout(in, ex.timeoutMs);
    return Finish(StatusPhase(in, ex));
}

int CJXUsbComm::JXU_Cmd1E(const char* path) {
    Exchange ex(0x1E);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

// No data phase and no status check: only the wrapper exchange and a valid echo can fail it.
int CJXUsbComm::JXU_Cmd16(const char* path) {
    Exchange ex(0x16);
    return Run(path, ex);
}

int CJXUsbComm::JXU_Read03(const char* path, unsigned lun, unsigned address, unsigned count,
                           uint8_t* buffer) {
    // Count and LUN are limited before any bytes are placed; the count is then stored in bytes 7-8
    // in full. The data phase is always 64 bytes, whatever the count.
    if (count > 512 || (lun & 0xFF) > 3) {
        return Finish(JXU_E_PARAM);
    }
    if (MissingBuffer(buffer, 64)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x03);
    ex.cbw.bCBWLUN = static_cast<uint8_t>(lun);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, count);
    ex.DataIn(buffer, 64);
    ex.statusFailure = JXU_E_COMMAND;
    return Run(path, ex);
}

int CJXUsbComm::JXU_TestDeviceReady(const char* path, unsigned* value1, unsigned* value2,
                                    unsigned subCode) {
    Exchange ex(0x00);
    ex.Cb()[1] = static_cast<uint8_t>(subCode);
    ex.statusFailure = JXU_E_NOT_READY;
    // Uses the 2500 ms bound, so a silent device fails within two attempts.
    ex.timeoutMs = kReadyTimeoutMs;
    ex.residueOut = true;
    ex.value1 = value1;
    ex.value2 = value2;
    return Run(path, ex);
}

// The data phase is exactly the cut length; VendorItem::Build prepares such a buffer for the item
// it holds.
int CJXUsbComm::JXU_WriteVendorRpmb(const char* path, unsigned selector, unsigned mode,
                                    const uint8_t* data, unsigned length) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(data, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x26);
    PutBe16(ex.Cb() + 2, selector & 0xFFFF);
    ex.Cb()[5] = static_cast<uint8_t>(mode);
    PutBe16(ex.Cb() + 7, len);
    ex.DataOut(data, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

int CJXUsbComm::JXU_WriteLBA(const char* path, unsigned sector, unsigned count, const uint8_t* data,
                             unsigned subCode) {
    // Cut before scaling, as in JXU_ReadLBA: count 2 sends 1024 bytes.
    uint32_t len = (count & 0xFFFF) * 512u;
    if (MissingBuffer(data, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x15);
    ex.Cb()[1] = static_cast<uint8_t>(subCode);
    PutBe32(ex.Cb() + 2, sector);
    PutBe16(ex.Cb() + 7, count & 0xFFFF);
    ex.DataOut(data, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

// Same limits as JXU_Read04: at most 20 units of 528 bytes each.
int CJXUsbComm::JXU_Write05(const char* path, unsigned address, unsigned units,
                            const uint8_t* data) {
    uint32_t n = units & 0xFFFF;
    if (n > 20) {
        return Finish(JXU_E_PARAM);
    }
    uint32_t len = n * 528u;
    if (MissingBuffer(data, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x05);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, n);
    ex.DataOut(data, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

// No command-block fields besides the opcode, and the status byte is ignored.
int CJXUsbComm::JXU_Read20(const char* path, uint8_t* buffer, unsigned length) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(buffer, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x20);
    ex.DataIn(buffer, len);
    return Run(path, ex);
}

int CJXUsbComm::JXU_Write1F(const char* path, const uint8_t* data, unsigned length) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(data, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x1F);
    // The length sits in bytes 7-8 alone; bytes 2-5 stay zero.
    PutBe16(ex.Cb() + 7, len);
    ex.DataOut(data, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

int CJXUsbComm::JXU_Read21(const char* path, unsigned address, unsigned length, uint8_t* buffer) {
    uint32_t moved = length & 0xFFFF;
    if (MissingBuffer(buffer, moved)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x21);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, moved);
    // For example, a length of 0x10010 announces 65552 bytes but moves 16, and bytes 7-8 carry 00
    // 10.
    ex.DataIn(buffer, length, moved);  // the wrapper announces all 32 bits
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

int CJXUsbComm::JXU_Write22(const char* path, unsigned address, unsigned length,
                            const uint8_t* data) {
    uint32_t moved = length & 0xFFFF;
    if (MissingBuffer(data, moved)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x22);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, moved);
    // As in JXU_Read21: the full length is announced, only the low 16 bits are sent.
    ex.DataOut(data, length, moved);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

int CJXUsbComm::JXU_Read24(const char* path, unsigned address, unsigned length, uint8_t* buffer,
                           unsigned flag) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(buffer, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x24);
    uint8_t f = static_cast<uint8_t>(flag);
    ex.Cb()[1] = f;
    // With a zero flag the address is not sent at all. Otherwise its low 16 bits fill bytes 2-5:
    // 0x12345 gives 00 00 23 45.
    if (f != 0) {
        PutBe32(ex.Cb() + 2, address & 0xFFFF);
    }
    PutBe16(ex.Cb() + 7, len);
    ex.DataIn(buffer, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

int CJXUsbComm::JXU_Write23(const char* path, unsigned address, unsigned length,
                            const uint8_t* data, unsigned flag) {
    uint32_t len = length & 0xFFFF;
    if (MissingBuffer(data, len)) {
        return Finish(JXU_E_PARAM);
    }
    Exchange ex(0x23);
    uint8_t f = static_cast<uint8_t>(flag);
    ex.Cb()[1] = f;
    // A nonzero flag places the address as in JXU_Read24. A zero flag moves its low 16 bits to
    // bytes 9-10.
    if (f != 0) {
        PutBe32(ex.Cb() + 2, address & 0xFFFF);
    } else {
        PutBe16(ex.Cb() + 9, address & 0xFFFF);  // beyond the declared length, still sent
    }
    PutBe16(ex.Cb() + 7, len);
    ex.DataOut(data, len);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}

// No data phase: the address in bytes 2-5 and the count cut to 16 bits in bytes 7-8 are all the
// command carries.
int CJXUsbComm::JXU_Cmd25(const char* path, unsigned address, unsigned count) {
    Exchange ex(0x25);
    PutBe32(ex.Cb() + 2, address);
    PutBe16(ex.Cb() + 7, count & 0xFFFF);
    ex.statusFailure = JXU_E_DEVICE;
    return Run(path, ex);
}
