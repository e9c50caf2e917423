// Scanning of date and time text piece by piece (blanks, numbers, separators, month names,
// AM/PM markers, a zone offset or a zone name) under a server date style or the locale
// settings, and the table of time-zone names with their offsets.
//
// Every scanner works on UTF-16 text (application values) and on 8-bit ASCII text (values
// as the server sends them), without allocating. Positions are 0-based indexes into the
// text and advance only on success.
#pragma once

#include "RtlSysUtils.h"
#include "RtlTypes.h"

#include <string_view>

class TTzDataZone;

// The server's date style and date order (from its "datestyle" setting).
enum TDateStyle : Byte { dsUnknown = 0, dsISO = 1, dsSQL = 2, dsPostgres = 3, dsGerman = 4, dsRedwood = 5 };
enum TDateOrder : Byte { doMDY = 0, doDMY = 1, doYMD = 2, doShowTime = 3, doHideTime = 4 };

// Offset value meaning "the text named no zone".
inline constexpr Integer NoTimeZoneOffset = 2147483647;

// One entry of the time-zone name table: seconds east of UTC. An abbreviation ("PST",
// "CEST") has one fixed offset; a region name ("Europe/Paris") is answered by the system's
// zone database for the instant, and its offset here is used only when the database lacks
// it.
struct TTimeZoneEntry {
  const char16_t* Name;
  Integer Offset;
  bool Daylight;
  bool Abbreviation;
};

// The table entry whose name equals name ignoring ASCII case; nullptr when none. Lock-free.
const TTimeZoneEntry* FindTimeZoneEntry(UnicodeStringView name);
const TTimeZoneEntry* FindTimeZoneEntry(std::string_view name);
// Number of entries in the table.
size_t TimeZoneEntryCount();

// A zone name found after a time: the offset it gives and, for a region of the system's
// zone database, the zone, so a caller that knows the date can take the offset of that
// instant.
struct TScannedZone {
  Integer Offset = NoTimeZoneOffset;
  const TTzDataZone* Region = nullptr;
};
// Resolves a zone token: abbreviations first, then the system's zone database (Offset is
// the zone's offset now), then the table's region names. False when nothing matches.
bool ResolveTimeZoneName(UnicodeStringView name, TScannedZone& zone);
bool ResolveTimeZoneName(std::string_view name, TScannedZone& zone);

// The order of day, month and year in a date format: the first D gives doDMY, the first E
// or Y doYMD, the first M doMDY; none doMDY.
TDateOrder GetDateOrder(UnicodeStringView format);
// "/" for dsSQL, "." for dsGerman, "-" otherwise.
char16_t GetDateSeparator(TDateStyle dateStyle);

// The scanners, for both kinds of text (Ch is char16_t or char).
template <class Ch>
void ScanBlanks(std::basic_string_view<Ch> text, size_t& pos);
// Blanks, then a run of digits. A run whose value does not fit 32 bits, or longer than 255
// digits, is not a number: false, Pos after the blanks.
template <class Ch>
bool ScanNumber(std::basic_string_view<Ch> text, size_t& pos, Integer& number, Byte& charCount);
template <class Ch>
bool ScanNumberToString(std::basic_string_view<Ch> text, size_t& pos, std::basic_string_view<Ch>& digits,
                        Byte& charCount);
// Blanks, then symbol compared ignoring case (Unicode simple folding; 8-bit text matches
// only symbols of ASCII letters). An empty symbol never matches.
template <class Ch>
bool ScanString(std::basic_string_view<Ch> text, size_t& pos, UnicodeStringView symbol);
// Blanks, then exactly ch.
template <class Ch>
bool ScanChar(std::basic_string_view<Ch> text, size_t& pos, char16_t ch);
// Moves to the next ch (true) or past the end (false); blanks are not skipped.
template <class Ch>
bool ScanToChar(std::basic_string_view<Ch> text, size_t& pos, char16_t ch);
// "JAN" ... "DEC" ignoring case; EConvertError "Month is out of range" otherwise.
template <class Ch>
Integer MonthIndex(std::basic_string_view<Ch> text);

// A date "N1 sep middle sep N3" in the order of the date style (dsUnknown: the locale's),
// the middle part a number or a month name. Two-digit years are widened. Year 0 with
// month and day 0 when the order is unknown.
template <class Ch>
bool ScanDate(std::basic_string_view<Ch> text, size_t& pos, Integer& year, Integer& month, Integer& day,
              TDateStyle dateStyle, TDateOrder dateOrder);

// A time "h[:m[:s[.f]]]" with an optional zone: "+hh", "+hhmm", "+hh:mm[:ss]", "+hhmmss"
// (hours up to 15) or a zone name. useStandard: ":" and "." without AM/PM markers (server
// text); otherwise the locale's separators and AM/PM strings. The fraction is kept to the
// microsecond, rounded at the seventh digit (a carry may give second 60, which the caller
// counts into the next minute). zone.Offset stays NoTimeZoneOffset when no zone was given.
template <class Ch>
bool ScanTime(std::basic_string_view<Ch> text, size_t& pos, Integer& hour, Integer& minute, Integer& second,
              Integer& microsecond, TScannedZone& zone, bool useStandard);
