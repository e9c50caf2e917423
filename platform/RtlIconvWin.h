// iconv on Windows (Windows builds only): the POSIX conversion interface over the system's
// code pages (MultiByteToWideChar, WideCharToMultiByte), for the encodings of CLRClasses.
// One side of every descriptor is UTF-16 in this machine's byte order ("UTF-16LE"); the
// other a charset name as the POSIX systems know it ("CP1251", "KOI8-R", "UTF-8", ...).
// Characters are converted one at a time, so errno tells exactly as iconv(3) does: E2BIG
// (no room), EILSEQ (a character the other side lacks, or invalid input), EINVAL (input
// ends inside a character).
#pragma once

#ifdef _WIN32

#include <cstddef>

struct RtlIconvDescriptor;
using iconv_t = RtlIconvDescriptor*;

// (iconv_t)-1 with errno EINVAL when either name is unknown.
iconv_t iconv_open(const char* tocode, const char* fromcode);
std::size_t iconv(iconv_t cd, char** inbuf, std::size_t* inbytesleft, char** outbuf, std::size_t* outbytesleft);
int iconv_close(iconv_t cd);

#endif  // _WIN32
