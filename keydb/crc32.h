#pragma once
// The key database's header CRC: a 32-bit CRC with generator polynomial 0x04C10DB7 (bit 12
// clear, unlike the common 0x04C11DB7), processed most significant bit first, without
// reflection, initial value 0 and no final XOR. Check values: "123456789" -> 0x889A9615,
// "abc" -> 0x3A06543E.

#include <cstdint>

// CRC of `length` bytes at `data`; 0 for length 0 (data may then be null).
uint32_t CalcCrc32(const uint8_t* data, uint32_t length);
