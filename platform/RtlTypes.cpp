#include "RtlTypes.h"

#include <cstdint>
#include <cstring>

namespace {

// Decodes one code point from UTF-16; returns -1 on an unpaired surrogate.
long NextUtf16(UnicodeStringView s, size_t& i) {
  char32_t c = s[i++];
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    } else {
      return -1;
    }
  } else if (c >= 0xDC00 && c <= 0xDFFF) {
    return -1;
  }
  return static_cast<long>(c);
}

void PutUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point from UTF-8; returns -1 on an invalid, overlong or truncated sequence.
long NextUtf8(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { extra = 1; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; c = b0 & 0x07; min = 0x10000; }
  else return -1;
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  return static_cast<long>(c);
}

void PutUtf16(char32_t c, UnicodeString& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The bytes of the UTF-8 form; an unpaired surrogate counts as U+FFFD (3 bytes). Sizing the
// result first means it never grows: a grown buffer would leave a copy of its old contents
// (a password, say) in freed memory.
size_t Utf8Length(UnicodeStringView s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      n += 4;
      ++i;
    } else {
      n += 3;
    }
  }
  return n;
}

}  // namespace

bool SysUtf16ToUtf8(UnicodeStringView in, std::string& out) {
  out.clear();
  out.reserve(Utf8Length(in));
  for (size_t i = 0; i < in.size();) {
    long c = NextUtf16(in, i);
    if (c < 0) { out.clear(); return false; }
    PutUtf8(static_cast<char32_t>(c), out);
  }
  return true;
}

bool SysUtf8ToUtf16(std::string_view in, UnicodeString& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    long c = NextUtf8(in, i);
    if (c < 0) { out.clear(); return false; }
    PutUtf16(static_cast<char32_t>(c), out);
  }
  return true;
}

std::string ToUtf8(UnicodeStringView s) {
  std::string out;
  out.reserve(Utf8Length(s));
  for (size_t i = 0; i < s.size();) {
    long c = NextUtf16(s, i);
    PutUtf8(c < 0 ? 0xFFFD : static_cast<char32_t>(c), out);
  }
  return out;
}

UnicodeString FromUtf8(std::string_view s) {
  // Every byte gives at most one UTF-16 unit (a 4-byte sequence gives two), so the result
  // is written in place and trimmed once; runs of ASCII are copied without decoding.
  UnicodeString out(s.size(), u'\0');
  char16_t* d = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080u) == 0) {
        for (int k = 0; k < 8; ++k) d[k] = p[i + static_cast<size_t>(k)];
        d += 8;
        i += 8;
        continue;
      }
    }
    const auto b = p[i];
    if (b < 0x80) {
      *d++ = b;
      ++i;
      continue;
    }
    const size_t start = i;
    long c = NextUtf8(s, i);
    if (c < 0) { i = start + 1; c = 0xFFFD; }
    if (c < 0x10000) {
      *d++ = static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      *d++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *d++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

UnicodeString FromLatin1(std::string_view s) {
  UnicodeString out(s.size(), u'\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
  return out;
}
