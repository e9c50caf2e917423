/*
 * Converts time stamps to date-times and copies, measures and trims text; no state is shared, and
 * the char and char16_t trimmers run the same templates, one cutting in place, the other only
 * finding the length to copy.
 */
#include "MemUtils.h"

#include "RtlSysUtils.h"

#include <cstring>

TDateTime TimeStampToDateTime(const TTimeStamp& timeStamp) {
  if (timeStamp.Time < 0 || timeStamp.Date <= 0)
    throw EConvertError(Format(u"'%d.%d' is not a valid timestamp", timeStamp.Date, timeStamp.Time));
  const double d = static_cast<double>(timeStamp.Date) - DateDelta;
  const double t = static_cast<double>(timeStamp.Time) / MSecsPerDay;
  // Before day zero the fraction still counts forward from midnight, so it is subtracted: day -1
  // at 06:00 gives -1.25, not -0.75.
  return d < 0 ? d - t : d + t;
}

void CopyBuffer(const void* source, void* dest, Integer count) {
  if (count <= 0) return;
  std::memmove(dest, source, static_cast<size_t>(count));
}

char16_t* StrLCopyW(char16_t* dest, const char16_t* source, Integer maxLen) {
  Integer i = 0;
  // Testing the limit first keeps a source with no zero in its first maxLen units from being read
  // beyond them.
  for (; i < maxLen && source[i]; ++i) dest[i] = source[i];
  dest[i] = u'\0';
  return dest;
}

Integer StrLenW(const char16_t* s) {
  Integer n = 0;
  while (s[n]) ++n;
  return n;
}

namespace {

template <class C>
Integer TrimInPlace(C* buffer, Integer len) {
  Integer n = len;
  while (n > 0 && (buffer[n - 1] == C(0) || buffer[n - 1] == C(' '))) --n;
  // A negative len skips the loop; the clamp then puts the zero at index 0.
  buffer[n < 0 ? 0 : n] = C(0);
  return n < 0 ? 0 : n;
}

template <class C>
Integer TrimmedLength(const C* source, Integer len) {
  Integer n = len;
  while (n > 0 && (source[n - 1] == C(0) || source[n - 1] == C(' '))) --n;
  return n < 0 ? 0 : n;
}

}  // namespace

Integer StrTrim(char* buffer, Integer len) { return TrimInPlace(buffer, len); }

Integer StrTrimW(char16_t* buffer, Integer len) { return TrimInPlace(buffer, len); }

AnsiString StrTrimmed(const char* source, Integer len) {
  if (!source) return AnsiString();
  // TrimmedLength would turn a negative len into 0, so the text is measured first.
  if (len < 0) len = static_cast<Integer>(std::strlen(source));
  return AnsiString(source, static_cast<size_t>(TrimmedLength(source, len)));
}

UnicodeString StrTrimmedW(const char16_t* source, Integer len) {
  if (!source) return UnicodeString();
  if (len < 0) len = StrLenW(source);
  return UnicodeString(source, static_cast<size_t>(TrimmedLength(source, len)));
}
