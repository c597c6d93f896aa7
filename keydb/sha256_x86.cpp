// SHA-256 block engine on the x86-64 SHA extensions. Compiled for those instructions
// function by function, so the rest of the program runs on any x86-64; prov::Sha256 only
// calls it after CpuHasShaExtensions().
#include "keydb/sha256_engines.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace prov::detail {

bool CpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

namespace {

// Round constants of FIPS 180-4, four per quad-round, low word first.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define PROV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds: the round instruction does two, taking its message words from the low half.
PROV_SHA_TARGET inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i msg, int quad) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * quad));
    __m128i wk = _mm_add_epi32(msg, k);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    wk = _mm_shuffle_epi32(wk, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four schedule words from the last sixteen (w0 oldest).
PROV_SHA_TARGET inline __m128i NextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    __m128i x = _mm_sha256msg1_epu32(w0, w1);
    x = _mm_add_epi32(x, _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(x, w3);
}

}  // namespace

PROV_SHA_TARGET void Sha256CompressShaNi(uint32_t* state, const uint8_t* blocks,
                                         size_t blockCount) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The round instruction keeps the state as ABEF / CDGH.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);          // EFGH
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);  // ABEF
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);       // CDGH

    for (; blockCount > 0; --blockCount, blocks += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        const auto* p = reinterpret_cast<const __m128i*>(blocks);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(p), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), byteSwap);

        QuadRound(abef, cdgh, w0, 0);
        QuadRound(abef, cdgh, w1, 1);
        QuadRound(abef, cdgh, w2, 2);
        QuadRound(abef, cdgh, w3, 3);
#pragma GCC unroll 12
        for (int quad = 4; quad < 16; ++quad) {
            const __m128i next = NextWords(w0, w1, w2, w3);
            w0 = w1;
            w1 = w2;
            w2 = w3;
            w3 = next;
            QuadRound(abef, cdgh, next, quad);
        }

        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);      // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // DCBA
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

}  // namespace prov::detail

#endif  // __x86_64__
