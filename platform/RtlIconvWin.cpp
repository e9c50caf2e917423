// iconv over the Windows code pages; see RtlIconvWin.h.
#ifdef _WIN32

#include "RtlIconvWin.h"

#include "RtlWindows.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Code pages this unit converts itself; the others go through the system.
constexpr unsigned kUtf16LE = 1200, kUtf16BE = 1201, kUtf32LE = 12000, kUtf32BE = 12001, kUtf8 = 65001;

struct TNamedCodePage {
  const char* Name;
  unsigned CodePage;
};

// The POSIX charset names of CLRClasses and their Windows code pages.
constexpr TNamedCodePage kNames[] = {
    {"UTF-8", kUtf8},           {"UTF-16LE", kUtf16LE},       {"UTF-16BE", kUtf16BE},
    {"UTF-32LE", kUtf32LE},     {"UTF-32BE", kUtf32BE},       {"UTF-7", 65000},
    {"MACINTOSH", 10000},       {"MAC-CYRILLIC", 10007},      {"MAC-CENTRALEUROPE", 10029},
    {"MAC-IS", 10079},          {"ASCII", 20127},             {"KOI8-R", 20866},
    {"KOI8-U", 21866},          {"EUC-JP", 20932},            {"GB2312", 20936},
    {"ISO-2022-JP", 50220},     {"ISO-2022-KR", 50225},       {"ISO-2022-CN", 50227},
    {"EUC-CN", 936},            {"EUC-KR", 51949},            {"EUC-TW", 51950},
    {"GB18030", 54936},         {"ISO-8859-11", 874},
};

// Folds ASCII letters only, so the result doesn't depend on the process locale; bytes outside a-z
// must match exactly.
bool CaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// 0 when unknown.
unsigned CodePageOf(const char* name) {
  if (!name) return 0;
  std::string_view n(name);
  // The table goes first because some names would otherwise fall into the patterns below:
  // "ISO-8859-11" must give 874 here, not 28590 + 11 = 28601.
  for (const auto& e : kNames)
    if (CaseEqual(n, e.Name)) return e.CodePage;
  // Answers 0 for an empty string, a non-digit or more than five digits. The length limit keeps v
  // at 99999 or less, so the sum cannot overflow.
  auto number = [](std::string_view digits) -> unsigned {
    if (digits.empty() || digits.size() > 5) return 0;
    unsigned v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  if (n.size() > 2 && CaseEqual(n.substr(0, 2), "CP")) return number(n.substr(2));
  if (n.size() > 3 && CaseEqual(n.substr(0, 3), "IBM")) return number(n.substr(3));
  // The part number is added to a base: "ISO-8859-5" gives 28595. A part from 1 to 16 is not proof
  // that the system has the page; iconv_open asks IsValidCodePage for that.
  if (n.size() > 9 && CaseEqual(n.substr(0, 9), "ISO-8859-")) {
    const unsigned part = number(n.substr(9));
    return part >= 1 && part <= 16 ? 28590 + part : 0;
  }
  return 0;
}

// Decides the route on each side of a conversion: ReadOwn and WriteOwn for these pages, ReadSystem
// and WriteSystem for the rest.
bool IsOwn(unsigned cp) { return cp == kUtf16LE || cp == kUtf16BE || cp == kUtf32LE || cp == kUtf32BE || cp == kUtf8; }

// Code pages whose converters take no error flags (and keep shift state across characters).
bool TakesNoFlags(unsigned cp) {
  // 54936 is left out on purpose: ReadSystem can pass MB_ERR_INVALID_CHARS for it, and
  // WriteSystem, which must not pass its own flag, tests for it separately.
  return (cp >= 50220 && cp <= 50229) || cp == 52936 || (cp >= 57002 && cp <= 57011) || cp == 65000 || cp == 42;
}

}  // namespace

// Created by iconv_open and freed by iconv_close. iconv only reads it: the position in the text
// lives entirely in the caller's pointers and counts.
struct RtlIconvDescriptor {
  unsigned From;
  unsigned To;
  unsigned MaxCharSize;  // of the system code page side
};

namespace {

size_t Fail(int code) {
  errno = code;
  return static_cast<size_t>(-1);
}

// Reads one code point of an own encoding: its length in bytes, 0 when the input ends
// inside it, -1 when it is invalid.
int ReadOwn(unsigned cp, const unsigned char* p, size_t left, char32_t& c) {
  // Assembles the unit from single bytes, so the input needs no alignment. The caller must have
  // checked that i + 1 is below left.
  auto u16 = [&](size_t i) {
    return cp == kUtf16LE ? char16_t(p[i] | (p[i + 1] << 8)) : char16_t((p[i] << 8) | p[i + 1]);
  };
  switch (cp) {
    case kUtf16LE:
    case kUtf16BE: {
      if (left < 2) return 0;
      char16_t a = u16(0);
      // A low surrogate cannot come first, so this is invalid however much input follows. A high
      // surrogate at the end of the input is merely incomplete and gives 0 below.
      if (a >= 0xDC00 && a <= 0xDFFF) return -1;
      if (a < 0xD800 || a > 0xDBFF) {
        c = a;
        return 2;
      }
      if (left < 4) return 0;
      char16_t b = u16(2);
      if (b < 0xDC00 || b > 0xDFFF) return -1;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((char32_t(a) - 0xD800) << 10) + (char32_t(b) - 0xDC00);
      return 4;
    }
    case kUtf32LE:
    case kUtf32BE: {
      if (left < 4) return 0;
      // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted
      // by 24 would not fit.
      c = cp == kUtf32LE ? char32_t(p[0]) | (char32_t(p[1]) << 8) | (char32_t(p[2]) << 16) | (char32_t(p[3]) << 24)
                         : char32_t(p[3]) | (char32_t(p[2]) << 8) | (char32_t(p[1]) << 16) | (char32_t(p[0]) << 24);
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
      return 4;
    }
    default: {  // UTF-8
      // Reads p[0] without a length test, so left must be at least 1; iconv's loop condition
      // ensures it.
      const unsigned char b = p[0];
      int extra;
      // Range of the second byte, narrowed for four lead bytes: E0 and F0 raise lo to shut out
      // overlong forms, ED lowers hi to shut out surrogates, and F4 lowers it to stay within
      // 0x10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (b < 0x80) {
        c = b;
        return 1;
      }
      // C0, C1 and F5 upwards match no branch and are invalid, as are continuation bytes in first
      // place. For E2 82 AC, c starts at 2, becomes 0x82 and ends as 0x20AC.
      if (b >= 0xC2 && b <= 0xDF) extra = 1, c = b & 0x1F;
      else if (b == 0xE0) extra = 2, lo = 0xA0, c = b & 0x0F;
      else if (b == 0xED) extra = 2, hi = 0x9F, c = b & 0x0F;
      else if (b >= 0xE1 && b <= 0xEF) extra = 2, c = b & 0x0F;
      else if (b == 0xF0) extra = 3, lo = 0x90, c = b & 0x07;
      else if (b == 0xF4) extra = 3, hi = 0x8F, c = b & 0x07;
      else if (b >= 0xF1 && b <= 0xF3) extra = 3, c = b & 0x07;
      else return -1;
      for (int k = 1; k <= extra; ++k) {
        // Tested byte by byte, so the bytes that are present are judged first: E2 82 at the end of
        // the input is incomplete (0), but E2 41 is invalid (-1).
        if (static_cast<size_t>(k) >= left) return 0;
        const unsigned char t = p[k];
        if (k == 1 ? (t < lo || t > hi) : ((t & 0xC0) != 0x80)) return -1;
        c = (c << 6) | (t & 0x3F);
      }
      return extra + 1;
    }
  }
}

// Writes one code point in an own encoding; its length, or 0 when out has no room.
size_t WriteOwn(unsigned cp, char32_t c, unsigned char* out, size_t room) {
  unsigned char b[4];
  size_t n = 0;
  switch (cp) {
    case kUtf16LE:
    case kUtf16BE: {
      char16_t u[2];
      size_t units = 1;
      // The inverse of the pairing in ReadOwn: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // give D83D and lower ten bits DE00.
      if (c >= 0x10000) {
        u[0] = char16_t(0xD800 + ((c - 0x10000) >> 10));
        u[1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        units = 2;
      } else {
        u[0] = char16_t(c);
      }
      // Room is checked for the whole character before the first byte is stored, so a pair is
      // never half written.
      if (room < units * 2) return 0;
      for (size_t i = 0; i < units; ++i) {
        out[2 * i + (cp == kUtf16LE ? 0 : 1)] = static_cast<unsigned char>(u[i] & 0xFF);
        out[2 * i + (cp == kUtf16LE ? 1 : 0)] = static_cast<unsigned char>(u[i] >> 8);
      }
      return units * 2;
    }
    case kUtf32LE:
    case kUtf32BE:
      if (room < 4) return 0;
      for (int i = 0; i < 4; ++i) out[cp == kUtf32LE ? i : 3 - i] = static_cast<unsigned char>(c >> (8 * i));
      return 4;
    default:
      // The thresholds pick the shortest form, the only one ReadOwn accepts. 0x20AC takes three
      // bytes: E2 82 AC.
      if (c < 0x80) {
        b[n++] = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        b[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
        b[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        b[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
        b[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else {
        b[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
        b[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        b[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
      if (room < n) return 0;
      std::memcpy(out, b, n);
      return n;
  }
}

// Reads one character of a system code page as UTF-16 into w: its length in bytes, 0 when
// the input ends inside it, -1 when it is invalid.
int ReadSystem(const RtlIconvDescriptor& d, const unsigned char* p, size_t left, wchar_t* w, int& units) {
  const unsigned cp = d.From;
  size_t len = 1;
  if (TakesNoFlags(cp)) {
    // Shift states span characters: the rest of the input goes in one call.
    units = ::MultiByteToWideChar(cp, 0, reinterpret_cast<const char*>(p), 1, w, 2);
    return units > 0 ? 1 : -1;
  }
  // Single-byte pages, and bytes below 0x80 in the others, keep the length of 1.
  if (d.MaxCharSize > 1 && p[0] >= 0x80) {
    // In this page a second byte from 0x30 to 0x39 marks a four-byte character. With only one byte
    // left the length is taken as 2, which is enough for the test below to report incomplete
    // input.
    if (cp == 54936)
      len = left >= 2 && p[1] >= 0x30 && p[1] <= 0x39 ? 4 : 2;
    else if (::IsDBCSLeadByteEx(cp, p[0]))
      len = 2;
  }
  if (len > left) return 0;
  // The flag makes undefined bytes fail with 0 instead of turning into a substitute. Two units in
  // w leave room for a surrogate pair.
  units = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p), static_cast<int>(len), w, 2);
  return units > 0 ? static_cast<int>(len) : -1;
}

// Writes one character (one or two UTF-16 units) in a system code page: its length, 0 when
// out has no room, -1 when the code page lacks the character.
int WriteSystem(unsigned cp, const wchar_t* w, int units, unsigned char* out, size_t room) {
  // Converting into a local buffer first separates the two failures: a character the page lacks
  // gives -1 even when out is full, and out is untouched unless the whole character fits.
  char buf[16];
  int n;
  // For these pages the system call fails if given WC_NO_BEST_FIT_CHARS or a pointer for the
  // default-character report, so both are omitted.
  if (TakesNoFlags(cp) || cp == 54936) {
    n = ::WideCharToMultiByte(cp, 0, w, units, buf, sizeof buf, nullptr, nullptr);
  } else {
    BOOL usedDefault = FALSE;
    // Without this flag the system could replace a character by a similar-looking one and not
    // report it through usedDefault.
    n = ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, units, buf, sizeof buf, nullptr, &usedDefault);
    if (usedDefault) return -1;
  }
  if (n <= 0) return -1;
  if (room < static_cast<size_t>(n)) return 0;
  std::memcpy(out, buf, static_cast<size_t>(n));
  return n;
}

}  // namespace

iconv_t iconv_open(const char* tocode, const char* fromcode) {
  const unsigned to = CodePageOf(tocode), from = CodePageOf(fromcode);
  // 0 must be refused explicitly: CodePageOf uses it for unknown names, while to the Windows
  // conversion calls it means the default ANSI page.
  auto usable = [](unsigned cp) { return cp != 0 && (IsOwn(cp) || ::IsValidCodePage(cp)); };
  // At least one side must be an own encoding, so "CP1251" to "KOI8-R" fails with EINVAL, while
  // "UTF-8" to "UTF-16LE" is accepted.
  if (!usable(to) || !usable(from) || (!IsOwn(to) && !IsOwn(from))) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  unsigned maxChar = 1;
  // When both sides are own encodings this is one of them too; GetCPInfo is then skipped and
  // maxChar stays 1, which nobody reads, since only ReadSystem uses it.
  const unsigned system = IsOwn(from) ? to : from;
  CPINFO info{};
  if (!IsOwn(system) && ::GetCPInfo(system, &info)) maxChar = info.MaxCharSize;
  return new (std::nothrow) RtlIconvDescriptor{from, to, maxChar};
}

int iconv_close(iconv_t cd) {
  if (cd == reinterpret_cast<iconv_t>(-1) || !cd) {
    errno = EBADF;
    return -1;
  }
  delete cd;
  return 0;
}

size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
  if (cd == reinterpret_cast<iconv_t>(-1) || !cd) return Fail(EBADF);
  if (!inbuf || !*inbuf) return 0;  // no shift state to reset or to write
  const RtlIconvDescriptor& d = *cd;
  // The caller's pointers and counts move only after a character has been both read and written.
  // On an error they still point at the character that failed, so after E2BIG the caller can
  // supply more room and call again.
  while (*inbytesleft > 0) {
    const auto* in = reinterpret_cast<const unsigned char*>(*inbuf);
    auto* out = reinterpret_cast<unsigned char*>(*outbuf);
    // Every character passes through w as one or two UTF-16 units, even between two own encodings,
    // so any reader can be paired with any writer.
    wchar_t w[2];
    int units = 0;
    int used;
    if (IsOwn(d.From)) {
      char32_t c = 0;
      used = ReadOwn(d.From, in, *inbytesleft, c);
      if (used > 0) {
        if (c >= 0x10000) {
          w[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
          w[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
          units = 2;
        } else {
          w[0] = static_cast<wchar_t>(c);
          units = 1;
        }
      }
    } else {
      used = ReadSystem(d, in, *inbytesleft, w, units);
    }
    if (used == 0) return Fail(EINVAL);
    if (used < 0) return Fail(EILSEQ);
    size_t written;
    if (IsOwn(d.To)) {
      char32_t c = static_cast<char16_t>(w[0]);
      // Joins a pair into one code point. A single unit in the surrogate range, which ReadOwn
      // never yields but a system page might, has no valid form in an own encoding and is refused.
      if (units == 2) c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[1]) - 0xDC00);
      else if (c >= 0xD800 && c <= 0xDFFF) return Fail(EILSEQ);
      written = WriteOwn(d.To, c, out, *outbytesleft);
      // WriteOwn has no result for an invalid character, so 0 can only mean lack of room;
      // WriteSystem needs the two tests below.
      if (written == 0) return Fail(E2BIG);
    } else {
      const int n = WriteSystem(d.To, w, units, out, *outbytesleft);
      if (n < 0) return Fail(EILSEQ);
      if (n == 0) return Fail(E2BIG);
      written = static_cast<size_t>(n);
    }
    *inbuf += used;
    *inbytesleft -= static_cast<size_t>(used);
    *outbuf += written;
    *outbytesleft -= written;
  }
  // Reached when all input is consumed, and at once when there was none.
  return 0;
}

#endif  // _WIN32
