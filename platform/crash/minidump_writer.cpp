// Everything here may run inside a fatal-signal handler: no allocation, no locks, no
// stdio, no C++ runtime beyond plain code; only system calls and static buffers.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "platform/crash/minidump.h"

namespace prov::crash {
namespace {

constexpr std::size_t kMapsCapacity = 512 * 1024;
constexpr std::size_t kMaxModules = 1024;
constexpr std::uint64_t kMaxStackBytes = 512 * 1024;
constexpr std::uint64_t kRedZone = 128;  // below the stack pointer, still live on x86-64
// An overflowed thread's whole stack (a default thread stack is 8 MiB).
constexpr std::uint64_t kMaxOverflowStackBytes = 16 * 1024 * 1024;
// How far below its stack an overflowing thread's pointer may be: a thread's guard page,
// the main thread's guard gap (256 pages), plus the frame that crossed it.
constexpr std::uint64_t kGuardReach = 2 * 1024 * 1024;
constexpr std::uint32_t kStreamCount = 7;
constexpr std::uint32_t kSystemInfoSize = 56;
constexpr std::uint32_t kExceptionStreamSize = 168;
constexpr std::uint32_t kThreadSize = 48;
constexpr std::uint32_t kModuleSize = 108;
constexpr std::uint32_t kMemoryDescriptorSize = 16;
constexpr std::uint32_t kMiscInfoSize = 24;
constexpr std::uint16_t kArchAmd64 = 9;
[[maybe_unused]] constexpr std::uint16_t kArchArm64 = 12;
constexpr std::uint16_t kArchUnknown = 0xFFFF;
constexpr std::uint32_t kPlatformLinux = 0x8201;

constexpr std::uint32_t kElfBuildIdSignature = 0x4270454Cu;  // "BpEL": ELF build-id record
constexpr std::size_t kMaxBuildId = 64;

struct Module {
    std::uint64_t base;
    std::uint64_t end;
    std::uint32_t nameOffset;  // into g_maps
    std::uint32_t nameLength;
    std::uint32_t nameUnits;  // UTF-16 units
    std::uint8_t buildId[kMaxBuildId];
    std::uint32_t buildIdLength;  // 0: none found
};

char g_maps[kMapsCapacity];
std::size_t g_mapsLength;
Module g_modules[kMaxModules];
std::size_t g_moduleCount;
// The threads written: the crashing one first.
struct ThreadRecord {
    std::uint32_t id;
    std::uint32_t contextSize;
    std::uint64_t stackStart;
    std::uint64_t stackSize;
    std::uint64_t instructionPointer;
};
ThreadRecord g_threads[kMaxDumpThreads];
std::size_t g_threadCount;
std::uint8_t g_contexts[kMaxDumpThreads][kAmd64ContextSize];
ucontext_t g_ownContext;
char g_csd[4 * sizeof(utsname{}.release)];
std::size_t g_csdLength;
std::uint32_t g_csdUnits;  // UTF-16 units
struct utsname g_uname;

// Buffered sequential writer over a file descriptor.
class Out {
public:
    explicit Out(int fd) : m_fd(fd) {}
    void Put(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            if (m_length == sizeof m_buffer) {
                Flush();
            }
            std::size_t n = sizeof m_buffer - m_length;
            n = n < size ? n : size;
            std::memcpy(m_buffer + m_length, p, n);
            m_length += n;
            m_position += n;
            p += n;
            size -= n;
        }
    }
    void U8(std::uint8_t v) { Put(&v, 1); }
    void U16(std::uint16_t v) {
        std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        Put(b, 2);
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Zeros(std::uint64_t n) {
        static const std::uint8_t kZero[256] = {};
        while (n > 0) {
            std::size_t k = n < sizeof kZero ? static_cast<std::size_t>(n) : sizeof kZero;
            Put(kZero, k);
            n -= k;
        }
    }
    void PadTo(std::uint64_t position) {
        if (position > m_position) {
            Zeros(position - m_position);
        }
    }
    // Copies process memory without touching it from user code: the kernel reads it, so an
    // unreadable page gives EFAULT instead of a second fault, and is written as zeros.
    void Memory(std::uint64_t address, std::uint64_t size) {
        Flush();
        while (size > 0) {
            std::uint64_t page = 4096 - (address & 4095);
            std::size_t n = static_cast<std::size_t>(size < page ? size : page);
            ssize_t w = WriteAll(reinterpret_cast<const void*>(address), n);
            if (w < 0) {
                std::uint8_t zero[4096] = {};
                if (WriteAll(zero, n) < 0) {
                    m_ok = false;
                }
            }
            m_position += n;
            address += n;
            size -= n;
        }
    }
    bool Flush() {
        if (m_length > 0 && WriteAll(m_buffer, m_length) < 0) {
            m_ok = false;
        }
        m_length = 0;
        return m_ok;
    }
    std::uint64_t Position() const { return m_position; }

private:
    ssize_t WriteAll(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::size_t done = 0;
        while (done < size) {
            // The raw system call: a sanitizer's wrapper of write() would check the
            // buffer itself, and the stack copy reads memory no C++ object owns.
            ssize_t w = syscall(SYS_write, m_fd, p + done, size - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return -1;
            }
            done += static_cast<std::size_t>(w);
        }
        return static_cast<ssize_t>(done);
    }

    int m_fd;
    std::uint8_t m_buffer[8192];
    std::size_t m_length = 0;
    std::uint64_t m_position = 0;
    bool m_ok = true;
};

std::uint64_t Align8(std::uint64_t v) {
    return (v + 7) & ~std::uint64_t{7};
}

// Reads /proc/self/maps into g_maps (cut at the capacity, on a line end).
void ReadMaps() {
    g_mapsLength = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    while (g_mapsLength < kMapsCapacity) {
        ssize_t n = read(fd, g_maps + g_mapsLength, kMapsCapacity - g_mapsLength);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        g_mapsLength += static_cast<std::size_t>(n);
    }
    close(fd);
    if (g_mapsLength == kMapsCapacity) {
        while (g_mapsLength > 0 && g_maps[g_mapsLength - 1] != '\n') {
            --g_mapsLength;
        }
    }
}

std::uint64_t ParseHex(const char*& p, const char* end) {
    std::uint64_t v = 0;
    for (; p < end; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) {
            break;
        }
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

void SkipField(const char*& p, const char* end) {
    while (p < end && *p != ' ') {
        ++p;
    }
    while (p < end && *p == ' ') {
        ++p;
    }
}

// UTF-16 units of a UTF-8 text.
std::uint32_t Utf16Units(const char* s, std::size_t n) {
    std::uint32_t units = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// One line of maps: address range, permissions, file offset, path (may be empty).
struct MapLine {
    std::uint64_t start, end, offset;
    bool readable;
    const char* path;
    std::size_t pathLength;
};

template <typename Fn>
void ForEachMap(Fn fn) {
    const char* p = g_maps;
    const char* end = g_maps + g_mapsLength;
    while (p < end) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n') {
            ++lineEnd;
        }
        MapLine m{};
        m.start = ParseHex(p, lineEnd);
        if (p < lineEnd && *p == '-') {
            ++p;
        }
        m.end = ParseHex(p, lineEnd);
        SkipField(p, lineEnd);
        m.readable = p < lineEnd && *p == 'r';
        SkipField(p, lineEnd);
        m.offset = ParseHex(p, lineEnd);
        SkipField(p, lineEnd);  // offset
        SkipField(p, lineEnd);  // device
        SkipField(p, lineEnd);  // inode
        m.path = p;
        m.pathLength = static_cast<std::size_t>(lineEnd - p);
        fn(m);
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

// Copies `size` bytes of this process's memory at `address` into `to` without touching
// the memory from user code: the kernel reads it into a pipe, so an unreadable page gives
// EFAULT instead of a second fault. False when any byte could not be read.
bool ReadOwnMemory(std::uint64_t address, void* to, std::size_t size) {
    int fds[2];
    if (syscall(SYS_pipe2, fds, O_CLOEXEC) != 0) {
        return false;
    }
    bool ok = true;
    auto* out = static_cast<std::uint8_t*>(to);
    while (ok && size > 0) {
        std::size_t n = size < 4096 ? size : 4096;  // below the pipe's capacity
        ssize_t w = syscall(SYS_write, fds[1], reinterpret_cast<const void*>(address), n);
        ok = w == static_cast<ssize_t>(n);
        std::size_t got = 0;
        while (ok && got < n) {
            ssize_t r = syscall(SYS_read, fds[0], out + got, n - got);
            ok = r > 0;
            got += ok ? static_cast<std::size_t>(r) : 0;
        }
        address += n;
        out += n;
        size -= n;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

template <typename T>
T Field(const std::uint8_t* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);  // ELF of this machine: native byte order
    return v;
}

// The GNU build-id of the ELF image mapped at `base`, read from its loaded note segments
// (the mapped image, not the file on disk, which an upgrade may have replaced).
void ReadBuildId(Module& mod) {
    mod.buildIdLength = 0;
    static std::uint8_t header[64];
    static std::uint8_t phdrs[64 * 56];
    static std::uint8_t notes[4096];
    if (!ReadOwnMemory(mod.base, header, sizeof header) ||
        std::memcmp(header,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        header[4] != 2 /* 64-bit */) {
        return;
    }
    auto phoff = Field<std::uint64_t>(header + 32);
    auto phentsize = Field<std::uint16_t>(header + 54);
    auto phnum = Field<std::uint16_t>(header + 56);
    if (phentsize != 56 || phnum == 0 || phnum > 64 || phoff > mod.end - mod.base ||
        !ReadOwnMemory(mod.base + phoff, phdrs, std::size_t{phnum} * 56)) {
        return;
    }
    // Load bias: where the segment at file offset 0 landed against its link address.
    std::uint64_t bias = mod.base;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint8_t* ph = phdrs + i * 56;
        if (Field<std::uint32_t>(ph) == 1 /* PT_LOAD */ && Field<std::uint64_t>(ph + 8) == 0) {
            bias = mod.base - Field<std::uint64_t>(ph + 16);
            break;
        }
    }
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint8_t* ph = phdrs + i * 56;
        if (Field<std::uint32_t>(ph) != 4 /* PT_NOTE */) {
            continue;
        }
        std::uint64_t size = Field<std::uint64_t>(ph + 32);
        size = size < sizeof notes ? size : sizeof notes;
        if (!ReadOwnMemory(bias + Field<std::uint64_t>(ph + 16), notes, size)) {
            continue;
        }
        for (std::uint64_t at = 0; at + 12 <= size;) {
            std::uint64_t nameSize = Field<std::uint32_t>(notes + at);
            std::uint64_t descSize = Field<std::uint32_t>(notes + at + 4);
            std::uint32_t type = Field<std::uint32_t>(notes + at + 8);
            std::uint64_t name = at + 12;
            std::uint64_t desc = name + ((nameSize + 3) & ~std::uint64_t{3});
            std::uint64_t next = desc + ((descSize + 3) & ~std::uint64_t{3});
            if (next > size) {
                break;
            }
            if (type == 3 /* NT_GNU_BUILD_ID */ && nameSize == 4 &&
                std::memcmp(notes + name, "GNU", 4) == 0 && descSize > 0 &&
                descSize <= kMaxBuildId) {
                std::memcpy(mod.buildId, notes + desc, descSize);
                mod.buildIdLength = static_cast<std::uint32_t>(descSize);
                return;
            }
            at = next;
        }
    }
}

// File mappings grouped into modules: a mapping at file offset 0 starts one, later
// mappings of the same file extend it.
void CollectModules() {
    g_moduleCount = 0;
    ForEachMap([](const MapLine& m) {
        if (m.pathLength == 0 || m.path[0] != '/') {
            return;
        }
        if (g_moduleCount > 0) {
            Module& last = g_modules[g_moduleCount - 1];
            if (last.nameLength == m.pathLength &&
                std::memcmp(g_maps + last.nameOffset, m.path, m.pathLength) == 0 &&
                m.start >= last.end) {
                last.end = m.end;
                return;
            }
        }
        if (m.offset != 0 || g_moduleCount == kMaxModules) {
            return;
        }
        Module& mod = g_modules[g_moduleCount++];
        mod.base = m.start;
        mod.end = m.end;
        mod.nameOffset = static_cast<std::uint32_t>(m.path - g_maps);
        mod.nameLength = static_cast<std::uint32_t>(m.pathLength);
        mod.nameUnits = Utf16Units(m.path, m.pathLength);
    });
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        // Device mappings are not images; their memory is not ours to read.
        if (std::memcmp(g_maps + g_modules[i].nameOffset, "/dev/", 5) != 0) {
            ReadBuildId(g_modules[i]);
        } else {
            g_modules[i].buildIdLength = 0;
        }
    }
}

// The readable mapping holding `address`; false when there is none.
bool FindMapping(std::uint64_t address, std::uint64_t* start, std::uint64_t* end) {
    bool found = false;
    ForEachMap([&](const MapLine& m) {
        if (!found && m.readable && address >= m.start && address < m.end) {
            *start = m.start;
            *end = m.end;
            found = true;
        }
    });
    return found;
}

// The lowest readable mapping starting above `address`, no further than `reach` above it.
bool FindMappingAbove(std::uint64_t address, std::uint64_t reach, std::uint64_t* start,
                      std::uint64_t* end) {
    bool found = false;
    ForEachMap([&](const MapLine& m) {
        if (m.readable && m.start > address && m.start - address <= reach &&
            (!found || m.start < *start)) {
            *start = m.start;
            *end = m.end;
            found = true;
        }
    });
    return found;
}

// Writes a MINIDUMP_STRING (byte length, UTF-16LE units, terminator) from UTF-8. Emits
// exactly the units Utf16Units counted: one per lead byte, two for a 4-byte lead, none for
// a stray continuation byte; malformed sequences become U+FFFD.
void PutString(Out& out, const char* s, std::size_t n, std::uint32_t units) {
    out.U32(units * 2);
    auto continuation = [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < n;) {
        auto c = static_cast<unsigned char>(s[i]);
        if (continuation(s[i])) {
            ++i;
            continue;
        }
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::uint32_t cp = len == 1 ? c : c & (0x3Fu >> (len - 1));
        std::size_t step = 1;
        while (step < len && i + step < n && continuation(s[i + step])) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + step]) & 0x3F);
            ++step;
        }
        bool bad = step < len;
        if (len == 4) {
            if (bad || cp < 0x10000 || cp > 0x10FFFF) {
                out.U16(0xFFFD);
                out.U16(0xFFFD);
            } else {
                cp -= 0x10000;
                out.U16(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
                out.U16(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
            }
        } else {
            out.U16(static_cast<std::uint16_t>(bad ? 0xFFFD : cp));
        }
        i += step;
    }
    out.U16(0);
}

std::uint32_t StringSize(std::uint32_t units) {
    return 4 + units * 2 + 2;
}

void Put64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void Put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void Put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Fills `c` (x86-64 CONTEXT layout) from a ucontext; returns its size (0 elsewhere) and
// the stack and instruction pointers.
std::uint32_t BuildContext(const void* uc, std::uint8_t* c, std::uint64_t* sp, std::uint64_t* ip) {
    std::memset(c, 0, kAmd64ContextSize);
    *sp = 0;
    *ip = 0;
#if defined(__x86_64__)
    const auto* u = static_cast<const ucontext_t*>(uc);
    const greg_t* g = u->uc_mcontext.gregs;
    Put32(c + 48, 0x0010000F);  // AMD64: control, integer, segments, floating point
    auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    Put16(c + 56, static_cast<std::uint16_t>(csgsfs));        // cs
    Put16(c + 62, static_cast<std::uint16_t>(csgsfs >> 32));  // fs
    Put16(c + 64, static_cast<std::uint16_t>(csgsfs >> 16));  // gs
    Put16(c + 66, static_cast<std::uint16_t>(csgsfs >> 48));  // ss
    Put32(c + 68, static_cast<std::uint32_t>(g[REG_EFL]));
    const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i) {
        Put64(c + 120 + 8 * i, static_cast<std::uint64_t>(g[order[i]]));
    }
    Put64(c + 248, static_cast<std::uint64_t>(g[REG_RIP]));
    if (u->uc_mcontext.fpregs != nullptr) {
        Put32(c + 52, u->uc_mcontext.fpregs->mxcsr);
        std::memcpy(c + 256, u->uc_mcontext.fpregs, 512);  // fxsave image
    }
    *sp = static_cast<std::uint64_t>(g[REG_RSP]);
    *ip = static_cast<std::uint64_t>(g[REG_RIP]);
    return kAmd64ContextSize;
#else
    (void)uc;
    return 0;
#endif
}

std::uint32_t ParseUnsigned(const char*& p) {
    std::uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<std::uint32_t>(*p - '0');
        ++p;
    }
    return v;
}

std::size_t Append(char* dst, std::size_t at, std::size_t cap, const char* s) {
    while (*s != '\0' && at + 1 < cap) {
        dst[at++] = *s++;
    }
    dst[at] = '\0';
    return at;
}

std::uint8_t ProcessorCount() {
    cpu_set_t set;
    std::memset(&set, 0, sizeof set);
    long rc = syscall(SYS_sched_getaffinity, 0, sizeof set, &set);
    if (rc <= 0) {
        return 1;
    }
    int count = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&set);
    for (long i = 0; i < rc; ++i) {
        count += __builtin_popcount(bytes[i]);
    }
    return static_cast<std::uint8_t>(count > 255 ? 255 : count);
}

void PutSystemInfo(Out& out, std::uint32_t csdRva) {
    std::uint16_t arch = kArchUnknown;
    std::uint16_t level = 0;
    std::uint16_t revision = 0;
    std::uint32_t cpu[6] = {};  // vendor (3), version, features, extended features
#if defined(__x86_64__)
    arch = kArchAmd64;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        cpu[0] = b;
        cpu[1] = d;
        cpu[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        cpu[3] = a;
        cpu[4] = d;
        std::uint32_t family = (a >> 8) & 0xF;
        std::uint32_t model = (a >> 4) & 0xF;
        if (family == 0xF) {
            family += (a >> 20) & 0xFF;
        }
        if (family >= 6) {
            model += ((a >> 16) & 0xF) << 4;
        }
        level = static_cast<std::uint16_t>(family);
        revision = static_cast<std::uint16_t>((model << 8) | (a & 0xF));
    }
#elif defined(__aarch64__)
    arch = kArchArm64;
#endif
    const char* r = g_uname.release;
    std::uint32_t major = ParseUnsigned(r);
    std::uint32_t minor = *r == '.' ? (++r, ParseUnsigned(r)) : 0;
    std::uint32_t build = *r == '.' ? (++r, ParseUnsigned(r)) : 0;
    out.U16(arch);
    out.U16(level);
    out.U16(revision);
    out.U8(ProcessorCount());
    out.U8(0);  // product type
    out.U32(major);
    out.U32(minor);
    out.U32(build);
    out.U32(kPlatformLinux);
    out.U32(csdRva);
    out.U16(0);  // suite mask
    out.U16(0);
    for (std::uint32_t v : cpu) {
        out.U32(v);
    }
}

// The stack of a thread: from just below its stack pointer (the red zone is live) to the
// end of the mapping holding it, at most kMaxStackBytes. A thread that overflowed its
// stack has its pointer in the guard below the stack, in no readable mapping: then the
// stack is the readable mapping just above the pointer, recorded whole (up to
// kMaxOverflowStackBytes), since the callers a debugger needs sit at its far end.
void FindStack(ThreadRecord& t, std::uint64_t sp) {
    t.stackStart = 0;
    t.stackSize = 0;
    std::uint64_t mapStart = 0;
    std::uint64_t mapEnd = 0;
    if (sp != 0 && FindMapping(sp, &mapStart, &mapEnd)) {
        t.stackStart = sp - kRedZone < mapStart || sp < kRedZone ? mapStart : sp - kRedZone;
        std::uint64_t stackEnd = mapEnd;
        if (stackEnd - t.stackStart > kMaxStackBytes) {
            stackEnd = t.stackStart + kMaxStackBytes;
        }
        t.stackSize = stackEnd - t.stackStart;
    } else if (sp != 0 && FindMappingAbove(sp, kGuardReach, &mapStart, &mapEnd)) {
        t.stackStart = mapStart;
        t.stackSize = std::min(mapEnd - mapStart, kMaxOverflowStackBytes);
    }
}

void AddThread(std::uint32_t id, const void* context) {
    ThreadRecord& t = g_threads[g_threadCount];
    std::uint64_t sp = 0;
    t.id = id;
    t.contextSize = BuildContext(context, g_contexts[g_threadCount], &sp, &t.instructionPointer);
    FindStack(t, sp);
    ++g_threadCount;
}

// The threads written: the crashing one (threadId, context) first, then the others the
// handler stopped, at most kMaxDumpThreads in all.
void CollectThreads(std::uint32_t threadId, const void* context, const CrashInput& input) {
    g_threadCount = 0;
    AddThread(threadId, context);
    for (std::size_t i = 0; i < input.otherCount && g_threadCount < kMaxDumpThreads; ++i) {
        const OtherThread& other = input.others[i];
        if (other.context != nullptr && static_cast<std::uint32_t>(other.threadId) != threadId) {
            AddThread(static_cast<std::uint32_t>(other.threadId), other.context);
        }
    }
}

// The system's version text ("sysname release version machine") into g_csd; g_uname
// keeps the fields for the system information stream.
void ReadSystemText() {
    std::memset(&g_uname, 0, sizeof g_uname);
    uname(&g_uname);
    g_csd[0] = '\0';
    std::size_t length = 0;
    length = Append(g_csd, length, sizeof g_csd, g_uname.sysname);
    length = Append(g_csd, length, sizeof g_csd, " ");
    length = Append(g_csd, length, sizeof g_csd, g_uname.release);
    length = Append(g_csd, length, sizeof g_csd, " ");
    length = Append(g_csd, length, sizeof g_csd, g_uname.version);
    length = Append(g_csd, length, sizeof g_csd, " ");
    length = Append(g_csd, length, sizeof g_csd, g_uname.machine);
    g_csdLength = length;
    g_csdUnits = Utf16Units(g_csd, length);
}

// Where each piece of the file goes: header, directory, then each piece on an 8-byte
// boundary. Static, like every buffer here: the handler's stack may be small.
struct Layout {
    std::uint64_t end;
    std::uint64_t sysRva;
    std::uint64_t csdRva;
    std::uint64_t excRva;
    std::uint64_t threadListSize;
    std::uint64_t threadRva;
    std::uint64_t contextRvas[kMaxDumpThreads];
    std::uint64_t moduleListSize;
    std::uint64_t moduleRva;
    std::uint64_t firstNameRva;
    std::uint64_t firstCodeViewRva;
    std::size_t stackCount;
    std::uint64_t memoryListSize;
    std::uint64_t memoryRva;
    std::uint64_t miscRva;
    std::uint64_t mapsRva;
    std::uint64_t stackRvas[kMaxDumpThreads];

    // The next piece of size bytes, placed on an 8-byte boundary after the last one.
    std::uint64_t Place(std::uint64_t size) {
        std::uint64_t rva = Align8(end);
        end = rva + size;
        return rva;
    }
};
Layout g_layout;

std::uint32_t Rva32(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}

// Plans g_layout for the collected threads and modules; false if the file would pass the
// 32-bit offsets (cannot happen with the capped pieces).
bool PlanLayout() {
    Layout& l = g_layout;
    l.end = 32 + kStreamCount * 12;
    l.sysRva = l.Place(kSystemInfoSize);
    l.csdRva = l.Place(StringSize(g_csdUnits));
    l.excRva = l.Place(kExceptionStreamSize);
    l.threadListSize = 4 + kThreadSize * g_threadCount;
    l.threadRva = l.Place(l.threadListSize);
    l.stackCount = 0;
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        l.contextRvas[i] = l.Place(g_threads[i].contextSize);
        l.stackCount += g_threads[i].stackSize > 0 ? 1 : 0;
    }
    l.moduleListSize = 4 + kModuleSize * g_moduleCount;
    l.moduleRva = l.Place(l.moduleListSize);
    l.firstNameRva = Align8(l.end);
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        l.Place(StringSize(g_modules[i].nameUnits));
    }
    l.firstCodeViewRva = Align8(l.end);
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        if (g_modules[i].buildIdLength > 0) {
            l.Place(4 + g_modules[i].buildIdLength);
        }
    }
    l.memoryListSize = 4 + kMemoryDescriptorSize * l.stackCount;
    l.memoryRva = l.Place(l.memoryListSize);
    l.miscRva = l.Place(kMiscInfoSize);
    l.mapsRva = l.Place(g_mapsLength);
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        l.stackRvas[i] = l.Place(g_threads[i].stackSize);
    }
    return l.end <= 0xFFFFFFFFu;
}

void PutHeaderAndDirectory(Out& out) {
    const Layout& l = g_layout;
    out.U32(kMinidumpSignature);
    out.U32(kMinidumpVersion);
    out.U32(kStreamCount);
    out.U32(32);
    out.U32(0);  // checksum
    out.U32(static_cast<std::uint32_t>(time(nullptr)));
    out.U64(0);  // flags: the normal dump
    const std::uint32_t dir[kStreamCount][3] = {
        {kSystemInfoStream, kSystemInfoSize, Rva32(l.sysRva)},
        {kExceptionStream, kExceptionStreamSize, Rva32(l.excRva)},
        {kThreadListStream, static_cast<std::uint32_t>(l.threadListSize), Rva32(l.threadRva)},
        {kModuleListStream, static_cast<std::uint32_t>(l.moduleListSize), Rva32(l.moduleRva)},
        {kMemoryListStream, static_cast<std::uint32_t>(l.memoryListSize), Rva32(l.memoryRva)},
        {kMiscInfoStream, kMiscInfoSize, Rva32(l.miscRva)},
        {kLinuxMapsStream, static_cast<std::uint32_t>(g_mapsLength), Rva32(l.mapsRva)},
    };
    for (const auto& d : dir) {
        out.U32(d[0]);
        out.U32(d[1]);
        out.U32(d[2]);
    }
}

// The signal, si_code, and the fault address (the instruction for signals that carry
// none), with the crashing thread's context.
void PutException(Out& out, std::uint32_t threadId, const CrashInput& input) {
    out.PadTo(g_layout.excRva);
    out.U32(threadId);
    out.U32(0);
    out.U32(static_cast<std::uint32_t>(input.signal));
    std::uint32_t code =
        input.info != nullptr ? static_cast<std::uint32_t>(input.info->si_code) : 0;
    out.U32(code);
    out.U64(0);  // no nested record
    bool faultAddress = input.info != nullptr && input.info->si_code > 0 &&
                        (input.signal == SIGSEGV || input.signal == SIGBUS ||
                         input.signal == SIGILL || input.signal == SIGFPE);
    out.U64(faultAddress ? reinterpret_cast<std::uint64_t>(input.info->si_addr)
                         : g_threads[0].instructionPointer);
    out.U32(0);  // parameters
    out.U32(0);
    out.Zeros(15 * 8);
    out.U32(g_threads[0].contextSize);
    out.U32(Rva32(g_layout.contextRvas[0]));
}

// The thread list (the crashing thread first), then each thread's context.
void PutThreads(Out& out) {
    const Layout& l = g_layout;
    out.PadTo(l.threadRva);
    out.U32(static_cast<std::uint32_t>(g_threadCount));
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        const ThreadRecord& t = g_threads[i];
        out.U32(t.id);
        out.U32(0);  // suspend count
        out.U32(0);  // priority class
        out.U32(0);  // priority
        out.U64(0);  // thread environment block
        out.U64(t.stackStart);
        out.U32(static_cast<std::uint32_t>(t.stackSize));
        out.U32(t.stackSize > 0 ? Rva32(l.stackRvas[i]) : 0);
        out.U32(t.contextSize);
        out.U32(Rva32(l.contextRvas[i]));
    }
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        out.PadTo(l.contextRvas[i]);
        out.Put(g_contexts[i], g_threads[i].contextSize);
    }
}

void PutModuleList(Out& out) {
    out.PadTo(g_layout.moduleRva);
    out.U32(static_cast<std::uint32_t>(g_moduleCount));
    std::uint64_t nameRva = g_layout.firstNameRva;
    std::uint64_t codeViewRva = g_layout.firstCodeViewRva;
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        const Module& m = g_modules[i];
        std::uint64_t size = m.end - m.base;
        out.U64(m.base);
        out.U32(static_cast<std::uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
        out.U32(0);  // checksum
        out.U32(0);  // time stamp
        out.U32(Rva32(nameRva));
        out.Zeros(13 * 4);  // version info
        // The identity a debugger checks the module file against: its build-id.
        std::uint32_t codeViewSize = m.buildIdLength > 0 ? 4 + m.buildIdLength : 0;
        out.U32(codeViewSize);
        out.U32(codeViewSize > 0 ? Rva32(codeViewRva) : 0);
        out.Zeros(8 + 8 + 8);  // misc record, reserved
        nameRva = Align8(nameRva + StringSize(m.nameUnits));
        codeViewRva = codeViewSize > 0 ? Align8(codeViewRva + codeViewSize) : codeViewRva;
    }
}

// The modules' names, then their build-id records, where the module list points.
void PutModuleNamesAndIds(Out& out) {
    std::uint64_t nameRva = g_layout.firstNameRva;
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        const Module& m = g_modules[i];
        out.PadTo(nameRva);
        PutString(out, g_maps + m.nameOffset, m.nameLength, m.nameUnits);
        nameRva = Align8(nameRva + StringSize(m.nameUnits));
    }
    std::uint64_t codeViewRva = g_layout.firstCodeViewRva;
    for (std::size_t i = 0; i < g_moduleCount; ++i) {
        const Module& m = g_modules[i];
        if (m.buildIdLength > 0) {
            out.PadTo(codeViewRva);
            out.U32(kElfBuildIdSignature);
            out.Put(m.buildId, m.buildIdLength);
            codeViewRva = Align8(codeViewRva + 4 + m.buildIdLength);
        }
    }
}

// The memory list (the stacks), the process id, the maps text, then the stacks' bytes.
void PutMemoryAndMaps(Out& out) {
    const Layout& l = g_layout;
    out.PadTo(l.memoryRva);
    out.U32(static_cast<std::uint32_t>(l.stackCount));
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (g_threads[i].stackSize > 0) {
            out.U64(g_threads[i].stackStart);
            out.U32(static_cast<std::uint32_t>(g_threads[i].stackSize));
            out.U32(Rva32(l.stackRvas[i]));
        }
    }
    out.PadTo(l.miscRva);
    out.U32(kMiscInfoSize);
    out.U32(1);  // process id present
    out.U32(static_cast<std::uint32_t>(getpid()));
    out.Zeros(12);
    out.PadTo(l.mapsRva);
    out.Put(g_maps, g_mapsLength);
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        out.PadTo(l.stackRvas[i]);
        out.Memory(g_threads[i].stackStart, g_threads[i].stackSize);
    }
}

}  // namespace

bool WriteMinidump(int fd, const CrashInput& input) {
    if (fd < 0) {
        return false;
    }
    const void* context = input.context;
    if (context == nullptr) {
        // Called outside a signal handler: the calling thread as it is now.
        getcontext(&g_ownContext);
        context = &g_ownContext;
    }
    std::uint32_t threadId = input.threadId != 0 ? static_cast<std::uint32_t>(input.threadId)
                                                 : static_cast<std::uint32_t>(syscall(SYS_gettid));
    ReadMaps();
    CollectModules();
    CollectThreads(threadId, context, input);
    ReadSystemText();
    if (!PlanLayout()) {
        return false;
    }
    Out out(fd);
    PutHeaderAndDirectory(out);
    out.PadTo(g_layout.sysRva);
    PutSystemInfo(out, Rva32(g_layout.csdRva));
    out.PadTo(g_layout.csdRva);
    PutString(out, g_csd, g_csdLength, g_csdUnits);
    PutException(out, threadId, input);
    PutThreads(out);
    PutModuleList(out);
    PutModuleNamesAndIds(out);
    PutMemoryAndMaps(out);
    return out.Flush();
}

}  // namespace prov::crash
