// PostgreSQL value objects: time stamps, dates, times (days from 2000-01-01 and
// microseconds since midnight, with plus and minus infinity), intervals and numerics
// (base-10000 groups), as shared, reference-counted objects, with the conversions between
// the server's forms, the framework's date-time, SQL time-stamp and BCD types, and text;
// the large-object blob (TPgSQLLargeObject) and the ref-cursor value (TPgRefCursor).
//
// Texts meant for the server (ToServerText, FormatIso) never depend on the locale: "-",
// ":" and "." always. The locale-dependent forms (GetAsString, ConvertToString with the
// process-wide format settings) are for the application.
#pragma once

#include "MemData.h"
#include "PgClasses.h"
#include "PgDateTimeParser.h"
#include "RtlBcd.h"
#include "RtlDateTime.h"
#include "RtlSysUtils.h"
#include "RtlTypes.h"

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

inline constexpr Int64 PgTicksPerDay = 86400000000LL;
// Framework date-time of PostgreSQL's day 0 (2000-01-01).
inline constexpr Integer PgDateDelta = 36526;
inline constexpr Int64 PgPlusInfinity = std::numeric_limits<Int64>::max();
inline constexpr Int64 PgMinusInfinity = std::numeric_limits<Int64>::min();
// A date column's infinities on the wire (and in TPgDate's day count).
inline constexpr Integer PgDatePlusInfinity = std::numeric_limits<Integer>::max();
inline constexpr Integer PgDateMinusInfinity = std::numeric_limits<Integer>::min();

// Base of the value objects: a null flag, true after construction.
class TPgSharedObject : public TSharedObject {
  RTL_CLASS(TPgSharedObject, TSharedObject)
  virtual bool GetIsNull() const { return FIsNull; }
  virtual UnicodeString GetAsString() const;
  virtual void SetAsString(UnicodeStringView Value);
  virtual void Assign(const TPgSharedObject* Source);

protected:
  bool FIsNull = true;
};

// Days from 2000-01-01 and microseconds since midnight. Ticks PgPlusInfinity and
// PgMinusInfinity (with day 0) are the infinities.
class TCustomPgTimeStamp : public TPgSharedObject {
  RTL_CLASS(TCustomPgTimeStamp, TPgSharedObject)
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTime(TDateTime Value);
  virtual TSQLTimeStamp GetAsSQLTimeStamp() const;
  virtual void SetAsSQLTimeStamp(const TSQLTimeStamp& Value);
  // 0 while the object is not of a zone-carrying kind.
  virtual Integer GetTimeZoneOffset() const { return 0; }
  void Assign(const TPgSharedObject* Source) override;
  // -1, 0, 1: null first, then minus infinity, the values in time order, plus infinity.
  virtual int Compare(const TCustomPgTimeStamp* Value) const;

  Integer Days() const { return FDays; }
  Int64 Ticks() const { return FTicks; }
  bool HasTimeZone() const { return FHasTimeZone; }
  void SetDays(Integer Value);
  void SetTicks(Int64 Value);
  bool IsInfinity() const { return FTicks == PgPlusInfinity || FTicks == PgMinusInfinity; }
  void DecodeDate(Integer& Year, Integer& Month, Integer& Day) const;
  void DecodeTime(Integer& Hour, Integer& Minute, Integer& Second, Integer& Microsecond) const;
  void DecodeDateTime(Integer& Year, Integer& Month, Integer& Day, Integer& Hour, Integer& Minute,
                      Integer& Second, Integer& Microsecond) const;

  // Text of a value by a format (empty: "C"); "infinity" / "-infinity" for the
  // infinities. With HasTimeZone the zone ("+01", "-05:30") follows, then " BC" for a
  // negative year when the format showed a date. The first form uses the process-wide
  // settings, the second the given ones.
  static UnicodeString ConvertToString(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                       UnicodeStringView Format);
  static UnicodeString ConvertToString(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                                       UnicodeStringView Format, const TFormatSettings& Settings);

  // What FormatIso writes.
  enum TIsoKind : Byte { ikDate, ikTime, ikTimeStamp };
  // PostgreSQL's own ISO text ("2024-03-01 10:00:00.5+01", "0044-03-15 BC", "infinity"):
  // fraction digits only as far as they are not zero. Writes at most IsoMaxChars bytes,
  // answers how many.
  static constexpr size_t IsoMaxChars = 64;
  static size_t FormatIso(char* Buffer, Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset,
                          TIsoKind Kind);
  static UnicodeString FormatIso(Integer Days, Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset, TIsoKind Kind);

  // Reads a date and/or a time. UseDateStyle: the server's text under DateStyle and
  // DateOrder; otherwise the application's text under the locale settings. The offset is
  // that of the zone the text named (a region name at that instant), else
  // NoTimeZoneOffset; the value is not moved. "infinity" and "-infinity" whenever a date is
  // read. EConvertError "Invalid TIMESTAMP string" / "Invalid DATE string" / "Invalid TIME
  // string", or a range error.
  static void FromString(UnicodeStringView Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset, bool DateUsed,
                         bool TimeUsed, bool UseDateStyle, TDateStyle DateStyle, TDateOrder DateOrder);
  static void FromString(std::string_view Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset, bool DateUsed,
                         bool TimeUsed, bool UseDateStyle, TDateStyle DateStyle, TDateOrder DateOrder);

  // Proleptic Gregorian calendar without a year 0: 1 BC is year -1.
  static void InternalDecodeDate(Integer Days, Integer& Year, Integer& Month, Integer& Day);
  static Integer InternalEncodeDate(Integer Year, Integer Month, Integer Day);
  static void InternalDecodeTime(Int64 Ticks, Integer& Hour, Integer& Minute, Integer& Second, Integer& Microsecond);
  // Hour 0-23, Minute and Second 0-59, Microsecond 0-999999.
  static Int64 InternalEncodeTime(Integer Hour, Integer Minute, Integer Second, Integer Microsecond);
  static void InternalDecodeDateTime(Integer Days, Int64 Ticks, Integer& Year, Integer& Month, Integer& Day,
                                     Integer& Hour, Integer& Minute, Integer& Second, Integer& Microsecond);
  static void InternalEncodeDateTime(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute,
                                     Integer Second, Integer Microsecond, Integer& Days, Int64& Ticks);

protected:
  Integer FDays = 0;
  Int64 FTicks = 0;
  bool FHasTimeZone = false;
};

class TPgTimeStamp : public TCustomPgTimeStamp {
  RTL_CLASS(TPgTimeStamp, TCustomPgTimeStamp)
  UnicodeString GetAsString() const override;
  void SetAsString(UnicodeStringView Value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime Value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& Value) override;
  Integer GetTimeZoneOffset() const override { return FHasTimeZone ? FTimeZoneOffset : 0; }
  void Assign(const TPgSharedObject* Source) override;
  Integer TimeZoneOffset() const { return FTimeZoneOffset; }
  // The value carries this zone (seconds east of UTC); NoTimeZoneOffset: none.
  void SetTimeZoneOffset(Integer Value) {
    FTimeZoneOffset = Value;
    FHasTimeZone = Value != NoTimeZoneOffset;
  }

  // Framework date-time (clamped to its range; the infinities give its ends).
  static TDateTime ToDateTime(Integer Days, Int64 Ticks);
  // Milliseconds of the date-time, as the framework keeps them.
  static void FromDateTime(TDateTime Value, Integer& Days, Int64& Ticks);
  // Fractions are milliseconds.
  static void FromSQLTimeStamp(const TSQLTimeStamp& Value, Integer& Days, Int64& Ticks);
  // Infinities give 0001-01-01 and 9999-12-31 23:59:59.999; a year beyond the record
  // raises EConvertError.
  static void ToSQLTimeStamp(Integer Days, Int64 Ticks, TSQLTimeStamp& Value);
  // Text in local time: a value that named a zone is moved from it to the local zone,
  // TimeZoneOffset keeping the named one; a value without a zone is local time as it
  // stands (TimeZoneOffset: the local zone's at that time).
  static void FromString(UnicodeStringView Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                         TDateStyle DateStyle, TDateOrder DateOrder);
  static void FromString(std::string_view Value, Integer& Days, Int64& Ticks, Integer& TimeZoneOffset,
                         TDateStyle DateStyle, TDateOrder DateOrder);

protected:
  Integer FTimeZoneOffset = NoTimeZoneOffset;
};

// A date: only the day count. PgDatePlusInfinity and PgDateMinusInfinity are its
// infinities.
class TPgDate : public TCustomPgTimeStamp {
  RTL_CLASS(TPgDate, TCustomPgTimeStamp)
  UnicodeString GetAsString() const override;
  void SetAsString(UnicodeStringView Value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime Value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& Value) override;

  static TDateTime ToDateTime(Integer Days);
  static void FromDateTime(TDateTime Value, Integer& Days);
  static void FromSQLTimeStamp(const TSQLTimeStamp& Value, Integer& Days);
  static UnicodeString ConvertToString(Integer Days, UnicodeStringView Format);
  static void FromString(UnicodeStringView Value, Integer& Days, TDateStyle DateStyle, TDateOrder DateOrder);
  static void FromString(std::string_view Value, Integer& Days, TDateStyle DateStyle, TDateOrder DateOrder);
};

// A time of day: only the ticks (24:00:00 is 86400000000).
class TPgTime : public TCustomPgTimeStamp {
  RTL_CLASS(TPgTime, TCustomPgTimeStamp)
  UnicodeString GetAsString() const override;
  void SetAsString(UnicodeStringView Value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime Value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& Value) override;
  Integer GetTimeZoneOffset() const override { return FHasTimeZone ? FTimeZoneOffset : 0; }
  void Assign(const TPgSharedObject* Source) override;
  Integer TimeZoneOffset() const { return FTimeZoneOffset; }
  // The value carries this zone (seconds east of UTC); NoTimeZoneOffset: none.
  void SetTimeZoneOffset(Integer Value) {
    FTimeZoneOffset = Value;
    FHasTimeZone = Value != NoTimeZoneOffset;
  }

  static TDateTime ToDateTime(Int64 Ticks);
  static void FromDateTime(TDateTime Value, Int64& Ticks);
  static void FromSQLTimeStamp(const TSQLTimeStamp& Value, Int64& Ticks);
  static UnicodeString ConvertToString(Int64 Ticks, bool HasTimeZone, Integer TimeZoneOffset, UnicodeStringView Format);
  // Without a zone in the text and without a date style, TimeZoneOffset becomes the local
  // zone's offset now; the ticks are never moved.
  static void FromString(UnicodeStringView Value, Int64& Ticks, Integer& TimeZoneOffset, TDateStyle DateStyle,
                         TDateOrder DateOrder);
  static void FromString(std::string_view Value, Int64& Ticks, Integer& TimeZoneOffset, TDateStyle DateStyle,
                         TDateOrder DateOrder);

protected:
  Integer FTimeZoneOffset = NoTimeZoneOffset;
};

// Months, days and seconds (microseconds in the fraction).
class TPgInterval : public TPgSharedObject {
  RTL_CLASS(TPgInterval, TPgSharedObject)
  UnicodeString GetAsString() const override;
  void SetAsString(UnicodeStringView Value) override;
  void Assign(const TPgSharedObject* Source) override;

  Integer Days() const { return FDays; }
  Integer MonthsFull() const { return FMonths; }
  double SecondsFull() const { return FSeconds; }
  // Each clears the null flag only when the value changes.
  void SetDays(Integer Value);
  void SetMonths(Integer Value);
  void SetSeconds(double Value);

  // PostgreSQL's text ("1 year 2 mons 3 days 01:02:03.5", "-1 mons -00:01:00",
  // "00:00:00").
  static UnicodeString ConvertToString(Integer Months, Integer Days, double Seconds);
  // EConvertError "Invalid interval string".
  static void FromString(UnicodeStringView Value, Integer& Months, Integer& Days, double& Seconds);
  static void FromString(std::string_view Value, Integer& Months, Integer& Days, double& Seconds);

protected:
  Integer FMonths = 0;
  Integer FDays = 0;
  double FSeconds = 0;
};

// A numeric as the server's binary form carries it: base-10000 groups, most significant
// first, the power of 10000 of the first group, sign (or NaN, infinities) and display
// scale. Leading and trailing zero groups are never stored (zero has no groups).
class TPgNumeric : public TPgSharedObject {
  RTL_CLASS(TPgNumeric, TPgSharedObject)
  static constexpr Integer SignPositive = 0;
  static constexpr Integer SignNegative = 0x4000;
  static constexpr Integer SignNaN = 0xC000;
  static constexpr Integer SignPlusInfinity = 0xD000;
  static constexpr Integer SignMinusInfinity = 0xF000;
  static constexpr Integer MaxDigitCount = 250;

  using TDigitArray = std::vector<Word>;

  TPgNumeric() = default;
  // ADigitCount zero groups to be filled by the caller; not null.
  TPgNumeric(Integer ADigitCount, Integer AWeight, Integer AScale, Integer ASign);

  // No groups, weight, sign and scale 0; the null flag stays.
  void Clear();
  void Assign(const TPgSharedObject* Source) override;

  // Application text: "." or the locale's decimal separator, exponents, "NaN",
  // "Infinity", "-Infinity". EConvertError "Invalid NUMERIC string: '<text>'".
  void SetAsString(UnicodeStringView Value) override;
  void SetAsString(std::string_view Value);
  // The locale's decimal separator, trailing fraction zeros dropped; empty when null.
  UnicodeString GetAsString() const override;
  // The server's form: "." and exactly the display scale's fraction digits (more when
  // the groups hold more), "NaN", "Infinity", "-Infinity".
  std::string ToServerText() const;

  // Through the shortest 15-digit decimal form (18 for whole values); NaN and the
  // infinities become the numeric ones.
  void SetAsFloat(double Value);
  // The nearest double; NaN and the infinities as such.
  double GetAsFloat() const;
  void SetAsBCD(const TBcd& Value);
  // Rounded to 64 digits when it has more; EBcdOverflowException when the integer part
  // alone has more; EConvertError for NaN and the infinities.
  TBcd GetAsBCD() const;
  void SetAsLargeint(Int64 Value);
  // EConvertError "Cannot convert type" for a fraction, NaN or an infinity, "Numeric
  // value out of range" beyond 64 bits.
  Int64 GetAsLargeint() const;
  void SetAsInteger(Integer Value) { SetAsLargeint(Value); }
  Integer GetAsInteger() const;

  Integer DigitCount() const { return static_cast<Integer>(FDigits.size()); }
  const TDigitArray& Digits() const { return FDigits; }
  // A group for the binary reader (0 to 9999).
  void SetDigit(Integer Index, Word Value) { FDigits.at(static_cast<size_t>(Index)) = Value; }
  Integer Weight() const { return FWeight; }
  Integer Sign() const { return FSign; }
  Integer Scale() const { return FScale; }

  // The same answers straight from the wire's fields, without an object.
  static double ToFloat(Integer Weight, Integer Sign, std::span<const Word> Digits);
  static Int64 ToLargeint(Integer Weight, Integer Sign, std::span<const Word> Digits);
  // The server's form into Buffer; answers the length, or 0 when Capacity is too small.
  static size_t ToServerText(char* Buffer, size_t Capacity, Integer Weight, Integer Sign, Integer Scale,
                             std::span<const Word> Digits);

private:
  void SetDigitCount(Integer Count);
  // Sets the value from decimal digits (no point) with intDigits of them before the point.
  void SetFromDigits(std::string_view digits, Integer intDigits, Integer scale, bool negative);
  void Strip();
  template <class Ch>
  bool ParseText(std::basic_string_view<Ch> value);

  Integer FWeight = 0;
  Integer FSign = 0;
  Integer FScale = 0;
  TDigitArray FDigits;
};

// Days and Ticks plus Span microseconds, carried into the days. The infinities stay.
void AddTimeSpan(Integer& Days, Int64& Ticks, Int64 Span);
// From UTC to local time by Offset seconds (or the local zone's offset at that instant).
void UTCTimeToLocalTime(Integer& Days, Int64& Ticks);
void UTCTimeToLocalTime(Integer& Days, Int64& Ticks, Integer Offset);
// From local time to UTC (the local zone's offset at that wall-clock time, or Offset).
void LocalTimeToUTCTime(Integer& Days, Int64& Ticks);
void LocalTimeToUTCTime(Integer& Days, Int64& Ticks, Integer Offset);

// ==== Large objects and ref cursors (PgObjectsLargeObject.cpp) ===================================

class TPgSQLConnection;

// A blob whose content lives in a server large object, identified by its OID (0: none yet).
// Cached, reads and writes work on the pieces in memory (loaded from the server object on
// first use) and WriteBlob stores them; uncached, they go to the server object. Every server
// access needs the connection open and inside a transaction, and the connection must outlive
// the object (or the object be disconnected first).
class TPgSQLLargeObject : public TCompressedBlob, public IPgLargeObjectValue {
  RTL_CLASS(TPgSQLLargeObject, TCompressedBlob)
  // Empty, 8-bit, cached.
  explicit TPgSQLLargeObject(IPgLargeObjectConnection* Connection);

  void Disconnect() override;
  // Loads the content first when there is an OID and it has not been read.
  Cardinal GetSize() override;
  void SetSize(Cardinal Value) override;
  void FreeBlob() override;
  Cardinal Read(Cardinal Position, Cardinal Count, void* Dest) override;
  void Write(Cardinal Position, Cardinal Count, const void* Source) override;
  void Clear() override;
  void Truncate(Cardinal NewSize) override;
  void Commit() override;
  void Cancel() override;
  virtual IPgLargeObjectConnection* GetConnection() const { return FConnection; }
  // For an object made without a connection: the connection that is to store it.
  void SetConnection(IPgLargeObjectConnection* Value) noexcept { FConnection = Value; }

  // The same server object on the same connection, content not yet read.
  TSharedRef<TPgSQLLargeObject> CreateClone() const;
  TPgSQLProtocol* GetProtocol() const;
  bool IsCreated() const noexcept { return FOID != 0; }
  Cardinal GetOID() const noexcept { return FOID; }
  // The OID before the last change not yet saved; GetOID when unchanged.
  Cardinal GetOldOID() const noexcept { return FOldOID; }
  // Another OID closes the object and keeps the previous one as the old OID.
  void SetOID(Cardinal Value);
  void ResetOldOID() noexcept { FOldOID = FOID; }
  // The converters' view: the OID, and an OID just read from the server (unchanged value).
  Cardinal GetLargeObjectOID() const override { return FOID; }
  void SetReadLargeObjectOID(Cardinal Oid) override {
    SetOID(Oid);
    ResetOldOID();
  }
  bool GetCached() const noexcept { return FCached; }
  void SetCached(bool Value) noexcept { FCached = Value; }
  bool GetIsOpened() const noexcept { return FIsOpened; }
  bool GetIsRead() const noexcept { return FIsRead; }

  // A new server object chosen by the server, opened.
  void CreateObject();
  // Opens the server object for reading and writing at offset 0.
  void OpenObject();
  // Closes the server object when it is open; never fails.
  void CloseObject() noexcept;
  // Moves the server object's offset; answers the new one.
  Integer Seek(Integer Offset, Integer Origin);
  // Cached objects: stores the pieces as the whole content of the server object (created when
  // there is none), then closes it.
  void WriteBlob();
  // Replaces the pieces by the server object's content, then closes it.
  void ReadBlob();
  // Raises unless the connection is set, connected and inside a transaction.
  void CheckConnection() const;
  void CheckCreated();
  void CheckOpened();

protected:
  ~TPgSQLLargeObject() override;

  IPgLargeObjectConnection* FConnection = nullptr;
  Cardinal FOID = 0;
  Cardinal FOldOID = 0;
  Integer FObjHandle = 0;
  bool FIsOpened = false;
  bool FIsRead = false;
  Integer FPosition = 0;
  bool FCached = true;

private:
  // The engine's IdleReadyCount when the descriptor was opened: once it changed, the
  // transaction that owned the descriptor is over and the number may name another object's.
  Int64 FOpenedAt = 0;
  bool DescriptorCurrent() const noexcept;
  // Cached objects with an OID: the server content before the pieces are first used.
  void CheckRead();
};

// Class-level helpers for the value converters.
class TPgObjectsUtils {
public:
  // An OID just read from the server counts as unchanged.
  static void LargeObjectResetOldOID(TPgSQLLargeObject* Obj) { Obj->ResetOldOID(); }
};

// A cursor that a server function opened and returned by name (a refcursor value), with the
// connection it lives on. The server cursor lives until its transaction ends; this object
// does not close it.
class TPgRefCursor : public TPgCursor, public IPgRefCursorValue {
  RTL_CLASS(TPgRefCursor, TPgCursor)
  TPgRefCursor() = default;

  // The name read from a refcursor column; the connection stays.
  void AssignCursorName(const UnicodeString& Name) override { FCursorName = Name; }

  void Assign(TPgSQLConnection* Connection, const UnicodeString& CursorName) {
    FConnection = Connection;
    FCursorName = CursorName;
  }
  // A name is known (a null refcursor value leaves none).
  bool CanFetch() override { return !FCursorName.empty(); }
  TPgSQLConnection* GetConnection() const noexcept { return FConnection; }
  // As the server reported it.
  const UnicodeString& GetCursorName() const noexcept { return FCursorName; }
  // The name as one SQL identifier: in double quotes, inner quotes doubled; a dot is part of
  // the name. The engine's cursor road (qtCursor) takes GetCursorName and quotes it itself.
  UnicodeString GetQuotedCursorName() const;

protected:
  ~TPgRefCursor() override = default;

  TPgSQLConnection* FConnection = nullptr;
  UnicodeString FCursorName;
};
