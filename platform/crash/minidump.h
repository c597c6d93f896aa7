#pragma once
// Minidump files (signature "MDMP"): an async-signal-safe writer for the crashing process
// and a bounds-checked reader used to check dumps.
//
// Layout written: header, stream directory, then the streams: system information,
// exception (signal number as the code, si_code as the flags, fault address), thread list
// (the crashing thread first, then the other threads it was given, each with its context
// and up to 512 KiB of its stack from the stack pointer up), module list (file mappings of
// /proc/self/maps, each with its size and, for ELF images, a CodeView record holding the
// GNU build-id: signature "BpEL" then the build-id bytes), memory list (the stacks), misc
// information (process id) and the raw /proc/self/maps text (stream type 0x47670009, as Linux
// minidump tools read it). Contexts are in the x86-64 CONTEXT layout; on other machines they are
// left empty.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prov::crash {

inline constexpr std::uint32_t kMinidumpSignature = 0x504D444Du;  // "MDMP"
inline constexpr std::uint32_t kMinidumpVersion = 0xA793u;
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kModuleListStream = 4;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kSystemInfoStream = 7;
inline constexpr std::uint32_t kMiscInfoStream = 15;
inline constexpr std::uint32_t kLinuxMapsStream = 0x47670009u;
inline constexpr std::size_t kAmd64ContextSize = 1232;
inline constexpr std::uint32_t kElfBuildIdCodeView = 0x4270454Cu;  // "BpEL"

// Another thread of the process, stopped while the dump is written.
struct OtherThread {
    int threadId = 0;
    const void* context = nullptr;  // ucontext_t*, valid while the thread stays stopped
};

// What the writer is told about the crash; members may be null / 0.
struct CrashInput {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr;        // ucontext_t* of the crashing thread
    int threadId = 0;                     // crashing thread (kernel thread id)
    const OtherThread* others = nullptr;  // written after the crashing thread
    std::size_t otherCount = 0;
};

// Writes a minidump to `fd` from its current position. Async-signal-safe: no allocation,
// no locks, only system calls on static buffers; one dump at a time (the caller
// serialises). Memory that cannot be read is written as zeros. At most kMaxDumpThreads
// threads are written. False when a write failed.
inline constexpr std::size_t kMaxDumpThreads = 256;
bool WriteMinidump(int fd, const CrashInput& input);

// A parsed dump: what checks need. Every stream lies within the file.
struct MinidumpModule {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::string name;
    std::string buildId;  // lower-case hex from a "BpEL" CodeView record; empty when none
};
struct MinidumpThread {
    std::uint32_t id = 0;
    std::uint64_t stackStart = 0;
    std::uint32_t stackSize = 0;
    std::uint32_t contextSize = 0;
    std::uint64_t instructionPointer = 0;  // from an x86-64 context, else 0
    std::uint64_t stackPointer = 0;
};
struct Minidump {
    std::uint32_t version = 0;
    std::uint32_t timeStamp = 0;
    std::vector<std::uint32_t> streamTypes;  // in directory order
    std::uint16_t processorArchitecture = 0;
    bool hasException = false;
    std::uint32_t exceptionThreadId = 0;
    std::uint32_t exceptionCode = 0;
    std::uint32_t exceptionFlags = 0;
    std::uint64_t exceptionAddress = 0;
    std::vector<MinidumpThread> threads;
    std::vector<MinidumpModule> modules;
    std::string linuxMaps;
};

// Parses `bytes`; an error text in `error` and nullopt when the file is not a well-formed
// minidump (wrong signature, directory or a stream out of bounds, bad counts).
std::optional<Minidump> ParseMinidump(std::string_view bytes, std::string* error = nullptr);

}  // namespace prov::crash
