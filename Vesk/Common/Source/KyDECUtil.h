// Byte-order helpers of the hash classes: reversing the bytes of 32-bit words, one at a
// time or over a buffer.
#pragma once

#include "RtlTypes.h"

// The value with its four bytes in reverse order.
inline Cardinal SwapInteger(Cardinal value) noexcept { return __builtin_bswap32(value); }

// SwapInteger over count consecutive 32-bit words; source and dest may be the same buffer
// and need no particular alignment. Nothing for count <= 0.
void SwapIntegerBuffer(const void* source, void* dest, Integer count) noexcept;
