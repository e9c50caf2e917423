// Basic run-time library types shared by every unit: integer aliases, the string kinds
// and byte arrays. Strings are UTF-16 (UnicodeString) or 8-bit (AnsiString, code page
// carried by the caller); byte arrays are TBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Byte = std::uint8_t;
using ShortInt = std::int8_t;
using Word = std::uint16_t;
using SmallInt = std::int16_t;
using Cardinal = std::uint32_t;
using LongWord = std::uint32_t;
using Integer = std::int32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using NativeInt = std::intptr_t;
using NativeUInt = std::uintptr_t;
using WideChar = char16_t;
using AnsiChar = char;

using UnicodeString = std::u16string;
using WideString = std::u16string;
using UnicodeStringView = std::u16string_view;
using AnsiString = std::string;      // 8-bit text in some code page
using RawByteString = std::string;   // 8-bit bytes, no code page
using UTF8String = std::string;      // 8-bit text holding UTF-8
using TBytes = std::vector<Byte>;

// Plain UTF-16 <-> UTF-8 conversion of the operating system (the role of
// WideCharToMultiByte/MultiByteToWideChar with code page 65001). Unpaired surrogates and
// invalid UTF-8 are failures: the functions return false and leave `out` empty.
bool SysUtf16ToUtf8(UnicodeStringView in, std::string& out);
bool SysUtf8ToUtf16(std::string_view in, UnicodeString& out);

// Lenient forms for messages and diagnostics: invalid input becomes U+FFFD / '?'.
std::string ToUtf8(UnicodeStringView s);
UnicodeString FromUtf8(std::string_view s);
// ASCII/Latin-1 widening, for literals and numbers.
UnicodeString FromLatin1(std::string_view s);
