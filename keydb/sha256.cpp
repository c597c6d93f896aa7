/*
 * Implements SHA-256 with an engine chosen per object. Update buffers partial input so the
 * compress function only ever sees whole 64-byte blocks. Final pads the message, writes the state
 * big-endian and resets the object. DoHash256 wraps a Sha256 for the key database's split 64-bit
 * length.
 */
#include "keydb/sha256.h"

#include <algorithm>
#include <cstring>

#include "keydb/sha256_engines.h"

namespace prov {
namespace detail {
namespace {

inline uint32_t Rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Runs the 64 rounds once per block. The first 16 schedule words are the block's big-endian words,
// and the other 48 mix earlier words. The working variables are added back into the state after
// each block, which chains one block to the next.
void Sha256CompressPortable(uint32_t* state, const uint8_t* blocks, size_t blockCount) {
    uint32_t w[64];
    for (; blockCount > 0; --blockCount, blocks += kSha256BlockSize) {
        for (int t = 0; t < 16; ++t) {
            w[t] = LoadBe32(blocks + 4 * t);
        }
        for (int t = 16; t < 64; ++t) {
            uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kSha256Round[t] + w[t];
            uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace detail

namespace {

// FIPS 180-4, 5.3.3.
constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

bool ShaExtensionsAvailable() {
#if defined(__x86_64__)
    // The processor is queried on the first call only, and the static keeps the answer for every
    // later Sha256.
    static const bool available = detail::CpuHasShaExtensions();
    return available;
#else
    return false;
#endif
}

Sha256::CompressFn CompressFor(Sha256Engine engine) {
#if defined(__x86_64__)
    // Off x86-64 only the portable function exists, so every engine maps to it.
    if (engine == Sha256Engine::ShaExtensions) {
        return detail::Sha256CompressShaNi;
    }
#endif
    (void)engine;
    return detail::Sha256CompressPortable;
}

}  // namespace

bool Sha256EngineAvailable(Sha256Engine engine) {
    return engine != Sha256Engine::ShaExtensions || ShaExtensionsAvailable();
}

Sha256::Sha256(Sha256Engine engine) {
    // Both Auto and an engine the processor lacks resolve to a concrete engine here, which is why
    // Engine() never reports Auto.
    if (engine == Sha256Engine::Auto) {
        engine = ShaExtensionsAvailable() ? Sha256Engine::ShaExtensions : Sha256Engine::Portable;
    } else if (!Sha256EngineAvailable(engine)) {
        engine = Sha256Engine::Portable;
    }
    m_engine = engine;
    m_compress = CompressFor(engine);
    Reset();
}

void Sha256::Reset() {
    std::memcpy(m_state, kInitialState, sizeof m_state);
    m_total = 0;
    m_buffered = 0;
}

void Sha256::Update(const void* data, size_t length) {
    const auto* in = static_cast<const uint8_t*>(data);
    if (length == 0) {
        return;
    }
    m_total += length;
    // Example: with 60 bytes buffered and 10 fed, 4 bytes complete the buffer, which is then
    // compressed. The remaining 6 bytes are buffered.
    if (m_buffered > 0) {
        size_t take = std::min(length, kSha256BlockSize - m_buffered);
        std::memcpy(m_buffer + m_buffered, in, take);
        m_buffered += take;
        in += take;
        length -= take;
        if (m_buffered < kSha256BlockSize) {
            return;
        }
        m_compress(m_state, m_buffer, 1);
        m_buffered = 0;
    }
    // Whole blocks are compressed straight from the caller's memory; only a tail under 64 bytes is
    // copied.
    size_t blocks = length / kSha256BlockSize;
    if (blocks > 0) {
        m_compress(m_state, in, blocks);
        in += blocks * kSha256BlockSize;
        length -= blocks * kSha256BlockSize;
    }
    if (length > 0) {
        std::memcpy(m_buffer, in, length);
        m_buffered = length;
    }
}

void Sha256::Final(uint8_t* digest) {
    // m_total counts bytes, and the padding's length field is in bits.
    const uint64_t bits = m_total * 8;
    m_buffer[m_buffered++] = 0x80;
    // The 8-byte length must fit after the 0x80 byte. With 61 bytes used (60 buffered plus 0x80),
    // this block is zero-filled and compressed, and the length goes into a fresh block.
    if (m_buffered > kSha256BlockSize - 8) {
        std::memset(m_buffer + m_buffered, 0, kSha256BlockSize - m_buffered);
        m_compress(m_state, m_buffer, 1);
        m_buffered = 0;
    }
    std::memset(m_buffer + m_buffered, 0, kSha256BlockSize - 8 - m_buffered);
    for (int i = 0; i < 8; ++i) {
        m_buffer[kSha256BlockSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    m_compress(m_state, m_buffer, 1);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
    }
    Reset();
}

Sha256Digest Sha256::Final() {
    Sha256Digest digest;
    Final(digest.data());
    return digest;
}

Sha256Digest Sha256::Digest(const void* data, size_t length, Sha256Engine engine) {
    Sha256 sha(engine);
    sha.Update(data, length);
    return sha.Final();
}

}  // namespace prov

bool DoHash256(uint8_t* digest, const uint8_t* data, uint32_t lengthLow, uint32_t lengthHigh) {
    // The halves join into one 64-bit length. For example, high 1 and low 0x10 give 0x100000010
    // bytes, which are fed as 0x4000 pieces of 0x40000 bytes and then one piece of 0x10 bytes.
    const uint64_t length = (uint64_t{lengthHigh} << 32) | lengthLow;
    if (digest == nullptr || data == nullptr || length == 0) {
        return false;
    }
    constexpr uint64_t kPiece = 0x40000;
    prov::Sha256 sha;
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(kPiece, length - done);
        sha.Update(data + done, static_cast<size_t>(piece));
        done += piece;
    }
    sha.Final(digest);
    return true;
}
