// A hostile loader device: every open, write, read and reset is decided by the fuzz input
// (random data, status wrappers with the right or a wrong tag and any status, short and
// long transfers, failures). The transport must never crash and never write past the
// caller's buffer; every buffer below is exactly as large as the command needs, so the
// address sanitizer catches a single byte too many.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/usb/usb_backend.h"
#include "protocol/jx_comm.h"
#include "support/fake_clock.h"

namespace {

// Reads the fuzz input in order; once it is used up every byte reads as 0, so the backend always
// has an answer.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // Big-endian: bytes 01 02 03 04 give 0x01020304, and bytes past the end count as 0.
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | Byte();
        }
        return v;
    }
    bool Empty() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Each backend decision takes the next input bytes, so the transport's calls and the input
// interleave; m_tag keeps the last command's tag for replies that echo it.
class HostileBackend final : public prov::UsbBackend {
public:
    explicit HostileBackend(Input& in) : m_in(in) {}

    int Open(const prov::UsbDevice&, prov::UsbPipeKind, prov::UsbHandle& handle) override {
        // A byte of 0xEE fails the open with code 5 and an invalid handle; otherwise handles count
        // up from 1.
        if (m_in.Byte() == 0xEE) {
            handle = prov::kInvalidUsbHandle;
            return 5;
        }
        handle = ++m_open;
        return 0;
    }
    int Write(prov::UsbHandle, const uint8_t* data, size_t n, size_t& written) override {
        // Only a 31-byte write is taken as a command block; its tag sits at offsets 4 to 7.
        if (n == 31) {
            std::memcpy(&m_tag, data + 4, 4);
        }
        uint8_t mode = m_in.Byte();
        // A mode below 0xF0 writes everything; otherwise only (mode & 0x0F)/16 of it is written,
        // e.g. mode 0xF8 with n 31 writes 15 bytes and returns 5, and mode 0xF0 writes nothing.
        written = mode < 0xF0 ? n : (n * (mode & 0x0F)) / 16;
        return written == n ? 0 : 5;
    }
    int Read(prov::UsbHandle, uint8_t* buffer, size_t n, size_t& got) override {
        uint8_t mode = m_in.Byte();
        std::vector<uint8_t> reply;
        // The mode's low two bits pick the reply: a status wrapper, exact data, any length, or a
        // timeout.
        if (mode % 4 == 0) {
            // A well-formed status wrapper echoing the tag (or not), any residue and status.
            reply.assign(13, 0);
            const uint8_t sig[] = {'U', 'S', 'B', 'S'};
            std::memcpy(reply.data(), sig, 4);
            // With bit 4 of the mode set, the tag comes from the input and so almost never
            // matches.
            uint32_t tag = (mode & 0x10) ? m_in.U32() : m_tag;
            std::memcpy(reply.data() + 4, &tag, 4);
            uint32_t residue = m_in.U32();
            std::memcpy(reply.data() + 8, &residue, 4);
            reply[12] = m_in.Byte() % 4;
        } else if (mode % 4 == 1) {
            // Exactly what was asked for, filled with input bytes.
            reply.resize(n);
            for (auto& b : reply) {
                b = m_in.Byte();
            }
        } else if (mode % 4 == 2) {
            // Any length, possibly more than asked for (a well-behaved backend clips).
            size_t len = (size_t(m_in.Byte()) << 4) | (m_in.Byte() & 0x0F);
            reply.resize(len);
            for (auto& b : reply) {
                b = m_in.Byte();
            }
        } else {
            got = 0;
            return 110;  // timed out
        }
        // The copy is clipped to n, so this backend never overruns the caller; only the
        // transport's own handling is under test.
        got = std::min(n, reply.size());
        if (got) {
            std::memcpy(buffer, reply.data(), got);
        }
        return 0;
    }
    int ResetPipes(prov::UsbHandle, uint8_t) override { return m_in.Byte() == 0xEE ? 5 : 0; }
    void Close(prov::UsbHandle) override {}

private:
    Input& m_in;
    prov::UsbHandle m_open = 0;
    uint32_t m_tag = 0;
};

// A heap block of exactly N bytes, so a single byte past it falls outside the allocation, where
// the address sanitizer sees it.
template <size_t N>
struct Exact {
    std::vector<uint8_t> v = std::vector<uint8_t>(N);
    uint8_t* p() { return v.data(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    HostileBackend backend(in);
    prov::FakeClock clock;
    CJXUsbComm comm(nullptr, backend, clock);
    const char* path = "\\\\?\\USB#VID_3A17&PID_5A21#1-1#{g}";
    comm.Bind(prov::UsbDevice{path, {1, "1", 0, 0x3A17, 0x5A21}});
    // At most eight calls per input, stopping early once the input is used up.
    for (int step = 0; step < 8 && !in.Empty(); ++step) {
        uint8_t which = in.Byte() % 23;
        // a is a full 32-bit value and b lies in 0..65535 from two bytes; each case reduces them
        // to its command's range, e.g. case 6 takes b % 8 sectors of 512 bytes.
        uint32_t a = in.U32(), b = in.Byte() | in.Byte() << 8;
        unsigned v1 = 0, v2 = 0, count = 0;
        int r = 0;
        switch (which) {
            case 0:
                r = comm.JXU_SendCommand(path, a, a, b % 20, in.Byte());
                break;
            case 1: {
                Exact<16> x;
                r = comm.JXU_Read1B(path, x.p());
                break;
            }
            case 2: {
                Exact<8> x;
                r = comm.JXU_ReadAA(path, x.p());
                break;
            }
            case 3: {
                Exact<5> x;
                r = comm.JXU_Read01(path, a, x.p());
                break;
            }
            case 4: {
                Exact<512> x;
                r = comm.JXU_ReadFlashInfo(path, x.p(), &count);
                break;
            }
            case 5: {
                std::vector<uint8_t> x(b);
                r = comm.JXU_ReadVendorRpmb(path, a, a, x.data(), b);
                break;
            }
            case 6: {
                unsigned c = b % 8;
                std::vector<uint8_t> x(c * 512);
                r = comm.JXU_ReadLBA(path, a, c, x.data(), 0);
                break;
            }
            case 7: {
                unsigned c = b % 22;
                std::vector<uint8_t> x(c * 528);
                r = comm.JXU_Read04(path, a, c, x.data());
                break;
            }
            case 8:
                r = comm.JXU_ResetDevice(path, a);
                break;
            case 9:
                r = comm.JXU_Cmd1E(path);
                break;
            case 10:
                r = comm.JXU_Cmd16(path);
                break;
            case 11: {
                Exact<64> x;
                r = comm.JXU_Read03(path, a & 7, a, b % 600, x.p());
                break;
            }
            case 12:
                r = comm.JXU_TestDeviceReady(path, (a & 1) ? &v1 : nullptr, (a & 2) ? &v2 : nullptr,
                                             0);
                break;
            case 13: {
                std::vector<uint8_t> x(b, 0x5A);
                r = comm.JXU_WriteVendorRpmb(path, 2, 2, x.data(), b);
                break;
            }
            case 14: {
                unsigned c = b % 8;
                std::vector<uint8_t> x(c * 512);
                r = comm.JXU_WriteLBA(path, a, c, x.data(), 0);
                break;
            }
            case 15: {
                unsigned c = b % 22;
                std::vector<uint8_t> x(c * 528);
                r = comm.JXU_Write05(path, a, c, x.data());
                break;
            }
            case 16: {
                std::vector<uint8_t> x(b);
                r = comm.JXU_Read20(path, x.data(), b);
                break;
            }
            case 17: {
                std::vector<uint8_t> x(b);
                r = comm.JXU_Write1F(path, x.data(), b);
                break;
            }
            case 18: {
                // len may carry bit 16 from a while the buffer holds only len's low 16 bits: a
                // with bit 16 set and b 10 give len 65546 and a 10-byte buffer.
                uint32_t len = (a & 0x10000) | b;
                std::vector<uint8_t> x(len & 0xFFFF);
                r = comm.JXU_Read21(path, a, len, x.data());
                break;
            }
            case 19: {
                uint32_t len = (a & 0x10000) | b;
                std::vector<uint8_t> x(len & 0xFFFF);
                r = comm.JXU_Write22(path, a, len, x.data());
                break;
            }
            case 20: {
                std::vector<uint8_t> x(b);
                r = comm.JXU_Read24(path, a, b, x.data(), a);
                break;
            }
            case 21: {
                std::vector<uint8_t> x(b);
                r = comm.JXU_Write23(path, a, b, x.data(), a);
                break;
            }
            default:
                r = comm.JXU_Cmd25(path, a, b);
                break;
        }
        // Any positive result, or one below -9, traps, and the fuzzer reports that as a crash.
        if (r > 0 || r < -9) {
            __builtin_trap();  // only the defined result codes
        }
    }
    return 0;
}
