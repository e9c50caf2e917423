// The abstract base of the hash classes. A hash object is fed with HashCore (or Update),
// finished with HashFinal and made ready for the next message with Initialize;
// ComputeHash does all three for one whole message. An object belongs to one thread.
#pragma once

#include "RtlClasses.h"
#include "RtlTypes.h"

#include <array>
#include <span>

class THashAlgorithm : public TObject {
  RTL_CLASS(THashAlgorithm, TObject)
  // Room for the digest of any hash class, in bytes.
  static constexpr Integer MaxHashSize = 64;

  ~THashAlgorithm() override;

  // Digest of all of buffer as a new array of HashSize bytes. Also kept as HashBlock; the
  // object is initialised again afterwards.
  TBytes ComputeHash(std::span<const Byte> buffer);
  // The same into the caller's digest, which must hold HashSize bytes (EArgumentException
  // otherwise); allocates nothing.
  void ComputeHash(std::span<const Byte> buffer, std::span<Byte> digest);

  // Feeds count bytes from data + offset; nothing for a null data or count <= 0.
  virtual void HashCore(const void* data, Integer offset, Integer count) = 0;
  // Feeds a whole range, of any length.
  void Update(std::span<const Byte> data);
  // Finishes the message and answers its digest: a view of HashBlock, valid until the next
  // HashFinal. Call Initialize before feeding another message.
  virtual std::span<const Byte> HashFinal() = 0;
  // Starts a new message.
  virtual void Initialize() = 0;

  virtual Integer Get_HashSize() const { return GetHashSize(); }
  // Bytes of a digest.
  Integer HashSize() const { return Get_HashSize(); }
  // The digest last produced.
  std::span<const Byte> HashBlock() const noexcept {
    return {FHashBlock.data(), static_cast<size_t>(FHashBlockSize)};
  }

protected:
  THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = default;
  THashAlgorithm& operator=(const THashAlgorithm&) = default;

  virtual Integer GetHashSize() const { return 0; }

  std::array<Byte, MaxHashSize> FHashBlock{};
  Integer FHashBlockSize = 0;
};

// Overwrites a buffer that held secret bytes in a way the compiler keeps.
void SecureZeroMemory(void* p, size_t n) noexcept;
