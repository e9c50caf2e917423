// The value converters of the PostgreSQL client classes: TPgBufferConverter (variants to
// value objects, the string, memo and GUID readers both wire formats share),
// TPgBinaryConverter (parameters written straight into a Bind message, binary column
// values read straight from the wire into record slots) and TPgTextConverter (text column
// values, and parameter values inlined as SQL literals for the simple query protocol);
// with CheckTypeCorrespondence and GetPrecAndScale.
//
// The converters hold no state: every operation is static and takes the connection's
// settings (TPgConverterSettings) from its caller.
//
// Record slots (Dest): the address of the field's data in the record buffer (past its
// value-length word), or the string-heap buffer of a long string; a blob field's slot holds
// its TBlob, a value-object field's slot its TPgSharedObject (the reader creates one in an
// empty slot; the record then holds that reference), a large-object field's slot the
// object that implements IPgLargeObjectValue.
#pragma once

#include "MemData.h"
#include "PgClasses.h"
#include "PgDateTimeParser.h"
#include "PgObjects.h"
#include "PgSQLNet.h"
#include "RtlBcd.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#include <span>

class Encoding;

class TPgBufferConverter {
public:
  TPgBufferConverter() = delete;

  // "Cannot convert type" (EConvertError) for what is not a number or a number's text.
  static void VarToFmtBcd(const Variant& Value, TBcd& Bcd);
  // A date/time value object. An object held by the variant is shared (one reference
  // added), never copied; anything else gives a new object. "Cannot convert type" for
  // other kinds and other objects.
  static TSharedRef<TCustomPgTimeStamp> VarToPgDate(const Variant& Value);
  // WithTimeZone: a new object carries a zone: the local zone's offset now, or the one
  // its text named.
  static TSharedRef<TCustomPgTimeStamp> VarToPgTime(const Variant& Value, bool WithTimeZone);
  static TSharedRef<TCustomPgTimeStamp> VarToPgTimeStamp(const Variant& Value);
  // A large object's OID, or the value as an OID (0 to 4294967295; negative 32-bit values
  // as the server reads them). "Cannot convert type" / "OID value out of range".
  static Cardinal VarToOID(const Variant& Value);
  static TSharedRef<TPgNumeric> VarToPgNumeric(const Variant& Value);

  // Reads Size bytes of text into Dest with a terminating zero; Size becomes the bytes
  // (characters for ReadWideString) stored. MaxLength: the bytes (UTF-16 units) Dest holds
  // before its zero; longer text is cut at a whole character. Trim cuts trailing blanks
  // and zeros.
  static void ReadString(TPgBufferProvider& Source, Integer& Size, void* Dest, bool Trim, Integer MaxLength);
  static void ReadWideString(TPgBufferProvider& Source, Integer& Size, void* Dest, bool Trim, Integer MaxLength);
  // Appends the text to the blob in the slot at Dest; IsJsonb drops the version byte.
  static void ReadMemo(TPgBufferProvider& Source, Integer Size, void* Dest, bool IsJsonb);
  static void ReadWideMemo(TPgBufferProvider& Source, Integer Size, void* Dest, bool IsJsonb);
  // A GUID text; WithBraces adds them when missing. Dest holds 38 bytes and a zero.
  static void ReadGuid(TPgBufferProvider& Source, Integer& Size, void* Dest, bool WithBraces);

  // The blob in a blob field's slot ("Invalid BLOB" when there is none).
  static TBlob* BlobAt(void* Dest);

protected:
  // Consumes Size bytes the caller cannot store, then raises msg: the row stays in step.
  [[noreturn]] static void SkipAndRaise(TPgBufferProvider& Source, Integer Size, const UnicodeString& Msg);
  // A refcursor value: its name goes to the slot's IPgRefCursorValue.
  static void ReadCursorName(TPgBufferProvider& Source, Integer Size, void* Dest);
  // The value object in the slot at Dest, created there when the slot is empty.
  template <class T>
  static T* ObjectAt(void* Dest);
};

class TPgBinaryConverter : public TPgBufferConverter {
public:
  // Writes the parameter's int32 length and bytes at Dest's write position (-1 alone for a
  // null, an empty variant or a cursor). The length block is closed also when writing
  // fails. UseBinaryFormat: the parameter's format code is 1.
  static void WriteValue(const Variant& Value, TPgSQLNet& Dest, Word DataType, Word SubDataType,
                         const TPgConverterSettings& Connection, bool UseBinaryFormat);
  // Reads one non-null value of Size bytes (exactly those) into the slot at Dest. String
  // readers replace Size with the stored length; MaxLength as for ReadString.
  static void ReadValue(TPgBufferProvider& Source, Integer& Size, void* Dest, Word DataType, Word SubDataType,
                        bool Trim, const TPgConverterSettings& Connection, Integer MaxLength);

  // ---- Writers ----
  static void WriteSmallInt(const Variant& Value, TPgSQLNet& Dest);
  static void WriteInteger(const Variant& Value, TPgSQLNet& Dest);
  static void WriteBigInt(const Variant& Value, TPgSQLNet& Dest);
  static void WriteDouble(const Variant& Value, TPgSQLNet& Dest);
  static void WriteSingle(const Variant& Value, TPgSQLNet& Dest);
  static void WriteCurrency(const Variant& Value, TPgSQLNet& Dest, const TPgConverterSettings& Connection);
  static void WriteBoolean(const Variant& Value, TPgSQLNet& Dest);
  static void WriteString(const Variant& Value, TPgSQLNet& Dest, bool UseUnicode, Encoding* ClientEncoding,
                          bool IsJsonb, bool IsBlob);
  static void WriteWideString(const Variant& Value, TPgSQLNet& Dest, bool UseUnicode, Encoding* ClientEncoding,
                              bool IsJsonb);
  static void WriteOID(const Variant& Value, TPgSQLNet& Dest);
  static void WriteDate(const Variant& Value, TPgSQLNet& Dest);
  static void WriteTime(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes, bool WithTimeZone);
  static void WriteTimeStamp(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes, bool WithTimeZone);
  static void WriteInterval(const Variant& Value, TPgSQLNet& Dest, bool IntegerDateTimes);
  static void WriteGuid(const Variant& Value, TPgSQLNet& Dest, bool UseBinaryFormat);
  static void WriteNumeric(const Variant& Value, TPgSQLNet& Dest);

  // ---- Readers of the wire forms ----
  // numeric into a currency (ten-thousandths; fraction digits beyond four are cut).
  // EConvertError "Numeric value out of range" when it does not fit, "Cannot convert type"
  // for NaN and the infinities.
  static Currency ReadBCD(TPgBufferProvider& Source);
  // numeric into a BCD record. EBcdOverflowException when a non-zero digit lies beyond
  // the record's 64 digits; EConvertError for NaN and the infinities.
  static TBcd ReadFMTBCD(TPgBufferProvider& Source);
  static double ReadPgNumericAsFloat(TPgBufferProvider& Source);
  // Framework date-times: infinities and dates beyond the framework's range are clamped
  // to its ends; timestamptz (WithTimeZone) is moved from UTC to local time.
  static TDateTime ReadDate(TPgBufferProvider& Source);
  static TDateTime ReadTime(TPgBufferProvider& Source, bool IntegerDateTimes, bool WithTimeZone);
  static TDateTime ReadDateTime(TPgBufferProvider& Source, bool IntegerDateTimes, bool WithTimeZone);
  // Microseconds (infinities as PgPlusInfinity / PgMinusInfinity) of a time or time stamp.
  static Int64 ReadTicks(TPgBufferProvider& Source, bool IntegerDateTimes);
};

class TPgTextConverter : public TPgBufferConverter {
public:
  static void ReadValue(TPgBufferProvider& Source, Integer& Size, void* Dest, Word DataType, Word SubDataType,
                        bool Trim, const TPgConverterSettings& Connection, Integer MaxLength);

  // One parameter value as an SQL literal (quoted or bare, no cast). An unsupported data
  // type fails an assertion whose message holds its code.
  static UnicodeString ValueToText(const Variant& Value, Word DataType, Word SubDataType, bool UseUnicode,
                                   bool UnicodeServer, bool Quote, bool LoaderQuote, bool EscapeSign,
                                   bool ForceTimezone, Encoding* ClientEncoding);
  // Quotes a text as a string literal (StringQuote) with backslash escapes for control
  // characters and backslashes; E in front when EscapeSign and anything was escaped.
  // Characters beyond ASCII stay characters: the connection converts them to the client
  // encoding with the rest of the statement, so the server reads them as they are.
  static UnicodeString EscapeString(UnicodeStringView Value, bool UseUnicode, bool UnicodeServer, bool StringQuote,
                                    bool ByteaQuote, bool LoaderQuote, bool EscapeSign, Encoding* ClientEncoding);
  // Bytes as a literal: with ByteaQuote the bytea escape form (every byte outside
  // printable ASCII as \\ooo, which every server reads back exactly); otherwise as text
  // in the client encoding.
  static UnicodeString EscapeBuffer(std::span<const Byte> Value, bool UseUnicode, bool UnicodeServer,
                                    bool StringQuote, bool ByteaQuote, bool LoaderQuote, bool EscapeSign,
                                    Encoding* ClientEncoding);
  static UnicodeString BlobToText(const Variant& Value, bool UseUnicode, bool UnicodeServer, bool StringQuote,
                                  bool ByteaQuote, bool LoaderQuote, bool EscapeSign, Encoding* ClientEncoding);

  static UnicodeString BooleanToText(const Variant& Value);
  static UnicodeString DateToText(const Variant& Value);
  // With HasTimeZone the offset that the binary writer sends too (TimeZoneOffsetOf).
  static UnicodeString TimeToText(const Variant& Value, bool HasTimeZone);
  static UnicodeString TimeStampToText(const Variant& Value, bool HasTimeZone);
  static UnicodeString IntervalToText(const Variant& Value);
  static UnicodeString LargeObjectToText(const Variant& Value);
  static UnicodeString GUIDToText(const Variant& Value);
  // Shortest text that reads back to the same double ("Infinity", "-Infinity", "NaN").
  static UnicodeString FloatToText(double Value);

  // The strict 64-bit integer of a text value.
  static Int64 GetInt64(TPgBufferProvider& Source, Integer Size);
  // money text in any currency format: digits, "(" or "-" for the sign; cents.
  static double ReadCurrency(std::string_view Text);
  // bytea in escape form / hex form into a new piece appended to Blob.
  static void ReadBlob(TPgBufferProvider& Source, Integer Size, TBlob* Blob);
  static void ReadBlobAsHex(TPgBufferProvider& Source, Integer Size, TBlob* Blob);
};

// The zone offset (seconds east of UTC) a time with zone travels with: the one its text
// named, else the local zone's offset now. Both wire formats send this one.
Integer TimeZoneOffsetOf(const TCustomPgTimeStamp& Value);

// True when an output parameter of type ParamDataType may take a result column of
// FieldDataType.
bool CheckTypeCorrespondence(Word ParamDataType, Word FieldDataType);
// "precision[,scale]" with blanks around each part; empty gives 0, 0. The integer
// conversion's error passes.
void GetPrecAndScale(UnicodeStringView Value, Integer& Precision, Integer& Scale);
