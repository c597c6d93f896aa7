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

#define PROV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds: the round instruction does two, taking its message words from the low half.
PROV_SHA_TARGET inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i msg, int quad) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * quad));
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
