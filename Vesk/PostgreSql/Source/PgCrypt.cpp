// Password hashes and the SCRAM client of the PostgreSQL login.
#include "PgCrypt.h"

#include "KyBase64.h"
#include "KyVioTcpSSL.h"
#include "RtlExcept.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#include <unistd.h>
#elif defined(_WIN32)
#include "RtlWindows.h"
#include <bcrypt.h>
#endif

namespace {

// ---- MD5 ----------------------------------------------------------------------------------

inline Cardinal LoadLE32(const Byte* p) noexcept {
  // Assembled byte by byte, so the result depends neither on the byte order of the machine nor on
  // the alignment of p.
  return Cardinal{p[0]} | (Cardinal{p[1]} << 8) | (Cardinal{p[2]} << 16) | (Cardinal{p[3]} << 24);
}

inline void StoreLE32(Byte* p, Cardinal v) noexcept {
  p[0] = static_cast<Byte>(v);
  p[1] = static_cast<Byte>(v >> 8);
  p[2] = static_cast<Byte>(v >> 16);
  p[3] = static_cast<Byte>(v >> 24);
}

// One additive constant for each of the 64 steps in TMD5::Transform, indexed by the step number.
constexpr Cardinal MD5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation counts per step. Each row belongs to one round of 16 steps and repeats its four values.
constexpr int MD5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                          5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                          4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                          6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The case matters to the callers: the MD5 response hashes the lower-case text again, so
// upper-case digits would change the result.
void AppendHex(std::string& out, std::span<const Byte> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (Byte b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

// Only a view: the string must stay alive and unchanged while the span is in use.
std::span<const Byte> AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const Byte*>(s.data()), s.size()};
}

// ---- DES for crypt(3) -----------------------------------------------------------------------
// Bit-per-byte DES as the original crypt(3) computes it: slow, but only ever 25 blocks per
// login, and every table stays exactly as published.

constexpr Byte IP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of IP: IP takes bit 58 to the first place, and the 58th entry here is 1, which takes
// it back. Like the other position tables it counts from 1, hence the "- 1" wherever one is used.
constexpr Byte FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                         38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                         36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                         34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Together with PC1_D this picks 56 of the 64 key bits. Positions 8, 16 and so on up to 64 do not
// occur, and those are the ones that Crypt leaves at 0.
constexpr Byte PC1_C[28] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                            10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36};
constexpr Byte PC1_D[28] = {63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                            14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Rotations before each round key. They add up to 28, the length of a key half, so after 16 rounds
// both halves are back where they started.
constexpr Byte Shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr Byte PC2_C[24] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                            23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2};
// Counts on from the first half, from 29 to 56, so SetKey subtracts 28 more to index the array of
// the second half.
constexpr Byte PC2_D[24] = {41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                            44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The standard expansion of 32 bits to 48. It stays constant; the salt changes a copy of it in
// TDesState.
constexpr Byte E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                        12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                        22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

// Eight boxes of four rows with 16 entries, stored flat; Encrypt computes the index from six bits.
constexpr Byte S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5, 10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3, 2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1, 10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0, 14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1, 14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr Byte P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Key schedule and expansion table of one crypt run, with one bit in each byte. The order of use
// is fixed: SetKey, then the salt's swaps in E, then Encrypt. SetKey reloads E, so calling it
// after the swaps would undo the salt.
struct TDesState {
  Byte KS[16][48];
  Byte E[48];

  void SetKey(const Byte key[64]) {
    Byte c[28], d[28];
    for (int i = 0; i < 28; ++i) {
      c[i] = key[PC1_C[i] - 1];
      d[i] = key[PC1_D[i] - 1];
    }
    for (int i = 0; i < 16; ++i) {
      // Rotates both 28-bit halves left by one place per turn. The regions overlap, which is why
      // this is memmove and not memcpy. The halves carry over from round to round, so each key
      // builds on the one before.
      for (int k = 0; k < Shifts[i]; ++k) {
        Byte t = c[0];
        std::memmove(c, c + 1, 27);
        c[27] = t;
        t = d[0];
        std::memmove(d, d + 1, 27);
        d[27] = t;
      }
      for (int j = 0; j < 24; ++j) {
        KS[i][j] = c[PC2_C[j] - 1];
        KS[i][j + 24] = d[PC2_D[j] - 28 - 1];
      }
    }
    // The member hides the table of the same name, so the global one has to be named with "::".
    std::memcpy(E, ::E, sizeof E);
  }

  // Works in place: the block is input and output, which lets Crypt chain its calls by passing the
  // same array again.
  void Encrypt(Byte block[64]) const {
    Byte lr[64];
    for (int j = 0; j < 64; ++j) lr[j] = block[IP[j] - 1];
    Byte* l = lr;
    Byte* r = lr + 32;
    for (int i = 0; i < 16; ++i) {
      Byte tempL[32], preS[48], f[32];
      // The old right half becomes the next left half, but r is overwritten before that copy, so
      // it is saved first.
      std::memcpy(tempL, r, 32);
      // Uses the member E with the salt's swaps applied; this is the one place where the salt
      // takes effect.
      for (int j = 0; j < 48; ++j) preS[j] = r[E[j] - 1] ^ KS[i][j];
      for (int j = 0; j < 8; ++j) {
        const Byte* b = preS + 6 * j;
        // The outer two bits select the row and the inner four the column. Bits 1 0 1 1 0 1 give
        // 32 + 16 for row 3 and 4 + 2 for column 6, so index 54. In the first box that entry is 1,
        // which the lines below spread out as 0 0 0 1.
        int k = S[j][(b[0] << 5) + (b[1] << 3) + (b[2] << 2) + (b[3] << 1) + b[4] + (b[5] << 4)];
        Byte* o = f + 4 * j;
        o[0] = (k >> 3) & 1;
        o[1] = (k >> 2) & 1;
        o[2] = (k >> 1) & 1;
        o[3] = k & 1;
      }
      for (int j = 0; j < 32; ++j) r[j] = l[j] ^ f[P[j] - 1];
      std::memcpy(l, tempL, 32);
    }
    // The loop swaps the halves after each round, the last included, while DES leaves them
    // unswapped after the last; this takes that one back.
    for (int j = 0; j < 32; ++j) std::swap(l[j], r[j]);
    for (int j = 0; j < 64; ++j) block[j] = lr[FP[j] - 1];
  }
};

// The crypt alphabet: ./0-9A-Za-z for 0..63.
Byte CryptChar(int v) noexcept {
  // Seven characters lie between '9' and 'A' and six between 'Z' and 'a', and the two additions
  // jump over them. 11 gives '9', 12 gives 58 + 7 = 'A', and 38 gives 84 + 7 + 6 = 'a'.
  v += '.';
  if (v > '9') v += 7;
  if (v > 'Z') v += 6;
  return static_cast<Byte>(v);
}

// A salt character's 6-bit value; characters outside the alphabet map by the same
// arithmetic, cut to six bits.
int CryptValue(Byte c) noexcept {
  int v = c;
  // Undoes CryptChar in reverse order, the lower-case gap first: 'a' is 97, then 91, then 84, and
  // minus '.' leaves 38.
  if (v > 'Z') v -= 6;
  if (v > '9') v -= 7;
  v -= '.';
  return v & 0x3F;
}

// ---- Random ---------------------------------------------------------------------------------

bool SystemRandomBytes(Byte* buffer, size_t count) {
#if defined(__linux__)
  while (count > 0) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on with the remainder and gives up only on other errors.
    ssize_t n = getrandom(buffer, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buffer += n;
    count -= static_cast<size_t>(n);
  }
  return true;
#elif defined(__APPLE__)
  // getentropy refuses requests above 256 bytes, so a caller needing more would have to split
  // them.
  return getentropy(buffer, count) == 0;
#elif defined(_WIN32)
  while (count > 0) {
    // The length parameter is a 32-bit ULONG, so larger requests are split into chunks.
    const ULONG n = count > 0x10000000 ? 0x10000000 : static_cast<ULONG>(count);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buffer, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    buffer += n;
    count -= n;
  }
  return true;
#else
  (void)buffer;
  (void)count;
  // Without a known system source the caller is told so and can try another; the buffer stays
  // unfilled.
  return false;
#endif
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) noexcept {
  // Ends early for different lengths only. For equal lengths the differences are gathered over the
  // whole text, so the time does not show where the first one lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The data may be a proof or a key: the intermediate copy is wiped.
std::string Base64Text(std::span<const Byte> data) {
  TBytes b = TBase64::Encode(data);
  // The returned string still holds the encoded data; wiping it is up to the caller, as
  // ClientFinalMessage does with the proof.
  std::string text(b.begin(), b.end());
  SecureZeroMemory(b.data(), b.size());
  return text;
}

}  // namespace

// ---- TMD5 ---------------------------------------------------------------------------------

TMD5::~TMD5() = default;

void TMD5::Initialize() {
  FBuffer.fill(0);
  FCount = 0;
  // MD5 uses the first four words; the rest of the array stays 0.
  FDigest = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0, 0, 0, 0};
}

void TMD5::Transform(const Byte* block) {
  Cardinal m[16];
  // Takes exactly 64 bytes from block; Done passes the padded FBuffer.
  for (int i = 0; i < 16; ++i) m[i] = LoadLE32(block + 4 * i);
  Cardinal a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  for (int i = 0; i < 64; ++i) {
    Cardinal f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 message words in its own order. This one starts at word (5 * 16 +
      // 1) % 16 = 1 and goes on with 6 and 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // d is kept because it becomes the new a, while the old a is still needed in the sum below.
    Cardinal t = d;
    d = c;
    c = b;
    // Relies on unsigned arithmetic wrapping at 2^32. b still holds its old value on the right
    // side, and f was computed before the words moved on.
    b = b + std::rotl(a + f + MD5K[i] + m[g], MD5S[i]);
    a = t;
  }
  // The state from before the block is added back in, which chains the blocks together.
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
}

void TMD5::Done() {
  // The number of message bytes still waiting in FBuffer, 0 to 63, so there is room for the marker
  // byte.
  size_t b = static_cast<size_t>(FCount % 64);
  FBuffer[b] = 0x80;
  std::memset(FBuffer.data() + b + 1, 0, 63 - b);
  // The length takes the last 8 bytes, so marker and data may fill at most 56. With 55 waiting
  // bytes one block is enough; with 56 the marker goes to index 56, the block is hashed without a
  // length, and a second block of zeros takes it.
  if (b > 55) {
    Transform(FBuffer.data());
    FBuffer.fill(0);
  }
  // The length of the message in bits, low word first. The padding is not counted.
  UInt64 bits = FCount * 8;
  StoreLE32(FBuffer.data() + 56, static_cast<Cardinal>(bits));
  StoreLE32(FBuffer.data() + 60, static_cast<Cardinal>(bits >> 32));
  Transform(FBuffer.data());
  // The digest is the state words in little-endian order; HashFinal copies FDigest as is.
  Byte out[16];
  for (int i = 0; i < 4; ++i) StoreLE32(out + 4 * i, FDigest[i]);
  std::memcpy(FDigest.data(), out, sizeof out);
}

// ---- TUnixCrypt ---------------------------------------------------------------------------

TBytes TUnixCrypt::Crypt(std::span<const Byte> salt, std::span<const Byte> password) {
  // A missing salt character is replaced by 'A', so a short or empty salt still gives a complete
  // result.
  Byte saltChars[2] = {salt.size() > 0 ? salt[0] : Byte('A'), salt.size() > 1 ? salt[1] : Byte('A')};

  Byte key[64] = {};
  // Only the first eight characters count, up to a zero byte, with seven bits each and the highest
  // first. 'a' (1100001) sets key[0..6] to 1, 1, 0, 0, 0, 0, 1; every eighth entry stays 0.
  for (size_t i = 0; i < 8 && i < password.size() && password[i] != 0; ++i)
    for (int j = 0; j < 7; ++j) key[i * 8 + j] = (password[i] >> (6 - j)) & 1;

  TDesState des;
  des.SetKey(key);
  SecureZeroMemory(key, sizeof key);
  // The salt swaps pairs of expansion bits: bit j of the 12-bit salt swaps E[j] and E[j + 24].
  for (int i = 0; i < 2; ++i) {
    // The first character supplies salt bits 0 to 5, the second bits 6 to 11. A second character
    // '/' has the value 1 and so swaps E[6] and E[30].
    int v = CryptValue(saltChars[i]);
    for (int j = 0; j < 6; ++j)
      if ((v >> j) & 1) std::swap(des.E[6 * i + j], des.E[6 * i + j + 24]);
  }

  // The result is read in 11 groups of six bits, 66 in all; the two entries beyond the 64-bit
  // block stay 0 and fill the last group.
  Byte block[66] = {};
  // The encryption starts from a block of zeros and is applied 25 times to its own output.
  for (int i = 0; i < 25; ++i) des.Encrypt(block);
  // The round keys are rearranged password bits, so they are wiped like the key itself.
  SecureZeroMemory(des.KS, sizeof des.KS);

  TBytes result(13);
  // The result opens with the salt characters as received, followed by 11 characters of hash.
  result[0] = saltChars[0];
  result[1] = saltChars[1];
  for (int i = 0; i < 11; ++i) {
    int c = 0;
    for (int j = 0; j < 6; ++j) c = (c << 1) | block[6 * i + j];
    result[static_cast<size_t>(i) + 2] = CryptChar(c);
  }
  return result;
}

// ---- MD5 password response ------------------------------------------------------------------

TBytes CalMD5PasswordHash(const UnicodeString& userName, const UnicodeString& password, std::span<const Byte> salt) {
  TMD5 md5;
  // The inner digest is what the server stores for the role: as good as the password for an
  // MD5 login, so no copy of it (or of the password) stays behind.
  std::string pw = ToUtf8(password);
  const std::string user = ToUtf8(userName);
  std::string inner;
  inner.reserve(pw.size() + user.size());  // no reallocation leaves a copy behind
  // The password comes first and the user name serves as salt; the order is part of the protocol.
  inner = pw;
  inner += user;
  SecureZeroMemory(pw.data(), pw.size());
  TBytes d = md5.ComputeHash(AsBytes(inner));
  SecureZeroMemory(inner.data(), inner.size());
  std::string text;
  text.reserve(32 + salt.size());
  // The second digest covers the 32 hexadecimal characters of the first, not its 16 bytes.
  AppendHex(text, d, false);
  SecureZeroMemory(d.data(), d.size());
  // The connection's salt goes in as raw bytes, so the response differs from login to login.
  text.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  d = md5.ComputeHash(AsBytes(text));
  SecureZeroMemory(text.data(), text.size());
  std::string result;
  // Three characters for "md5" and 32 for the digits.
  result.reserve(35);
  result = "md5";
  AppendHex(result, d, false);
  SecureZeroMemory(d.data(), d.size());
  TBytes response(result.begin(), result.end());
  SecureZeroMemory(result.data(), result.size());
  return response;
}

// ---- SCRAM primitives -----------------------------------------------------------------------

BytesBuilder::BytesBuilder(Integer capacity) : FBuffer(static_cast<size_t>(std::max(capacity, 0))) {}

void BytesBuilder::Append(std::span<const Byte> value) {
  // An empty span may have a null pointer, which memcpy must not be given.
  if (value.empty()) return;
  size_t needed = static_cast<size_t>(FActualLength) + value.size();
  // FBuffer.size() is the capacity and FActualLength the used part. Growing by the needed size
  // leaves spare room: with 1024 bytes of capacity, 1000 used and 100 added, needed is 1100 and
  // the new capacity 2124.
  if (needed > FBuffer.size()) FBuffer.resize(FBuffer.size() + needed);
  std::memcpy(FBuffer.data() + FActualLength, value.data(), value.size());
  FActualLength = static_cast<Integer>(needed);
}

TBytes CalcSHA256Hash(std::span<const Byte> data) {
  THash_SHA2_256 h;
  return h.ComputeHash(data);
}

TBytes CalcHMAC(std::span<const Byte> key, std::span<const Byte> data) {
  std::array<Byte, 32> mac = THMAC_SHA2_256::Compute(key, data);
  return TBytes(mac.begin(), mac.end());
}

TBytes CalcPBKDF2(std::span<const Byte> password, std::span<const Byte> salt, Integer iterations,
                  Integer keyLength) {
  if (iterations < 1 || keyLength < 0) throw EArgumentException(std::string_view("Invalid PBKDF2 parameters"));
  // The HMAC object is keyed once and used for all iterations; each Final has to leave it ready
  // for the next message.
  THMAC_SHA2_256 prf(password);
  TBytes result;
  // Reserved in full so that growing does not leave copies of the derived key in freed memory.
  result.reserve(static_cast<size_t>(keyLength));
  // Each pass adds up to 32 bytes. The count starts at 1 as the standard requires, and a keyLength
  // of 0 gives an empty result.
  for (Cardinal blockIndex = 1; result.size() < static_cast<size_t>(keyLength); ++blockIndex) {
    // The block number follows the salt as four bytes, the highest first.
    Byte index[4] = {static_cast<Byte>(blockIndex >> 24), static_cast<Byte>(blockIndex >> 16),
                     static_cast<Byte>(blockIndex >> 8), static_cast<Byte>(blockIndex)};
    std::array<Byte, 32> u, t;
    prf.Update(salt);
    prf.Update(index);
    prf.Final(u);
    t = u;
    // Starts at 1 because the first iteration is done above. Each turn hashes the previous output
    // and folds it into t, so the run time grows with the iteration count.
    for (Integer i = 1; i < iterations; ++i) {
      prf.Update(u);
      prf.Final(u);
      for (size_t k = 0; k < t.size(); ++k) t[k] ^= u[k];
    }
    // The last block may be needed only in part: a keyLength of 40 takes 32 bytes and then 8.
    size_t take = std::min(t.size(), static_cast<size_t>(keyLength) - result.size());
    result.insert(result.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    SecureZeroMemory(u.data(), u.size());
    SecureZeroMemory(t.data(), t.size());
  }
  return result;
}

// ---- TPgScramClient -------------------------------------------------------------------------

AnsiString TPgScramClient::NewClientNonce() {
  Byte random[12];
  // The TLS library's generator is asked only if the system source fails. If both fail the login
  // stops, since a predictable nonce would defeat its purpose.
  if (!SystemRandomBytes(random, sizeof random) && !SSLRandBytes(random, sizeof random))
    throw Exception(std::string_view("Cannot generate the SCRAM client nonce: no secure random source"));
  std::string nonce;
  // 12 bytes give 24 hexadecimal characters, which cannot contain the comma that separates
  // attributes.
  AppendHex(nonce, random, true);
  return nonce;
}

TPgScramClient::TPgScramClient(std::string password, TScramChannelBinding binding, TBytes endPointHash,
                               AnsiString clientNonce, const std::string& userName)
    : FPassword(std::move(password)), FBinding(binding), FEndPointHash(std::move(endPointHash)),
      FClientNonce(clientNonce.empty() ? NewClientNonce() : std::move(clientNonce)) {
  // A nonce given by the caller must be printable ASCII without blanks or commas, as it goes
  // unescaped into messages that are split at commas.
  for (char ch : FClientNonce)
    if (ch < 0x21 || ch > 0x7E || ch == ',')
      throw EArgumentException(std::string_view("Invalid SCRAM client nonce"));
  switch (FBinding) {
    case TScramChannelBinding::None:
      // "n" says that the client does not support channel binding, "y" that it does but believes
      // the server does not. The header is sent again inside "c=" of the final message, so the
      // server can notice if it was changed on the way.
      FGS2Header = "n,,";
      break;
    case TScramChannelBinding::ClientSupported:
      FGS2Header = "y,,";
      break;
    case TScramChannelBinding::TlsServerEndPoint:
      // Binding to the server certificate is impossible without its hash, so this fails before
      // anything is sent.
      if (FEndPointHash.empty()) Fail();
      FGS2Header = "p=tls-server-end-point,,";
      break;
  }
  // saslname: "," and "=" are escaped.
  FClientFirstBare = "n=";
  for (char ch : userName) {
    // "a,b=c" becomes "a=2Cb=3Dc".
    if (ch == ',')
      FClientFirstBare += "=2C";
    else if (ch == '=')
      FClientFirstBare += "=3D";
    else
      FClientFirstBare += ch;
  }
  // Kept without the GS2 header, because the signed message in ClientFinalMessage begins with this
  // bare form.
  FClientFirstBare += ",r=" + FClientNonce;
}

TPgScramClient::~TPgScramClient() {
  SecureZeroMemory(FPassword.data(), FPassword.size());
  // The salted password is enough to compute both client and server keys, so it is wiped like the
  // password.
  SecureZeroMemory(FSaltedPassword.data(), FSaltedPassword.size());
}

void TPgScramClient::Fail() { throw Exception(std::string_view("Authentication failed")); }

const char* TPgScramClient::MechanismName() const noexcept {
  return FBinding == TScramChannelBinding::TlsServerEndPoint ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
}

AnsiString TPgScramClient::ClientFirstMessage() const { return FGS2Header + FClientFirstBare; }

AnsiString TPgScramClient::ClientFinalMessage(std::string_view serverFirst) {
  // Allowed once per object: a second call finds another step and fails.
  if (FStep != TStep::First) Fail();
  FStep = TStep::Done;  // a failure below ends the exchange

  // Attributes "x=value" separated by commas; the iteration count is the rest of the
  // message and ends the parsing.
  std::string_view nonce, salt, iterations;
  bool haveIterations = false;
  size_t pos = 0;
  while (!haveIterations) {
    // The position is tested first: behind the end of the message the unsigned subtraction would
    // wrap round to a huge number. This is also where a message without an iteration count ends
    // up.
    if (pos >= serverFirst.size() || serverFirst.size() - pos < 2 || serverFirst[pos + 1] != '=')
      throw Exception(std::string_view("Unexpected server response"));
    char attr = serverFirst[pos];
    size_t start = pos + 2;
    // Whatever follows "i=" belongs to the value, so extensions after the count make the digit
    // check below fail.
    size_t end = attr == 'i' ? serverFirst.size() : serverFirst.find(',', start);
    if (end == std::string_view::npos) end = serverFirst.size();
    std::string_view value = serverFirst.substr(start, end - start);
    switch (attr) {
      case 'r':
        nonce = value;
        break;
      case 's':
        salt = value;
        break;
      case 'i':
        iterations = value;
        haveIterations = true;
        break;
      default:
        throw Exception(std::string_view("Unexpected server response"));
    }
    // Skips the comma; after the last attribute it points behind the message, which the test at
    // the top of the loop catches.
    pos = end + 1;
  }

  // Our nonce must open the server's, which must add its own part to it.
  if (nonce.size() <= FClientNonce.size() || nonce.substr(0, FClientNonce.size()) != FClientNonce) Fail();
  if (salt.empty()) Fail();
  // Digits only: a sign, blanks or an overflow fail, and so does 0.
  if (iterations.empty() || iterations.size() > 10) Fail();
  Int64 count = 0;
  for (char ch : iterations) {
    if (ch < '0' || ch > '9') Fail();
    count = count * 10 + (ch - '0');
  }
  if (count < 1 || count > std::numeric_limits<Integer>::max()) Fail();

  FServerNonce.assign(nonce);
  FSalt = TBase64::Decode(AsBytes(salt));
  if (FSalt.empty()) Fail();
  FIterations = static_cast<Integer>(count);

  // The "c=" value covers the GS2 header and, if the channel is bound, the certificate hash. For
  // the header "n,," it is "biws".
  BytesBuilder cbind(1024);
  cbind.Append(FGS2Header);
  if (FBinding == TScramChannelBinding::TlsServerEndPoint) cbind.Append(FEndPointHash);
  FChannelBindingData = Base64Text(cbind.ToBytes());

  // The slow step. The result stays in the object, because VerifyServerFinal derives the server
  // key from it.
  FSaltedPassword = CalcPBKDF2(AsBytes(FPassword), FSalt, FIterations, 32);
  TBytes clientKey = CalcHMAC(FSaltedPassword, AsBytes("Client Key"));
  TBytes storedKey = CalcSHA256Hash(clientKey);

  std::string withoutProof = "c=" + FChannelBindingData + ",r=" + FServerNonce;
  // The signature covers the client's first message, the server's and the final one without its
  // proof, joined by commas. Each must go in byte for byte as exchanged, or both sides compute
  // different signatures. VerifyServerFinal uses the same text.
  FAuthMessage = FClientFirstBare;
  FAuthMessage += ',';
  FAuthMessage.append(serverFirst);
  FAuthMessage += ',';
  FAuthMessage += withoutProof;

  // The signature and the proof together give the ClientKey, which logs in as the user:
  // every copy of them is wiped.
  TBytes signature = CalcHMAC(storedKey, AsBytes(FAuthMessage));
  TBytes proof(32);
  // The server computes the signature from its stored key, undoes the XOR to get the client key
  // back, and compares its hash with the stored key.
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = clientKey[i] ^ signature[i];
  SecureZeroMemory(clientKey.data(), clientKey.size());
  SecureZeroMemory(storedKey.data(), storedKey.size());
  SecureZeroMemory(signature.data(), signature.size());
  std::string proofText = Base64Text(proof);
  SecureZeroMemory(proof.data(), proof.size());

  std::string final;
  // Reserved in full, 3 being the length of ",p=", so that appending the proof does not move the
  // string and leave a copy.
  final.reserve(withoutProof.size() + 3 + proofText.size());
  final = withoutProof;
  final += ",p=";
  final += proofText;
  SecureZeroMemory(proofText.data(), proofText.size());
  // Set only after the message is complete; from here on VerifyServerFinal may be called.
  FStep = TStep::Final;
  return final;
}

void TPgScramClient::VerifyServerFinal(std::string_view serverFinal) {
  if (FStep != TStep::Final) Fail();
  // Changed before the comparison, so a failed check cannot be repeated on the same object.
  FStep = TStep::Done;
  // The server proves in turn that it knows the role's keys. The different label keeps this key
  // apart from the client key although both come from the same salted password.
  TBytes serverKey = CalcHMAC(FSaltedPassword, AsBytes("Server Key"));
  TBytes signature = CalcHMAC(serverKey, AsBytes(FAuthMessage));
  SecureZeroMemory(serverKey.data(), serverKey.size());
  std::string expected = "v=" + Base64Text(signature);
  // The whole message must equal the expected text, so an error reply or extra attributes fail
  // just like a wrong signature. FVerified is set only behind this test.
  if (!ConstantTimeEqual(serverFinal, expected)) Fail();
  FVerified = true;
}
