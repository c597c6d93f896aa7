/*
 * Simulates a loader device behind host-side pipe calls. HostWrite takes 31-byte command wrappers
 * and any outgoing data for the latest command, and Execute runs each command against in-memory
 * sectors, units and records. Execute queues reply data and a 13-byte status wrapper, which
 * HostRead hands out piece by piece. Rules added with AddFault are used up one firing at a time by
 * TakeFault at fixed points, and can drop the device, stall a pipe, damage the status or end the
 * host thread. One mutex guards all state, and latency sleeps happen outside it. A journal records
 * every open, write, read and reset for tests.
 */
#include "sim/loader_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace prov::sim {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Command block fields are read big-endian with Be32/Be16, while wrapper, status and record header
// fields are little-endian.
uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Writes v low byte first, so 0x01020304 becomes 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Opcodes this loader knows; anything else is answered with status 1.
bool KnownOpcode(uint8_t op) {
    switch (op) {
        case 0x00:
        case 0x01:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x1A:
        case 0x1B:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0xAA:
        case 0xFF:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The deliberate deaths of the CrashHost and OverflowHost faults: never inlined, and of
// external linkage so that no specialised copy is made, so a backtrace names them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
#pragma GCC diagnostic ignored "-Warray-bounds"
[[gnu::noinline]] void CrashHostThread() {
    *reinterpret_cast<volatile int*>(16) = 1;
}

// Each call keeps its own 256-byte volatile frame alive across the next call, so the stack grows
// on every level until it runs out.
[[gnu::noinline]] int OverflowHostThread() {
    volatile char frame[256];
    frame[0] = 1;
    return OverflowHostThread() + frame[0];  // not a tail call
}
#pragma GCC diagnostic pop

// The default record is 11 bytes, 0xF0 through 0xFA, so a read of it has a known length and
// pattern until SetFlashInfo replaces it.
LoaderDevice::LoaderDevice(Clock& clock) : m_clock(clock) {
    m_flashInfo.resize(11);
    for (size_t i = 0; i < m_flashInfo.size(); ++i) {
        m_flashInfo[i] = static_cast<uint8_t>(0xF0 + i);
    }
}

// A count of zero or less adds nothing. Rules stay in the order they were added, and TakeFault
// fires the earliest one that matches.
void LoaderDevice::AddFault(Fault fault, int opcode, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (times > 0) {
        m_rules.push_back(Rule{fault, opcode, times});
    }
}

void LoaderDevice::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

void LoaderDevice::SetLatency(uint32_t writeMs, uint32_t readMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeLatencyMs = writeMs;
    m_readLatencyMs = readMs;
}

// The residue goes into the status of opcode 0x00 in big-endian byte order.
void LoaderDevice::SetReady(bool ready, uint32_t residue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready = ready;
    m_readyResidue = residue;
}

void LoaderDevice::SetFlashInfo(std::vector<uint8_t> info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flashInfo = std::move(info);
}

std::optional<std::vector<uint8_t>> LoaderDevice::Item(uint16_t selector, uint16_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_items.find({selector, id});
    if (it == m_items.end()) {
        return std::nullopt;
    }
    return it->second;
}

size_t LoaderDevice::ItemCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
}

std::vector<std::pair<uint16_t, uint16_t>> LoaderDevice::ItemKeys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<uint16_t, uint16_t>> keys;
    for (const auto& [key, payload] : m_items) {
        keys.push_back(key);
    }
    return keys;
}

void LoaderDevice::SetItem(uint16_t selector, uint16_t id, std::vector<uint8_t> payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items[{selector, id}] = std::move(payload);
}

// While the loader is stalled, this reports 0 even if data for the last command is still pending.
size_t LoaderDevice::ExpectedOut() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stalled ? 0 : m_pendingOut;
}

// A sector that was never written reads as kSectorSize zero bytes.
std::vector<uint8_t> LoaderDevice::Sector(uint32_t lba) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sectors.find(lba);
    return it == m_sectors.end() ? std::vector<uint8_t>(kSectorSize, 0) : it->second;
}

int LoaderDevice::RestartCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restarts;
}

bool LoaderDevice::Present() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_present;
}

std::vector<JournalEntry> LoaderDevice::Journal() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
}

std::vector<ReceivedCommand> LoaderDevice::Commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void LoaderDevice::ClearJournal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.clear();
    m_commands.clear();
}

// The caller must hold m_mutex. A rule matches when its fault is equal and either side is
// kAnyOpcode or the opcodes are equal. Each firing lowers its count, and the rule is erased at
// zero; the loop returns at once, so the erased iterator is never used again. For example,
// AddFault(Status1, 0x15, 2) fires on two 0x15 commands and is then gone.
bool LoaderDevice::TakeFault(Fault fault, int opcode) {
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (it->fault != fault) {
            continue;
        }
        if (it->opcode != kAnyOpcode && opcode != kAnyOpcode && it->opcode != opcode) {
            continue;
        }
        if (--it->times == 0) {
            m_rules.erase(it);
        }
        return true;
    }
    return false;
}

// The journal entry comes before the presence check, so failed opens are recorded too. A read-open
// fault is matched against the opcode of the last accepted command.
int LoaderDevice::HostOpen(UsbPipeKind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    JournalEntry::Kind k = kind == UsbPipeKind::Read    ? JournalEntry::Kind::OpenRead
                           : kind == UsbPipeKind::Write ? JournalEntry::Kind::OpenWrite
                                                        : JournalEntry::Kind::OpenDevice;
    m_journal.push_back({k, {}});
    if (!m_present) {
        return ENODEV;
    }
    if (kind == UsbPipeKind::Write && TakeFault(Fault::FailOpenWrite, kAnyOpcode)) {
        return EIO;
    }
    if (kind == UsbPipeKind::Read && TakeFault(Fault::FailOpenRead, m_lastOpcode)) {
        return EIO;
    }
    return 0;
}

// The number of data bytes the device expects for a command. Block counts at cb+7 (big-endian) are
// multiplied by the block size; for example, opcode 0x14 with bytes 00 02 there gives 2 *
// kSectorSize. Opcodes not listed take the host's dataLength as given.
size_t LoaderDevice::DeviceDataSize(const ReceivedCommand& cmd) const {
    const uint8_t* cb = cmd.cb;
    switch (cmd.Opcode()) {
        case 0x1B:
            return 16;
        case 0xAA:
            return 8;
        case 0x01:
            return 5;
        case 0x03:
            return 64;
        case 0x1A:
            return m_flashInfo.size();
        case 0x14:
        case 0x15:
            return size_t(Be16(cb + 7)) * kSectorSize;
        case 0x04:
        case 0x05:
            return size_t(Be16(cb + 7)) * kUnitSize;
        case 0x1F:
        case 0x21:
        case 0x22:
        case 0x23:
        case 0x24:
        case 0x26:
        case 0x27:
            return Be16(cb + 7);
        default:
            return cmd.dataLength;
    }
}

// Builds the reply for the command; the final resize pads it with zeros or cuts it to exactly size
// bytes.
std::vector<uint8_t> LoaderDevice::ReadData(const ReceivedCommand& cmd, size_t size) {
    std::vector<uint8_t> out;
    const uint8_t* cb = cmd.cb;
    switch (cmd.Opcode()) {
        // The header holds the id in bytes 0-1 and the low 16 bits of the payload size in bytes
        // 4-5. If nothing was written under the selector, out stays empty and the reply is all
        // zeros.
        case 0x27: {
            // The record last written under the selector: header and payload as sent,
            // then zeros up to the length asked for.
            uint16_t selector = Be16(cb + 2);
            auto last = m_lastItemId.find(selector);
            if (last == m_lastItemId.end()) {
                break;
            }
            const std::vector<uint8_t>& payload = m_items[{selector, last->second}];
            uint8_t header[8] = {static_cast<uint8_t>(last->second),
                                 static_cast<uint8_t>(last->second >> 8),
                                 0,
                                 0,
                                 static_cast<uint8_t>(payload.size()),
                                 static_cast<uint8_t>(payload.size() >> 8),
                                 0,
                                 0};
            out.insert(out.end(), header, header + 8);
            out.insert(out.end(), payload.begin(), payload.end());
            break;
        }
        // Sectors start at the big-endian LBA in the command block and follow one after another;
        // missing ones read as zeros.
        case 0x14: {
            uint32_t lba = Be32(cb + 2);
            for (uint32_t i = 0; i < Be16(cb + 7); ++i) {
                auto it = m_sectors.find(lba + i);
                if (it == m_sectors.end()) {
                    out.resize(out.size() + kSectorSize, 0);
                } else {
                    out.insert(out.end(), it->second.begin(), it->second.end());
                }
            }
            break;
        }
        case 0x04: {
            uint32_t address = Be32(cb + 2);
            for (uint32_t i = 0; i < Be16(cb + 7); ++i) {
                auto it = m_units.find(address + i);
                if (it == m_units.end()) {
                    out.resize(out.size() + kUnitSize, 0);
                } else {
                    out.insert(out.end(), it->second.begin(), it->second.end());
                }
            }
            break;
        }
        case 0x1A:
            out = m_flashInfo;
            break;
        default:
            // Information and memory reads: a recognisable pattern.
            out.resize(size);
            // For example, opcode 0x1B with size 16 yields the bytes 0x1B through 0x2A.
            for (size_t i = 0; i < size; ++i) {
                out[i] = static_cast<uint8_t>(cmd.Opcode() + i);
            }
            break;
    }
    out.resize(size, 0);
    return out;
}

// Returns the status byte: 0 when the write is taken, 1 when a record is malformed.
uint8_t LoaderDevice::WriteData(const ReceivedCommand& cmd) {
    const uint8_t* cb = cmd.cb;
    const std::vector<uint8_t>& d = cmd.data;
    switch (cmd.Opcode()) {
        // A record is an 8-byte header, with the id (LE) at offset 0 and the payload length (LE)
        // at offset 4, followed by the payload. With 12 bytes received, a length of 4 fits and a
        // length of 5 returns 1. A StoreOther fault flips the first stored byte, so the stored
        // record differs from the one sent.
        case 0x26: {
            if (d.size() < 8) {
                return 1;
            }
            uint16_t id = Le16(d.data());
            uint16_t size = Le16(d.data() + 4);
            if (size_t(8) + size > d.size()) {
                return 1;
            }
            std::vector<uint8_t> payload(d.begin() + 8, d.begin() + 8 + size);
            if (TakeFault(Fault::StoreOther, cmd.Opcode()) && !payload.empty()) {
                payload[0] ^= 0xFF;
            }
            m_items[{Be16(cb + 2), id}] = std::move(payload);
            m_lastItemId[Be16(cb + 2)] = id;
            return 0;
        }
        // Only whole sectors are stored at consecutive LBAs; a trailing partial sector is dropped.
        case 0x15: {
            uint32_t lba = Be32(cb + 2);
            for (size_t off = 0; off + kSectorSize <= d.size(); off += kSectorSize) {
                m_sectors[lba++] =
                    std::vector<uint8_t>(d.begin() + off, d.begin() + off + kSectorSize);
            }
            return 0;
        }
        case 0x05: {
            uint32_t address = Be32(cb + 2);
            for (size_t off = 0; off + kUnitSize <= d.size(); off += kUnitSize) {
                m_units[address++] =
                    std::vector<uint8_t>(d.begin() + off, d.begin() + off + kUnitSize);
            }
            return 0;
        }
        default:
            return 0;
    }
}

// Vanish returns before anything is queued, so later host calls see ENODEV.
void LoaderDevice::Execute(ReceivedCommand& cmd) {
    const uint8_t op = cmd.Opcode();
    const int opcode = op;
    if (TakeFault(Fault::Vanish, opcode)) {
        m_present = false;
        return;
    }
    if (TakeFault(Fault::CrashHost, opcode)) {
        CrashHostThread();
    }
    if (TakeFault(Fault::OverflowHost, opcode)) {
        OverflowHostThread();
    }
    uint8_t status = 0;
    uint32_t residue = 0;
    std::vector<uint8_t> data;
    if (!KnownOpcode(op)) {
        status = 1;
    } else if (op == 0x00) {
        status = m_ready ? 0 : 1;
        residue = m_readyResidue;
    } else if (cmd.flags & 0x80) {
        // The flash information record is as long as it is, whatever the host announced.
        size_t size = op == 0x1A ? DeviceDataSize(cmd)
                                 : std::min<size_t>(cmd.dataLength, DeviceDataSize(cmd));
        // The size is capped by the host's dataLength except for opcode 0x1A. With an 11-byte
        // record and dataLength 8, 11 bytes are queued and the residue is 0. For another read with
        // dataLength 32 and a device size of 16, the residue is 16.
        data = ReadData(cmd, size);
        residue = size < cmd.dataLength ? cmd.dataLength - static_cast<uint32_t>(size) : 0;
    } else {
        // Runs once all expected bytes have arrived, so the residue is dataLength minus the
        // expected size; for example, 40 announced and 32 expected gives 8.
        status = WriteData(cmd);
        residue = cmd.dataLength - static_cast<uint32_t>(cmd.data.size());
        if (op == 0xFF) {
            ++m_restarts;
        }
    }

    // These faults act after the command has run, so a write they report as failed has still been
    // stored.
    if (TakeFault(Fault::Status1, opcode)) {
        status = 1;
    }
    if (TakeFault(Fault::Status2, opcode)) {
        status = 2;
    }
    if (TakeFault(Fault::ShortData, opcode) && !data.empty()) {
        data.pop_back();
    }
    if (TakeFault(Fault::StatusInsteadOfData, opcode)) {
        data.clear();
    }

    // The status is the signature, the echoed tag, the residue and, at byte 12, the status.
    std::vector<uint8_t> csw(13, 0);
    PutLe32(csw.data(), TakeFault(Fault::BadSignature, opcode) ? 0x53425356u : kCswSignature);
    PutLe32(csw.data() + 4, TakeFault(Fault::BadTag, opcode) ? ~cmd.tag : cmd.tag);
    PutLe32(csw.data() + 8, residue);
    csw[12] = status;
    if (op == 0x00) {
        // The readiness residue is the loader's own reply: send its bytes big-endian.
        csw[8] = static_cast<uint8_t>(residue >> 24);
        csw[9] = static_cast<uint8_t>(residue >> 16);
        csw[10] = static_cast<uint8_t>(residue >> 8);
        csw[11] = static_cast<uint8_t>(residue);
    }
    if (TakeFault(Fault::ShortStatus, opcode)) {
        csw.resize(7);
    }

    // Data is queued ahead of the status, so the host reads the data first. Empty data queues
    // nothing.
    if (!data.empty()) {
        m_inQueue.push_back(std::move(data));
    }
    // StallStatus halts the IN pipe: queued data can still be read, then reads fail with EPIPE.
    // NoStatus is checked only when StallStatus did not fire, and it leaves a read after the data
    // to time out.
    if (TakeFault(Fault::StallStatus, opcode)) {
        m_inHalted = true;
    } else if (!TakeFault(Fault::NoStatus, opcode)) {
        m_inQueue.push_back(std::move(csw));
    }
}

// The latency sleep runs without the lock, so other calls are not blocked meanwhile; presence is
// checked after it.
int LoaderDevice::HostWrite(const uint8_t* data, size_t n, size_t& accepted) {
    accepted = 0;
    uint32_t latency;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        latency = m_writeLatencyMs;
    }
    if (latency) {
        m_clock.SleepMs(latency);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present) {
        return ENODEV;
    }
    // Every write is journaled, even one refused because the loader is stalled.
    m_journal.push_back({JournalEntry::Kind::Out, std::vector<uint8_t>(data, data + n)});
    if (m_stalled) {
        return EPIPE;
    }

    // A data phase for the last command. ShortDataWrite halves the accepted chunk and returns EIO,
    // and the command stays pending for the rest; for example, with 512 pending and 512 sent, 256
    // are taken and 256 remain.
    if (m_pendingOut > 0 && !m_commands.empty()) {
        ReceivedCommand& cmd = m_commands.back();
        size_t take = std::min(n, m_pendingOut);
        bool cut = TakeFault(Fault::ShortDataWrite, cmd.Opcode());
        if (cut) {
            take /= 2;
        }
        cmd.data.insert(cmd.data.end(), data, data + take);
        m_pendingOut -= take;
        accepted = take;
        if (cut) {
            return EIO;
        }
        if (m_pendingOut == 0) {
            Execute(cmd);
        }
        return 0;
    }

    // Only an exact 31-byte write with the wrapper signature counts as a command. Bytes beyond the
    // expected data also end up here, once the command has run.
    if (n != 31 || Le32(data) != kCbwSignature) {
        // Not a command wrapper: the loader stalls until the host resets its pipes.
        m_stalled = true;
        return EPIPE;
    }
    ReceivedCommand cmd;
    cmd.wrapper.assign(data, data + 31);
    cmd.tag = Le32(data + 4);
    cmd.dataLength = Le32(data + 8);
    cmd.flags = data[12];
    cmd.lun = data[13];
    cmd.cbLength = data[14];
    std::memcpy(cmd.cb, data + 15, 16);
    // The command is not recorded, and only 30 bytes are reported as accepted.
    if (TakeFault(Fault::ShortCommandWrite, cmd.Opcode())) {
        accepted = 30;
        return EIO;
    }
    accepted = 31;
    m_lastOpcode = cmd.Opcode();
    // A new command throws away any replies from earlier commands that were not read.
    m_inQueue.clear();
    m_commands.push_back(cmd);
    size_t out = 0;
    // Outgoing data is expected only when the direction bit 0x80 is clear and the length is
    // positive; it is capped by DeviceDataSize.
    if (!(cmd.flags & 0x80) && cmd.dataLength > 0) {
        out = std::min<size_t>(cmd.dataLength, DeviceDataSize(cmd));
    }
    m_pendingOut = out;
    // A command without a data phase runs at once.
    if (out == 0) {
        Execute(m_commands.back());
    }
    return 0;
}

int LoaderDevice::HostRead(uint8_t* buffer, size_t n, size_t& got) {
    got = 0;
    uint32_t latency;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        latency = m_readLatencyMs;
    }
    if (latency) {
        m_clock.SleepMs(latency);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_present) {
        return ENODEV;
    }
    // A stalled loader, or a halted IN pipe with nothing left, journals an empty read and refuses
    // it.
    if (m_stalled || (m_inHalted && m_inQueue.empty())) {
        m_journal.push_back({JournalEntry::Kind::In, {}});
        return EPIPE;
    }
    if (m_inQueue.empty()) {
        // Nothing to send: the host's transfer times out.
        m_journal.push_back({JournalEntry::Kind::In, {}});
        return ETIMEDOUT;
    }
    std::vector<uint8_t>& front = m_inQueue.front();
    // A short buffer takes part of the front reply and leaves the rest for the next read; for
    // example, a 13-byte status read 8 bytes at a time gives 8, then 5.
    got = std::min(n, front.size());
    if (got) {
        std::memcpy(buffer, front.data(), got);
    }
    m_journal.push_back(
        {JournalEntry::Kind::In, std::vector<uint8_t>(front.begin(), front.begin() + got)});
    if (got == front.size()) {
        m_inQueue.pop_front();
    } else {
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return 0;
}

// A reset clears queued replies, pending data, the stall and the halt, but not the commands,
// journal, stored data or fault rules. A FailReset fault leaves the stall in place.
int LoaderDevice::HostReset(uint8_t /*code*/) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.push_back({JournalEntry::Kind::Reset, {}});
    if (!m_present) {
        return ENODEV;
    }
    if (TakeFault(Fault::FailReset, kAnyOpcode)) {
        return EIO;
    }
    m_inQueue.clear();
    m_pendingOut = 0;
    m_stalled = false;
    m_inHalted = false;
    return 0;
}

}  // namespace prov::sim
