// SHA-256, HMAC-SHA-256 and the PBKDF2 of the SCRAM login, each next to OpenSSL. Every
// benchmark compares its answer with OpenSSL's once before timing and stops with an error
// when they differ: a fast wrong hash is worth nothing.
#include "BenchMain.h"

#include "KyHash.h"
#include "PgCrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace {

using Digest = std::array<Byte, 32>;

// Shared by the three PBKDF2 benchmarks, so their times compare directly.
constexpr int ScramIterations = 4096;

// The generator restarts from the same seed on each call, so all benchmarks given the same size
// hash the same bytes, and a shorter buffer is a prefix of a longer one.
std::vector<Byte> MakeData(size_t size) {
  std::vector<Byte> data(size);
  Cardinal x = 0x9E3779B9u;
  for (Byte& b : data) {
    x = x * 1664525u + 1013904223u;
    // The high bits are used because the low bits of such a generator repeat quickly: with this
    // odd multiplier and odd increment the lowest one just alternates.
    b = static_cast<Byte>(x >> 24);
  }
  return data;
}

Digest OpenSslSha256(std::span<const Byte> data) {
  Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Digest OpenSslHmac(std::span<const Byte> key, std::span<const Byte> data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

Digest OpenSslPbkdf2(std::span<const Byte> password, std::span<const Byte> salt, int iterations) {
  Digest d{};
  // Asking for 32 bytes, one SHA-256 digest, needs only the first PBKDF2 block, which is why the
  // single-block Hi can be held against it.
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                    salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(d.size()), d.data());
  return d;
}

// Hi(str, salt, i) of RFC 5802: U1 = HMAC(str, salt + INT(1)), Ui = HMAC(str, Ui-1), the
// result is U1 xor ... xor Ui. The key is absorbed once for all rounds.
Digest Hi(std::span<const Byte> str, std::span<const Byte> salt, int iterations) {
  // The block index as four big-endian bytes. A key longer than one digest would need further
  // blocks with index 2, 3 and so on.
  static constexpr Byte BlockOne[4] = {0, 0, 0, 1};
  THMAC_SHA2_256 prf(str);
  Digest u{}, result{};
  prf.Update(salt);
  prf.Update(BlockOne);
  prf.Final(u);
  // U1 already counts as the first round, so the loop starts at 1: 4096 iterations mean this HMAC
  // plus 4095 in the loop. A count of 1 or less returns U1 alone.
  result = u;
  for (int i = 1; i < iterations; ++i) {
    prf.Update(u);
    // Final overwrites the u that Update has just taken in, and must leave prf ready for the next
    // message under the same key, or every later round would be wrong.
    prf.Final(u);
    for (size_t k = 0; k < result.size(); ++k) result[k] ^= u[k];
  }
  return result;
}

bool Same(std::span<const Byte> a, std::span<const Byte> b) {
  // The size test has to come first, since std::equal with three iterators would read past the end
  // of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const std::vector<Byte>& Password() {
  static const std::vector<Byte> p = [] {
    const char text[] = "pw_scram-correct horse battery staple";
    // The terminating zero is left out, as it would otherwise count as a password byte and change
    // the derived key: sizeof is 38, the password 37 bytes.
    return std::vector<Byte>(text, text + sizeof(text) - 1);
  }();
  return p;
}

const std::vector<Byte>& Salt() {
  static const std::vector<Byte> s = MakeData(16);
  return s;
}

const std::vector<Byte>& HmacKey() {
  // Begins with the same 16 bytes as Salt(), both coming from MakeData.
  static const std::vector<Byte> k = MakeData(32);
  return k;
}

// ---- SHA-256 -----------------------------------------------------------------------------------

void BM_Sha256_Ky(benchmark::State& state) {
  const std::vector<Byte> data = MakeData(static_cast<size_t>(state.range(0)));
  // One object serves the check and the timed calls, so ComputeHash has to begin a new hash each
  // time.
  THash_SHA2_256 hash;
  Digest d{};
  hash.ComputeHash(data, d);
  if (!Same(d, OpenSslSha256(data))) {
    state.SkipWithError("THash_SHA2_256 differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    hash.ComputeHash(data, d);
    // Makes the digest count as used, so that the compiler can't drop the work being timed.
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// This is the reference itself, so there is no answer to compare before timing.
void BM_Sha256_OpenSSL(benchmark::State& state) {
  const std::vector<Byte> data = MakeData(static_cast<size_t>(state.range(0)));
  Digest d{};
  for (auto _ : state) {
    SHA256(data.data(), data.size(), d.data());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- HMAC-SHA-256 ------------------------------------------------------------------------------

// One whole MAC per iteration, key set-up included (the one-shot form).
void BM_HmacSha256_Ky(benchmark::State& state) {
  const std::vector<Byte> data = MakeData(static_cast<size_t>(state.range(0)));
  Digest d{};
  THMAC_SHA2_256::Compute(HmacKey(), data, d);
  if (!Same(d, OpenSslHmac(HmacKey(), data))) {
    state.SkipWithError("THMAC_SHA2_256 differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    THMAC_SHA2_256::Compute(HmacKey(), data, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The key absorbed once, one message per iteration (how the PBKDF2 rounds use it).
void BM_HmacSha256_Ky_Keyed(benchmark::State& state) {
  const std::vector<Byte> data = MakeData(static_cast<size_t>(state.range(0)));
  // A 64-byte message costs five SHA-256 compressions in the one-shot form: three inner, two
  // outer. Keeping both keyed states saves two of them, against two of twenty at 1024 bytes, so
  // the gain shows mostly on short messages.
  THMAC_SHA2_256 mac(HmacKey());
  Digest d{};
  mac.Update(data);
  mac.Final(d);
  if (!Same(d, OpenSslHmac(HmacKey(), data))) {
    state.SkipWithError("keyed THMAC_SHA2_256 differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    mac.Update(data);
    mac.Final(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HmacSha256_OpenSSL(benchmark::State& state) {
  const std::vector<Byte> data = MakeData(static_cast<size_t>(state.range(0)));
  Digest d{};
  for (auto _ : state) {
    unsigned int len = 0;
    // HmacKey() is called inside the loop, as in the one-shot benchmark above, so both carry the
    // same small cost. The length written to len isn't needed, as SHA-256 fixes it at 32.
    HMAC(EVP_sha256(), HmacKey().data(), static_cast<int>(HmacKey().size()), data.data(), data.size(), d.data(),
         &len);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- PBKDF2 (SCRAM's Hi) -----------------------------------------------------------------------

void BM_Pbkdf2_Hi_Ky(benchmark::State& state) {
  const Digest expected = OpenSslPbkdf2(Password(), Salt(), ScramIterations);
  if (!Same(Hi(Password(), Salt(), ScramIterations), expected)) {
    state.SkipWithError("Hi over THMAC_SHA2_256 differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    Digest d = Hi(Password(), Salt(), ScramIterations);
    benchmark::DoNotOptimize(d);
  }
  // One item is a whole derivation, so the rate reads as derivations per second, not HMAC rounds.
  state.SetItemsProcessed(state.iterations());
}

// The login's own derivation (what the SCRAM client calls).
void BM_Pbkdf2_CalcPBKDF2(benchmark::State& state) {
  const Digest expected = OpenSslPbkdf2(Password(), Salt(), ScramIterations);
  // The last argument is the key length in bytes; a result of any other size fails in Same before
  // a byte is compared.
  if (!Same(CalcPBKDF2(Password(), Salt(), ScramIterations, 32), expected)) {
    state.SkipWithError("CalcPBKDF2 differs from OpenSSL");
    return;
  }
  for (auto _ : state) {
    TBytes d = CalcPBKDF2(Password(), Salt(), ScramIterations, 32);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pbkdf2_OpenSSL(benchmark::State& state) {
  for (auto _ : state) {
    Digest d = OpenSslPbkdf2(Password(), Salt(), ScramIterations);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The sizes separate fixed cost from bulk speed: padding adds a whole second block to a 64-byte
// message, but only one to the 1024 blocks of 64 KiB. Keep them equal in both lines so that the
// rows pair up.
BENCHMARK(BM_Sha256_Ky)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Sha256_OpenSSL)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_HmacSha256_Ky)->Arg(64)->Arg(1024);
BENCHMARK(BM_HmacSha256_Ky_Keyed)->Arg(64)->Arg(1024);
BENCHMARK(BM_HmacSha256_OpenSSL)->Arg(64)->Arg(1024);
BENCHMARK(BM_Pbkdf2_Hi_Ky)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pbkdf2_CalcPBKDF2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pbkdf2_OpenSSL)->Unit(benchmark::kMicrosecond);

HARLIX_BENCHMARK_MAIN();
