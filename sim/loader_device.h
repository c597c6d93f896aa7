#pragma once
// A simulated loader-mode device: the peer of the command protocol, not a mock. It decodes
// every command wrapper it receives (signature, tag, flags, lengths, big-endian command
// fields), carries the command out on its own state (vendor storage items by selector and
// id, readiness, sectors, unit storage), queues the data phase and a status wrapper that
// echoes the tag. Faults are scripted per command; a journal keeps every bus action so
// tests can check the bytes on the wire. Thread-safe; latencies go through prov::Clock.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/usb/sim_usb_backend.h"
#include "support/clock.h"

namespace prov::sim {

enum class Fault {
    NoStatus,             // no status wrapper is sent
    ShortStatus,          // the status wrapper is cut to 7 bytes
    BadSignature,         // the status wrapper's signature is wrong
    BadTag,               // the status wrapper's tag is not the command's
    Status1,              // status byte 1 (failure)
    Status2,              // status byte 2 (phase error, which hosts here take as success)
    ShortData,            // the IN data phase is one byte short (empty data stays empty)
    StatusInsteadOfData,  // no data phase: the status wrapper comes at once
    ShortCommandWrite,    // the command wrapper transfer takes only 30 of 31 bytes
    ShortDataWrite,       // the OUT data phase takes only part of the bytes
    FailOpenWrite,        // opening the write pipe fails (any command: it is not known yet)
    FailOpenRead,         // opening the read pipe fails
    FailReset,            // the next pipe reset fails (any command)
    Vanish,               // the device disappears once the command (and its data) arrived
    // The host's thread that delivered the command dies in here, as a station bug would
    // kill it: for checks of the crash dump that must follow.
    CrashHost,     // a segmentation fault
    OverflowHost,  // a stack overflow
    StallStatus,   // the read pipe halts instead of sending the status, until a reset
};

inline constexpr int kAnyOpcode = -1;

// One bus action seen by the device.
struct JournalEntry {
    enum class Kind { OpenRead, OpenWrite, OpenDevice, Out, In, Reset };
    Kind kind;
    std::vector<uint8_t> bytes;  // Out: what the host sent (all of it); In: what was returned
};

// A decoded command wrapper with the OUT data that followed it.
struct ReceivedCommand {
    std::vector<uint8_t> wrapper;  // the 31 bytes as received
    uint32_t tag = 0;
    uint32_t dataLength = 0;
    uint8_t flags = 0;
    uint8_t lun = 0;
    uint8_t cbLength = 0;
    uint8_t cb[16] = {};
    std::vector<uint8_t> data;
    uint8_t Opcode() const { return cb[0]; }
};

class LoaderDevice final : public SimUsbPeer {
public:
    static constexpr size_t kSectorSize = 512;
    static constexpr size_t kUnitSize = 528;

    // `clock` (not owned) paces the latencies.
    explicit LoaderDevice(Clock& clock = SystemClock());

    // --- scripting ---
    // Applies `fault` to the next `times` commands with `opcode` (kAnyOpcode: any). All
    // rules that match a command apply together. FailOpenWrite and FailReset match the next
    // open or reset whatever the opcode, since the device cannot know it yet.
    void AddFault(Fault fault, int opcode = kAnyOpcode, int times = 1);
    void ClearFaults();
    // Sleep per OUT transfer and per IN transfer, through the clock.
    void SetLatency(uint32_t writeMs, uint32_t readMs);
    // Readiness answer of opcode 0x00: not ready means status 1. `residue` is the status
    // wrapper's residue field.
    void SetReady(bool ready, uint32_t residue = 0);
    // The flash information record (11..512 bytes sent for opcode 0x1A).
    void SetFlashInfo(std::vector<uint8_t> info);
    // Stores an item as if the host had written it.
    void SetItem(uint16_t selector, uint16_t id, std::vector<uint8_t> payload);

    // --- state ---
    // The payload stored for an item, if any.
    std::optional<std::vector<uint8_t>> Item(uint16_t selector, uint16_t id) const;
    size_t ItemCount() const;
    // Every stored item's (selector, id), in order.
    std::vector<std::pair<uint16_t, uint16_t>> ItemKeys() const;
    // OUT data bytes still expected for the last command; 0 when a command wrapper is next.
    size_t ExpectedOut() const;
    std::vector<uint8_t> Sector(uint32_t lba) const;
    int RestartCount() const;
    bool Present() const;

    // --- journal ---
    std::vector<JournalEntry> Journal() const;
    std::vector<ReceivedCommand> Commands() const;
    void ClearJournal();

    // --- SimUsbPeer ---
    int HostOpen(UsbPipeKind kind) override;
    int HostWrite(const uint8_t* data, size_t n, size_t& accepted) override;
    int HostRead(uint8_t* buffer, size_t n, size_t& got) override;
    int HostReset(uint8_t code) override;

private:
    struct Rule {
        Fault fault;
        int opcode;
        int times;
    };
    bool TakeFault(Fault fault, int opcode);  // m_mutex held
    void Execute(ReceivedCommand& cmd);       // m_mutex held
    size_t DeviceDataSize(const ReceivedCommand& cmd) const;
    std::vector<uint8_t> ReadData(const ReceivedCommand& cmd, size_t size);
    uint8_t WriteData(const ReceivedCommand& cmd);  // returns the status byte

    Clock& m_clock;
    mutable std::mutex m_mutex;
    uint32_t m_writeLatencyMs = 0;
    uint32_t m_readLatencyMs = 0;
    std::vector<Rule> m_rules;
    bool m_present = true;
    bool m_ready = true;
    uint32_t m_readyResidue = 0;
    std::vector<uint8_t> m_flashInfo;
    // OUT data still expected for the last command (0: waiting for a wrapper).
    size_t m_pendingOut = 0;
    // Set by a transfer that is not a command wrapper; cleared by a pipe reset.
    bool m_stalled = false;
    // Set by StallStatus: the read pipe is halted; cleared by a pipe reset.
    bool m_inHalted = false;
    int m_lastOpcode = kAnyOpcode;
    std::deque<std::vector<uint8_t>> m_inQueue;
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> m_items;
    std::map<uint32_t, std::vector<uint8_t>> m_sectors;
    std::map<uint32_t, std::vector<uint8_t>> m_units;
    int m_restarts = 0;
    std::vector<JournalEntry> m_journal;
    std::vector<ReceivedCommand> m_commands;
};

}  // namespace prov::sim
