// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104).
//
// THash_MD4 is the skeleton shared by the MD4/SHA family: block buffering, the byte counter
// and HashFinal; THash_SHA adds the big-endian finishing of the SHA family; THash_SHA2_256
// is the algorithm itself. The state is fixed-size: hashing allocates nothing except the
// array that ComputeHash(buffer) returns.
#pragma once

#include "KyHashAlgorithm.h"

#include <array>
#include <span>

class THash_MD4 : public THashAlgorithm {
  RTL_CLASS(THash_MD4, THashAlgorithm)
  ~THash_MD4() override;

  void HashCore(const void* data, Integer offset, Integer count) override;
  std::span<const Byte> HashFinal() override;

protected:
  THash_MD4() = default;
  THash_MD4(const THash_MD4&) = default;
  THash_MD4& operator=(const THash_MD4&) = default;

  // Compresses one 64-byte block into FDigest.
  virtual void Transform(const Byte* block) = 0;
  // Pads the message, adds its length and runs the last Transform; afterwards FDigest in
  // memory order is the digest.
  virtual void Done() = 0;

  // Bytes fed since Initialize. 64 bits wide, so the length field stays exact past 4 GiB.
  UInt64 FCount = 0;
  // The partial block; its last eight bytes receive the message length when finishing.
  std::array<Byte, 64> FBuffer{};
  // The chaining state.
  std::array<Cardinal, 8> FDigest{};
};

class THash_SHA : public THash_MD4 {
  RTL_CLASS(THash_SHA, THash_MD4)

protected:
  THash_SHA() = default;
  THash_SHA(const THash_SHA&) = default;
  THash_SHA& operator=(const THash_SHA&) = default;

  void Done() override;
};

class THash_SHA2_256 final : public THash_SHA {
  RTL_CLASS(THash_SHA2_256, THash_SHA)
  static constexpr Integer DigestSize = 32;

  THash_SHA2_256() { Initialize(); }
  // A copy carries the state of a message part-way through (HMAC keeps keyed states so).
  THash_SHA2_256(const THash_SHA2_256&) = default;
  THash_SHA2_256& operator=(const THash_SHA2_256&) = default;

  void Initialize() override;

protected:
  Integer GetHashSize() const override { return DigestSize; }
  void Transform(const Byte* block) override;
};

// HMAC-SHA-256 without heap allocation. The key is absorbed once; after Final the object
// starts the next message with the same key, so a key derivation of thousands of rounds
// costs no set-up per round. Key material is wiped when the object goes.
class THMAC_SHA2_256 {
public:
  static constexpr Integer DigestSize = 32;

  explicit THMAC_SHA2_256(std::span<const Byte> key);
  ~THMAC_SHA2_256();
  THMAC_SHA2_256(const THMAC_SHA2_256&) = delete;
  THMAC_SHA2_256& operator=(const THMAC_SHA2_256&) = delete;

  // Drops what was fed since the last Final.
  void Reset();
  void Update(std::span<const Byte> data);
  // Writes the 32-byte MAC of the message into digest (EArgumentException when it is
  // shorter) and starts the next message.
  void Final(std::span<Byte> digest);

  // The MAC of one message.
  static void Compute(std::span<const Byte> key, std::span<const Byte> data,
                      std::span<Byte> digest);
  static std::array<Byte, 32> Compute(std::span<const Byte> key, std::span<const Byte> data);

private:
  THash_SHA2_256 FInner;   // state after key xor ipad
  THash_SHA2_256 FOuter;   // state after key xor opad
  THash_SHA2_256 FWork;    // the message being fed
};
