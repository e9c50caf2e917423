// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104).
#include "KyHash.h"

#include "KyDECUtil.h"
#include "RtlExcept.h"

#include <bit>
#include <cstring>

namespace {

// Building the word from single bytes works at any alignment and on either native byte order.
inline Cardinal LoadBE32(const Byte* p) noexcept {
  return (Cardinal{p[0]} << 24) | (Cardinal{p[1]} << 16) | (Cardinal{p[2]} << 8) | Cardinal{p[3]};
}

inline void StoreBE32(Byte* p, Cardinal v) noexcept {
  p[0] = static_cast<Byte>(v >> 24);
  p[1] = static_cast<Byte>(v >> 16);
  p[2] = static_cast<Byte>(v >> 8);
  p[3] = static_cast<Byte>(v);
}

// Transform reads entry t in round t, so the order matters as much as the values.
constexpr Cardinal K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// ---- THash_MD4 ----------------------------------------------------------------------------

THash_MD4::~THash_MD4() {
  // The buffer may hold password bytes of a login.
  SecureZeroMemory(FBuffer.data(), FBuffer.size());
  // sizeof counts bytes here; size() would count the eight words and clear only a quarter.
  SecureZeroMemory(FDigest.data(), sizeof FDigest);
}

void THash_MD4::HashCore(const void* data, Integer offset, Integer count) {
  if (!data || count <= 0) return;
  const Byte* p = static_cast<const Byte*>(data) + offset;
  size_t left = static_cast<size_t>(count);
  // The byte counter also tells how much of FBuffer is in use, so this must be read before FCount
  // grows.
  size_t waiting = static_cast<size_t>(FCount % 64);
  FCount += left;
  if (waiting > 0) {
    size_t room = 64 - waiting;
    // Strictly less: a block that becomes full is compressed at once, so FBuffer never stays full
    // between calls and Done has a free byte for its marker. With 60 bytes waiting and 10
    // arriving, 4 complete the block and 6 start the next.
    if (left < room) {
      std::memcpy(FBuffer.data() + waiting, p, left);
      return;
    }
    std::memcpy(FBuffer.data() + waiting, p, room);
    Transform(FBuffer.data());
    p += room;
    left -= room;
  }
  // Whole blocks straight from the caller's memory.
  while (left >= 64) {
    Transform(p);
    p += 64;
    left -= 64;
  }
  if (left > 0) std::memcpy(FBuffer.data(), p, left);
}

// Done changes FBuffer and the state words, so feeding on without Initialize would not continue
// the message.
std::span<const Byte> THash_MD4::HashFinal() {
  Done();
  FHashBlockSize = GetHashSize();
  std::memcpy(FHashBlock.data(), FDigest.data(), static_cast<size_t>(FHashBlockSize));
  return HashBlock();
}

// ---- THash_SHA ----------------------------------------------------------------------------

void THash_SHA::Done() {
  size_t b = static_cast<size_t>(FCount % 64);
  FBuffer[b] = 0x80;
  // The marker and the eight length bytes must fit behind the data. With b = 55 they fill the
  // block exactly; with b = 56 the length needs a block of its own.
  if (b > 55) {
    std::memset(FBuffer.data() + b + 1, 0, 63 - b);
    Transform(FBuffer.data());
    FBuffer.fill(0);
  } else {
    std::memset(FBuffer.data() + b + 1, 0, 63 - b);
  }
  // The padding goes to Transform directly and not through HashCore, so FCount still counts
  // message bytes only.
  UInt64 bits = FCount * 8;
  StoreBE32(FBuffer.data() + 56, static_cast<Cardinal>(bits >> 32));
  StoreBE32(FBuffer.data() + 60, static_cast<Cardinal>(bits));
  Transform(FBuffer.data());
  // The state words in big-endian byte order: FDigest in memory order is the digest.
  if constexpr (std::endian::native == std::endian::little)
    SwapIntegerBuffer(FDigest.data(), FDigest.data(), static_cast<Integer>(FDigest.size()));
}

// ---- THash_SHA2_256 ----------------------------------------------------------------------

void THash_SHA2_256::Initialize() {
  // FHashBlock is left alone; ComputeHash reads the finished digest from it after this call.
  FBuffer.fill(0);
  FCount = 0;
  FDigest = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
}

void THash_SHA2_256::Transform(const Byte* block) {
  Cardinal w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBE32(block + 4 * t);
  // Each further word depends on earlier ones, as far back as 16, so the loop must run upwards.
  // Sums wrap modulo 2^32, as the algorithm requires.
  for (int t = 16; t < 64; ++t) {
    Cardinal s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    Cardinal s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  Cardinal a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  Cardinal e = FDigest[4], f = FDigest[5], g = FDigest[6], h = FDigest[7];
  for (int t = 0; t < 64; ++t) {
    Cardinal S1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    Cardinal ch = (e & f) ^ (~e & g);
    Cardinal t1 = h + S1 + ch + K256[t] + w[t];
    Cardinal S0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    Cardinal maj = (a & b) ^ (a & c) ^ (b & c);
    Cardinal t2 = S0 + maj;
    // The registers move from h towards a so that each takes its neighbour's old value; t1 and t2
    // were computed before anything moved.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the state from before the block, which chains the blocks together.
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
  FDigest[4] += e;
  FDigest[5] += f;
  FDigest[6] += g;
  FDigest[7] += h;
}

// ---- THMAC_SHA2_256 ----------------------------------------------------------------------

THMAC_SHA2_256::THMAC_SHA2_256(std::span<const Byte> key) {
  constexpr size_t blockSize = 64;
  Byte k[blockSize] = {};
  // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 32-byte digest. The
  // rest of k stays zero in both branches.
  if (key.size() > blockSize) {
    FWork.Update(key);
    std::span<const Byte> d = FWork.HashFinal();
    std::memcpy(k, d.data(), d.size());
    FWork.Initialize();
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  Byte pad[blockSize];
  for (size_t i = 0; i < blockSize; ++i) pad[i] = k[i] ^ 0x36;
  // The pad is one whole block, so it is compressed at once and nothing waits in FBuffer. FCount
  // stands at 64, so the pad is part of the final length.
  FInner.Update(pad);
  for (size_t i = 0; i < blockSize; ++i) pad[i] = k[i] ^ 0x5c;
  FOuter.Update(pad);
  SecureZeroMemory(k, sizeof k);
  SecureZeroMemory(pad, sizeof pad);
  // From here on FInner and FOuter are only copied, never fed.
  FWork = FInner;
}

// The three hash members wipe their own buffers and states in their destructors.
THMAC_SHA2_256::~THMAC_SHA2_256() = default;

// Copying the keyed state saves compressing the pad again.
void THMAC_SHA2_256::Reset() { FWork = FInner; }

void THMAC_SHA2_256::Update(std::span<const Byte> data) { FWork.Update(data); }

void THMAC_SHA2_256::Final(std::span<Byte> digest) {
  if (digest.size() < static_cast<size_t>(DigestSize))
    throw EArgumentException(std::string_view("Digest buffer too small"));
  std::span<const Byte> inner = FWork.HashFinal();
  // A copy, so that FOuter keeps the keyed state for the next message.
  THash_SHA2_256 outer = FOuter;
  // inner is a view into FWork, so it must be consumed before FWork is overwritten below.
  outer.Update(inner);
  std::span<const Byte> mac = outer.HashFinal();
  std::memcpy(digest.data(), mac.data(), DigestSize);
  FWork = FInner;
}

void THMAC_SHA2_256::Compute(std::span<const Byte> key, std::span<const Byte> data,
                             std::span<Byte> digest) {
  THMAC_SHA2_256 mac(key);
  mac.Update(data);
  mac.Final(digest);
}

std::array<Byte, 32> THMAC_SHA2_256::Compute(std::span<const Byte> key,
                                             std::span<const Byte> data) {
  std::array<Byte, 32> out;
  Compute(key, data, out);
  return out;
}
