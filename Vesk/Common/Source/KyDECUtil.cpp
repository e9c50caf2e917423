// Byte-order helpers of the hash classes.
#include "KyDECUtil.h"

#include <cstring>

// Goes through a local word with memcpy, so any alignment works; each word is read whole before it
// is written, which permits swapping in place.
void SwapIntegerBuffer(const void* source, void* dest, Integer count) noexcept {
  const auto* src = static_cast<const Byte*>(source);
  auto* dst = static_cast<Byte*>(dest);
  for (Integer i = 0; i < count; ++i) {
    Cardinal w;
    std::memcpy(&w, src + 4 * static_cast<size_t>(i), 4);
    w = SwapInteger(w);
    std::memcpy(dst + 4 * static_cast<size_t>(i), &w, 4);
  }
}
