// Raw memory and fixed-width text helpers of the record store: memory copy, UTF-16 string
// length and copy, trimming of trailing blanks and zeros, and the time-stamp record to
// date-time conversion.
#pragma once

#include "RtlDateTime.h"
#include "RtlTypes.h"

// {Time: milliseconds of the day, Date: days since 0001-01-01 plus one} -> date-time.
// EConvertError "'<Date>.<Time>' is not a valid timestamp" for Time < 0 or Date <= 0.
TDateTime TimeStampToDateTime(const TTimeStamp& timeStamp);

// Copies count bytes (overlapping ranges are fine); count <= 0 copies nothing.
void CopyBuffer(const void* source, void* dest, Integer count);

// Copies units of source up to its terminating zero or maxLen units, then a zero unit.
// dest needs room for maxLen + 1 units. Answers dest.
char16_t* StrLCopyW(char16_t* dest, const char16_t* source, Integer maxLen);
// Units before the terminating zero.
Integer StrLenW(const char16_t* s);

// In place: drops trailing blanks (32) and zeros of the first len characters, writes a
// zero after what remains and answers its length. The buffer needs room for one more
// character after len.
Integer StrTrim(char* buffer, Integer len);
Integer StrTrimW(char16_t* buffer, Integer len);
// Copies of the first len characters (-1: up to the terminating zero) without trailing
// blanks and zeros.
AnsiString StrTrimmed(const char* source, Integer len = -1);
UnicodeString StrTrimmedW(const char16_t* source, Integer len = -1);
