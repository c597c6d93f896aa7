#pragma once
// SHA-256 (FIPS 180-4) of our own, for builds that link no crypto library (Windows) and for
// small one-shot digests. Two block engines give identical digests: a portable one and one
// on the x86-64 SHA extensions, chosen at run time when the processor has them. Large
// streams go through keydb/sha256_stream.h, which uses libcrypto where it is linked.

#include <array>
#include <cstddef>
#include <cstdint>

namespace prov {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;
using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;

enum class Sha256Engine {
    Auto,           // the fastest engine this processor runs
    Portable,       // plain C++, every processor
    ShaExtensions,  // x86-64 SHA-NI (with SSSE3 and SSE4.1)
};

// True when `engine` can run here (Auto and Portable always can).
bool Sha256EngineAvailable(Sha256Engine engine);

// Incremental SHA-256. Feed any number of pieces of any size with Update, then Final;
// the digest does not depend on how the message was cut into pieces.
class Sha256 final {
public:
    // An engine this processor cannot run falls back to Portable (see Engine()).
    explicit Sha256(Sha256Engine engine = Sha256Engine::Auto);

    void Update(const void* data, size_t length);
    // Writes the digest of everything fed since construction or the last Reset, then
    // resets for a new message.
    void Final(uint8_t* digest);
    Sha256Digest Final();
    void Reset();

    // The engine in use: Portable or ShaExtensions, never Auto.
    Sha256Engine Engine() const { return m_engine; }

    // One-shot digest.
    static Sha256Digest Digest(const void* data, size_t length,
                               Sha256Engine engine = Sha256Engine::Auto);

    using CompressFn = void (*)(uint32_t* state, const uint8_t* blocks, size_t blockCount);

private:
    Sha256Engine m_engine;
    CompressFn m_compress;
    uint32_t m_state[8];
    uint64_t m_total = 0;  // bytes fed so far
    uint8_t m_buffer[kSha256BlockSize];
    size_t m_buffered = 0;
};

}  // namespace prov

// The key database's data digest. The length is unsigned 64-bit given as its low and high
// 32-bit halves. Returns false, and writes nothing, when the length is 0 or a pointer is
// null; otherwise writes the 32-byte SHA-256 digest and returns true. The data is fed in
// consecutive pieces of 0x40000 bytes (the last one shorter).
bool DoHash256(uint8_t* digest, const uint8_t* data, uint32_t lengthLow, uint32_t lengthHigh);
