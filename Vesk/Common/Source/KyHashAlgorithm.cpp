// The abstract base of the hash classes.
#include "KyHashAlgorithm.h"

#include "RtlExcept.h"

#include <cstring>
#include <limits>

void SecureZeroMemory(void* p, size_t n) noexcept {
  // Writes through volatile must be carried out, even when the memory is not read again.
  auto* v = static_cast<volatile Byte*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

THashAlgorithm::~THashAlgorithm() { SecureZeroMemory(FHashBlock.data(), FHashBlock.size()); }

void THashAlgorithm::Update(std::span<const Byte> data) {
  // The largest multiple of 64 that fits an Integer, 2147483584, so a split never leaves a partial
  // block behind by itself.
  constexpr size_t chunk = static_cast<size_t>(std::numeric_limits<Integer>::max()) & ~size_t{63};
  while (!data.empty()) {
    size_t n = data.size() < chunk ? data.size() : chunk;
    HashCore(data.data(), 0, static_cast<Integer>(n));
    data = data.subspan(n);
  }
}

TBytes THashAlgorithm::ComputeHash(std::span<const Byte> buffer) {
  // Bytes fed earlier without an Initialize become part of this digest.
  Update(buffer);
  std::span<const Byte> digest = HashFinal();
  Initialize();
  return TBytes(digest.begin(), digest.end());
}

void THashAlgorithm::ComputeHash(std::span<const Byte> buffer, std::span<Byte> digest) {
  if (digest.size() < static_cast<size_t>(HashSize()))
    throw EArgumentException(std::string_view("Digest buffer too small"));
  Update(buffer);
  std::span<const Byte> d = HashFinal();
  // The size was checked before feeding, so a short digest buffer raises without disturbing the
  // message state.
  std::memcpy(digest.data(), d.data(), d.size());
  Initialize();
}
