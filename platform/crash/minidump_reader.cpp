/*
 * Turns a minidump held in memory into a Minidump summary for checks without reading past the
 * given bytes. ParseMinidump checks the header and stream directory, then decodes system
 * information, exception, thread and module lists at fixed offsets, copies the maps text and only
 * records other stream types. Reader's Get trusts its caller, so every read sits behind a Has
 * check or inside a stream whose size was already checked.
 */
#include <cstring>

#include "platform/crash/minidump.h"

namespace prov::crash {
namespace {

// Bounds-checked little-endian reads over the whole file.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}
    // Compares offset with the size first, so the subtraction cannot wrap: in a 100-byte file
    // Has(96, 4) holds, Has(97, 4) fails and Has(200, 0) fails.
    bool Has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
    }
    // Little-endian, assembled from the highest byte down: bytes 34 12 give 0x1234. No bounds
    // check here.
    std::uint64_t Get(std::uint64_t offset, int width) const {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) {
            v = (v << 8) | static_cast<std::uint8_t>(m_bytes[offset + static_cast<unsigned>(i)]);
        }
        return v;
    }
    std::uint16_t U16(std::uint64_t o) const { return static_cast<std::uint16_t>(Get(o, 2)); }
    std::uint32_t U32(std::uint64_t o) const { return static_cast<std::uint32_t>(Get(o, 4)); }
    std::uint64_t U64(std::uint64_t o) const { return Get(o, 8); }
    std::string_view Slice(std::uint64_t o, std::uint64_t n) const {
        return m_bytes.substr(static_cast<std::size_t>(o), static_cast<std::size_t>(n));
    }

private:
    std::string_view m_bytes;
};

// One code point as one to four UTF-8 bytes; for example 0xE9 becomes C3 A9.
void AppendUtf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool ReadString(const Reader& r, std::uint64_t rva, std::string* out) {
    if (!r.Has(rva, 4)) {
        return false;
    }
    std::uint32_t bytes = r.U32(rva);
    // A 32-bit byte count, then UTF-16LE units; the terminator is not read. An odd count cannot
    // hold whole units and fails like an out-of-file string.
    if (bytes % 2 != 0 || !r.Has(rva + 4, bytes)) {
        return false;
    }
    out->clear();
    for (std::uint64_t i = 0; i < bytes / 2; ++i) {
        std::uint32_t u = r.U16(rva + 4 + 2 * i);
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate left unpaired becomes U+FFFD.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < bytes / 2) {
            std::uint32_t low = r.U16(rva + 4 + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return true;
}

// Returns false in every case, so callers can write return Fail(...) or ok = Fail(...).
bool Fail(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// A location descriptor (size, rva) that must lie within the file.
bool Location(const Reader& r, std::uint64_t at, std::uint32_t* size, std::uint32_t* rva) {
    *size = r.U32(at);
    *rva = r.U32(at + 4);
    // Expects the eight descriptor bytes at `at` to be known to lie in the file; only the range
    // they point at is checked.
    return r.Has(*rva, *size);
}

bool ParseThreads(const Reader& r, std::uint32_t rva, std::uint32_t size, Minidump* d,
                  std::string* error) {
    if (size < 4) {
        return Fail(error, "thread list too short");
    }
    std::uint64_t count = r.U32(rva);
    // Entries are 48 bytes after the 4-byte count, widened to 64 bits so count * 48 cannot
    // overflow; a 100-byte list admits at most two threads.
    if (4 + count * 48 > size) {
        return Fail(error, "thread count beyond the thread list");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t t = rva + 4 + i * 48;
        MinidumpThread thread;
        thread.id = r.U32(t);
        thread.stackStart = r.U64(t + 24);
        std::uint32_t stackRva = 0;
        std::uint32_t contextRva = 0;
        if (!Location(r, t + 32, &thread.stackSize, &stackRva) ||
            !Location(r, t + 40, &thread.contextSize, &contextRva)) {
            return Fail(error, "thread stack or context out of bounds");
        }
        // Only a context of at least the x86-64 CONTEXT size is decoded: stack pointer at 152
        // (fifth integer register from 120), instruction pointer at 248; smaller contexts leave
        // both 0.
        if (thread.contextSize >= kAmd64ContextSize) {
            thread.stackPointer = r.U64(contextRva + 152);
            thread.instructionPointer = r.U64(contextRva + 248);
        }
        d->threads.push_back(thread);
    }
    return true;
}

bool ParseModules(const Reader& r, std::uint32_t rva, std::uint32_t size, Minidump* d,
                  std::string* error) {
    if (size < 4) {
        return Fail(error, "module list too short");
    }
    std::uint64_t count = r.U32(rva);
    // Entries are 108 bytes: base at 0, size at 8, name rva at 20, CodeView location at 76.
    if (4 + count * 108 > size) {
        return Fail(error, "module count beyond the module list");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t m = rva + 4 + i * 108;
        MinidumpModule module;
        module.base = r.U64(m);
        module.size = r.U32(m + 8);
        if (!ReadString(r, r.U32(m + 20), &module.name)) {
            return Fail(error, "module name out of bounds");
        }
        std::uint32_t cvSize = 0;
        std::uint32_t cvRva = 0;
        if (!Location(r, m + 76, &cvSize, &cvRva)) {
            return Fail(error, "module CodeView record out of bounds");
        }
        // Only a record longer than its 4-byte signature and tagged as an ELF build-id yields an
        // id: a 24-byte record gives 20 bytes, 40 hex characters.
        if (cvSize > 4 && r.U32(cvRva) == kElfBuildIdCodeView) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (std::uint32_t b = 4; b < cvSize; ++b) {
                auto byte = static_cast<std::uint8_t>(r.Get(cvRva + b, 1));
                module.buildId.push_back(kHex[byte >> 4]);
                module.buildId.push_back(kHex[byte & 15]);
            }
        }
        d->modules.push_back(std::move(module));
    }
    return true;
}

}  // namespace

std::optional<Minidump> ParseMinidump(std::string_view bytes, std::string* error) {
    Reader r(bytes);
    if (!r.Has(0, 32) || r.U32(0) != kMinidumpSignature) {
        Fail(error, "no minidump signature");
        return std::nullopt;
    }
    Minidump d;
    d.version = r.U32(4);
    // Only the low 16 bits must match; the high half is kept in d.version unchecked.
    if ((d.version & 0xFFFF) != kMinidumpVersion) {
        Fail(error, "unknown minidump version");
        return std::nullopt;
    }
    std::uint64_t streams = r.U32(8);
    std::uint64_t dirRva = r.U32(12);
    d.timeStamp = r.U32(20);
    // Directory entries are 12 bytes (type, size, rva); the widened count keeps the product from
    // overflowing.
    if (!r.Has(dirRva, streams * 12)) {
        Fail(error, "stream directory out of bounds");
        return std::nullopt;
    }
    for (std::uint64_t i = 0; i < streams; ++i) {
        std::uint64_t e = dirRva + i * 12;
        std::uint32_t type = r.U32(e);
        std::uint32_t size = 0;
        std::uint32_t rva = 0;
        if (!Location(r, e + 4, &size, &rva)) {
            Fail(error, "stream out of bounds");
            return std::nullopt;
        }
        d.streamTypes.push_back(type);
        bool ok = true;
        // Each stream's range is checked before this dispatch, but each case must check its own
        // minimum size before reading fixed offsets. A repeated thread or module list appends to
        // the same vectors.
        switch (type) {
            case kSystemInfoStream:
                if (size < 56) {
                    ok = Fail(error, "system information too short");
                } else {
                    d.processorArchitecture = r.U16(rva);
                }
                break;
            case kExceptionStream: {
                if (size < 168) {
                    ok = Fail(error, "exception stream too short");
                    break;
                }
                d.hasException = true;
                d.exceptionThreadId = r.U32(rva);
                d.exceptionCode = r.U32(rva + 8);
                d.exceptionFlags = r.U32(rva + 12);
                d.exceptionAddress = r.U64(rva + 24);
                std::uint32_t ctxSize = 0;
                std::uint32_t ctxRva = 0;
                if (!Location(r, rva + 160, &ctxSize, &ctxRva)) {
                    ok = Fail(error, "exception context out of bounds");
                }
                break;
            }
            case kThreadListStream:
                ok = ParseThreads(r, rva, size, &d, error);
                break;
            case kModuleListStream:
                ok = ParseModules(r, rva, size, &d, error);
                break;
            case kLinuxMapsStream:
                // Copied whole; the range was checked, so Slice never truncates.
                d.linuxMaps = std::string(r.Slice(rva, size));
                break;
            default:
                break;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return d;
}

}  // namespace prov::crash
