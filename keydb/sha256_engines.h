#pragma once
// Block engines behind prov::Sha256 (private to the keydb library). Each processes
// `blockCount` consecutive 64-byte blocks into the eight-word state.

#include <cstddef>
#include <cstdint>

namespace prov::detail {

void Sha256CompressPortable(uint32_t* state, const uint8_t* blocks, size_t blockCount);

// Defined only on x86-64; callers check CpuHasShaExtensions() first.
bool CpuHasShaExtensions();
void Sha256CompressShaNi(uint32_t* state, const uint8_t* blocks, size_t blockCount);

}  // namespace prov::detail
