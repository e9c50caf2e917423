// The channel of the fuzz targets: serves the fuzz input to reads, chunk bytes at a time,
// then looks like a peer that closed. Writes are swallowed.
#pragma once

#include "KyVio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class TFuzzVio final : public TKyVio {
public:
  TFuzzVio(const std::uint8_t* data, std::size_t size, Integer chunk) : FData(data), FSize(size), FChunk(chunk) {}
  void Connect() override {}
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override {
    ClearError();
    const std::size_t n = std::min({FSize - FPos, static_cast<std::size_t>(count), static_cast<std::size_t>(FChunk)});
    if (n == 0) return 0;
    std::memcpy(static_cast<std::uint8_t*>(buffer) + offset, FData + FPos, n);
    FPos += n;
    return static_cast<Integer>(n);
  }
  Integer WriteNoWait(const void*, Integer, Integer count) override { return count; }

private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
  Integer FChunk;
};
