// The type map: OID x type modifier x switches -> internal type, length, scale, slot size.
#include "PgClasses.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Switches passed with each DetectDataType call, as opposed to those the map reads from the
// connection's settings. The defaults are the common case, so a constant below names only what it
// changes.
struct Opts {
  bool LongStrings = true;
  bool FlatBuffers = true;
  bool OIDAsInt = false;
  bool EnableFMTBCD = false;
  bool CursorAsString = false;
  bool UnknownAsString = false;
  bool FieldsAsText = false;
};

// What the map should yield. DataType is the type the value is handled as, SubDataType keeps what
// the server sent: an int8 without FMTBCD is dtFloat with dtInt64 beneath.
struct Want {
  Word DataType;
  Word SubDataType;
  // In characters or bytes after scaling. It is 0 where no length is known or where it is too big
  // to keep, as with varchar(70000); a varchar(300) turned into a memo by short strings keeps its
  // 300.
  Integer Length;
  // For times and timestamps this is the modifier minus 6: timestamp(3) gives -3 and time(0) gives
  // -6. No modifier gives 0, the same as the full precision of 6.
  Integer Scale;
  // Bytes the value takes in the record. A narrow string stored in place needs its length plus 3,
  // so 30 gives 33; the ten-character wide string needs 24. Extended strings take 10 whatever
  // their length, memos 8.
  Cardinal Size;
  // Set only for the bpchar rows, whether they are stored in place or as extended strings.
  bool Fixed = false;
};

// One row of the map: the server's type and modifier, the connection's settings, the switches of
// the call, and the result.
struct TypeCase {
  const char* Name;
  Cardinal Oid;
  Integer Typmod;  // -1: none
  TPgSQLTypeSettings Conn;
  Opts O;
  Want W;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.Name; }

// Packs precision and scale the way the server does: precision in the upper 16 bits, scale in the
// low 11, plus 4. NumMod(10, 2) is 655360 + 2 + 4 = 655366. The mask keeps a negative scale out of
// the precision bits: -2 becomes 2046.
constexpr Integer NumMod(Integer precision, Integer scale) { return ((precision << 16) | (scale & 0x7FF)) + 4; }

TPgSQLTypeSettings Conn() { return {}; }
// Sets the client's bytes per character, which multiply the declared length: varchar(10) has
// modifier 14, so 10 characters, and at 3 bytes each a length of 30.
TPgSQLTypeSettings CharLen(Integer n) {
  TPgSQLTypeSettings s;
  s.FCharLength = n;
  return s;
}
// With Unicode on, lengths stay in characters: varchar(10) keeps 10 and becomes a wide string.
TPgSQLTypeSettings Unicode() {
  TPgSQLTypeSettings s;
  s.FUseUnicode = true;
  s.FCharLength = 1;
  return s;
}
// The precision and scale up to which a numeric may become currency. With (18, 4), numeric(10,2)
// does, while numeric(15,5) has too many decimals and stays dtFMTBCD. So does numeric(17,2),
// although 17 is below 18: the setting is not the only bound. A numeric without a modifier never
// becomes currency. onConnection turns FMTBCD on for the connection, which works like the switch
// of the call.
TPgSQLTypeSettings Bcd(Cardinal precision, Cardinal scale, bool onConnection = false) {
  TPgSQLTypeSettings s;
  s.FBCDPrecision = precision;
  s.FBCDScale = scale;
  s.FEnableFMTBCD = onConnection;
  return s;
}
// Selects the PostgreSQL date and time types instead of dtDateTime, dtDate and dtTime; the time
// zone variant shows only in SubDataType.
TPgSQLTypeSettings PgTimeStamps() {
  TPgSQLTypeSettings s;
  s.FEnablePgTimeStamps = true;
  return s;
}
// An interval read as text follows the rules for strings of unknown length, so UnknownAsString
// makes it a string of 8191 instead of a memo.
TPgSQLTypeSettings IntervalText() {
  TPgSQLTypeSettings s;
  s.FIntervalAsString = true;
  return s;
}
// Without this setting a point arrives as a memo, with only SubDataType telling that it is one.
TPgSQLTypeSettings Geometrics() {
  TPgSQLTypeSettings s;
  s.FEnableGeometrics = true;
  return s;
}

// Designated initializers must follow the order in which Opts declares its members, so moving a
// member there can break these lines.
constexpr Opts kDefault{};
constexpr Opts kNoFlat{.FlatBuffers = false};
constexpr Opts kShortStrings{.LongStrings = false};
constexpr Opts kUnknownText{.UnknownAsString = true};
constexpr Opts kUnknownTextNoFlat{.FlatBuffers = false, .UnknownAsString = true};
constexpr Opts kFmtBcd{.EnableFMTBCD = true};
constexpr Opts kOidAsInt{.OIDAsInt = true};
constexpr Opts kCursorText{.CursorAsString = true};
constexpr Opts kAllText{.FieldsAsText = true};
constexpr Opts kAllTextUnknown{.UnknownAsString = true, .FieldsAsText = true};

class PgTypeMap : public ::testing::TestWithParam<TypeCase> {};

TEST_P(PgTypeMap, DetectDataType) {
  const TypeCase& c = GetParam();
  // The map keeps the pointer it is given, so the settings must outlive it; hence a local declared
  // first.
  const TPgSQLTypeSettings conn = c.Conn;
  TPgSQLTypes types(&conn);
  Cardinal decodedLength = 0;
  Integer scale = 0;
  // The modifier travels as unsigned, so -1 for "none" wraps to the largest Cardinal and must
  // still be recognised as none. Length and scale decoded here feed the next call, which may
  // change the scale again: numeric(1000,500) goes in with scale 500 and comes out with 32.
  types.DecodeTypeLength(static_cast<Integer>(c.Oid), static_cast<Cardinal>(c.Typmod), decodedLength, scale);

  // Start values that no row expects, so an output the map forgets to write shows up as a failure.
  // For the same reason fixed starts as the opposite of the wanted value.
  Word dataType = 999, subDataType = 999;
  Integer length = -7;
  Cardinal size = 0;
  bool fixed = !c.W.Fixed;
  // Any non-nil value: the map must clear it.
  int marker = 0;
  TObjectType* objectType = reinterpret_cast<TObjectType*>(&marker);
  // The switches are positional booleans, so two swapped ones would still compile. The literal
  // true is the one switch that Opts does not vary.
  types.DetectDataType(static_cast<Integer>(c.Oid), dataType, subDataType, static_cast<Integer>(decodedLength),
                       length, scale, size, fixed, objectType, c.O.LongStrings, c.O.FlatBuffers, c.O.OIDAsInt,
                       true, c.O.EnableFMTBCD, c.O.CursorAsString, c.O.UnknownAsString, c.O.FieldsAsText);
  EXPECT_EQ(dataType, c.W.DataType);
  EXPECT_EQ(subDataType, c.W.SubDataType);
  EXPECT_EQ(length, c.W.Length);
  EXPECT_EQ(scale, c.W.Scale);
  EXPECT_EQ(size, c.W.Size);
  EXPECT_EQ(fixed, c.W.Fixed);
  EXPECT_EQ(objectType, nullptr);
}

// Rows often come in pairs that differ in one input, to pin a boundary. Without flat buffers a
// varchar of length 30 is stored in place and one of 40 becomes an extended string; with flat
// buffers 40 stays in place. The huge modifier at 4 bytes per character would overflow 32 bits if
// multiplied unchecked, and must give a memo of length 0. Numerics without a usable modifier fall
// back to 32 and 8, and a negative scale becomes 0. As text, numeric(10,2) gets 12 characters, 2
// more than its precision.
const TypeCase kTypeCases[] = {
    // Strings and the client's bytes per character.
    {"Varchar10CharLength3", PgOidVarChar, 14, CharLen(3), kNoFlat, {dtString, dtString, 30, 0, 33}},
    {"Varchar10CharLength4Ext", PgOidVarChar, 14, CharLen(4), kNoFlat, {dtExtString, dtString, 40, 0, 10}},
    {"Varchar10CharLength4Flat", PgOidVarChar, 14, CharLen(4), kDefault, {dtString, dtString, 40, 0, 43}},
    {"Varchar10Unicode", PgOidVarChar, 14, Unicode(), kNoFlat, {dtWideString, dtWideString, 10, 0, 24}},
    {"Varchar40UnicodeExt", PgOidVarChar, 44, Unicode(), kNoFlat, {dtExtWideString, dtWideString, 40, 0, 10}},
    {"VarcharNoLength", PgOidVarChar, -1, Conn(), kDefault, {dtMemo, dtString, 0, 0, 8}},
    {"VarcharNoLengthUnicode", PgOidVarChar, -1, Unicode(), kDefault, {dtWideMemo, dtWideString, 0, 0, 8}},
    {"VarcharNoLengthUnknownText", PgOidVarChar, -1, Conn(), kUnknownText, {dtString, dtString, 8191, 0, 8194}},
    {"VarcharNoLengthUnknownTextExt", PgOidVarChar, -1, Conn(), kUnknownTextNoFlat, {dtExtString, dtString, 8191, 0, 10}},
    {"Varchar300ShortStrings", PgOidVarChar, 304, Conn(), kShortStrings, {dtMemo, dtString, 300, 0, 8}},
    {"Varchar300LongStrings", PgOidVarChar, 304, Conn(), kDefault, {dtString, dtString, 300, 0, 303}},
    {"Varchar70000", PgOidVarChar, 70004, Conn(), kDefault, {dtMemo, dtString, 0, 0, 8}},
    {"VarcharHugeCharLength4", PgOidVarChar, 0x7FFFFFFF, CharLen(4), kDefault, {dtMemo, dtString, 0, 0, 8}},
    {"VarcharModifierTooSmall", PgOidVarChar, 2, Conn(), kDefault, {dtMemo, dtString, 0, 0, 8}},
    {"Bpchar5", PgOidBpChar, 9, Conn(), kNoFlat, {dtString, dtFixedChar, 5, 0, 8, true}},
    {"Bpchar40NoFlat", PgOidBpChar, 44, Conn(), kNoFlat, {dtString, dtFixedChar, 40, 0, 43, true}},
    {"Bpchar40UnknownTextExt", PgOidBpChar, 44, Conn(), kUnknownTextNoFlat, {dtExtString, dtFixedChar, 40, 0, 10, true}},
    {"Text", PgOidText, -1, Conn(), kDefault, {dtMemo, dtMemo, 0, 0, 8}},
    {"TextUnicode", PgOidText, -1, Unicode(), kDefault, {dtWideMemo, dtMemo, 0, 0, 8}},
    {"Name", PgOidName, -1, Conn(), kNoFlat, {dtString, dtPgName, 63, 0, 66}},
    {"PgChar", PgOidChar, -1, Conn(), kDefault, {dtString, dtPgChar, 1, 0, 4}},
    {"Void", PgOidVoid, -1, Conn(), kDefault, {dtString, dtPgVoid, 0, 0, 3}},
    {"Bit8", PgOidBit, 8, Conn(), kDefault, {dtString, dtPgBit, 8, 0, 11}},
    {"VarbitNoLength", PgOidVarBit, -1, Conn(), kDefault, {dtMemo, dtPgVarBit, 0, 0, 8}},
    // Types the map does not know.
    {"Json", PgOidJson, -1, Conn(), kDefault, {dtMemo, dtUnknown, 0, 0, 8}},
    {"JsonUnknownTextExt", PgOidJson, -1, Conn(), kUnknownTextNoFlat, {dtExtString, dtUnknown, 8191, 0, 10}},
    {"Int4Array", 1007, -1, Conn(), kUnknownText, {dtString, dtUnknown, 8191, 0, 8194}},
    {"Jsonb", PgOidJsonb, -1, Conn(), kDefault, {dtMemo, dtPgJsonb, 0, 0, 8}},
    {"JsonbUnicode", PgOidJsonb, -1, Unicode(), kDefault, {dtWideMemo, dtPgJsonb, 0, 0, 8}},
    // Numbers.
    {"NumericNoModifierBcd", PgOidNumeric, -1, Conn(), kFmtBcd, {dtFMTBCD, dtPgNumeric, 32, 8, 34}},
    {"NumericNoModifierNeverCurrency", PgOidNumeric, -1, Bcd(18, 4), kFmtBcd, {dtFMTBCD, dtPgNumeric, 32, 8, 34}},
    {"Numeric10_2Currency", PgOidNumeric, NumMod(10, 2), Bcd(18, 4), kFmtBcd, {dtCurrency, dtPgNumeric, 10, 2, 8}},
    {"Numeric15_5ScaleTooBig", PgOidNumeric, NumMod(15, 5), Bcd(18, 4), kFmtBcd, {dtFMTBCD, dtPgNumeric, 15, 5, 34}},
    {"Numeric17_2TooLong", PgOidNumeric, NumMod(17, 2), Bcd(18, 4), kFmtBcd, {dtFMTBCD, dtPgNumeric, 17, 2, 34}},
    {"Numeric10_2BcdOnConnection", PgOidNumeric, NumMod(10, 2), Bcd(18, 4, true), kDefault, {dtCurrency, dtPgNumeric, 10, 2, 8}},
    {"NumericFloat", PgOidNumeric, NumMod(10, 2), Conn(), kDefault, {dtFloat, dtPgNumeric, 10, 2, 8}},
    {"NumericNoModifierFloat", PgOidNumeric, -1, Conn(), kDefault, {dtFloat, dtPgNumeric, 32, 8, 8}},
    {"Numeric1000_500Bcd", PgOidNumeric, NumMod(1000, 500), Conn(), kFmtBcd, {dtFMTBCD, dtPgNumeric, 32, 32, 34}},
    {"NumericNegativeScaleBcd", PgOidNumeric, NumMod(5, -2), Conn(), kFmtBcd, {dtFMTBCD, dtPgNumeric, 5, 0, 34}},
    {"NumericModifierTooSmall", PgOidNumeric, 1, Conn(), kFmtBcd, {dtFMTBCD, dtPgNumeric, 32, 8, 34}},
    {"NumericAsText", PgOidNumeric, NumMod(10, 2), Conn(), kAllTextUnknown, {dtString, dtPgNumeric, 12, 2, 15}},
    {"Int8Float", PgOidInt8, -1, Conn(), kDefault, {dtFloat, dtInt64, 0, 0, 8}},
    {"Int8Bcd", PgOidInt8, -1, Conn(), kFmtBcd, {dtInt64, dtInt64, 0, 0, 8}},
    {"Int8BcdOnConnection", PgOidInt8, -1, Bcd(0, 0, true), kDefault, {dtInt64, dtInt64, 0, 0, 8}},
    {"Int4", PgOidInt4, -1, Conn(), kDefault, {dtInt32, dtInt32, 0, 0, 4}},
    {"Int2", PgOidInt2, -1, Conn(), kDefault, {dtInt16, dtInt16, 0, 0, 2}},
    {"Int4AsText", PgOidInt4, -1, Conn(), kAllText, {dtMemo, dtInt32, 0, 0, 8}},
    {"Float4", PgOidFloat4, -1, Conn(), kDefault, {dtFloat, dtPgSingle, 0, 0, 8}},
    {"Money", PgOidMoney, -1, Conn(), kDefault, {dtMoney, dtMoney, 0, 0, 8}},
    {"Bool", PgOidBool, -1, Conn(), kDefault, {dtBoolean, dtBoolean, 0, 0, 2}},
    {"Bytea", PgOidBytea, -1, Conn(), kDefault, {dtBlob, dtBlob, 0, 0, 8}},
    {"Uuid", PgOidUuid, -1, Conn(), kDefault, {dtGuid, dtGuid, 38, 0, 41}},
    // Objects.
    {"OidLargeObject", PgOidOid, -1, Conn(), kDefault, {dtPgLargeObject, dtPgOID, 0, 0, 8}},
    {"OidAsInt", PgOidOid, -1, Conn(), kOidAsInt, {dtInt32, dtPgOID, 0, 0, 4}},
    {"RefCursor", PgOidRefCursor, -1, Conn(), kDefault, {dtCursor, dtCursor, 63, 0, 8}},
    {"RefCursorAsText", PgOidRefCursor, -1, Conn(), kCursorText, {dtString, dtCursor, 63, 0, 66}},
    // Dates and times.
    {"TimestamptzDateTime", PgOidTimeStampTZ, -1, Conn(), kDefault, {dtDateTime, dtPgTimeStampTZ, 0, 0, 8}},
    {"TimestamptzPg", PgOidTimeStampTZ, -1, PgTimeStamps(), kDefault, {dtPgTimeStamp, dtPgTimeStampTZ, 0, 0, 8}},
    {"Timestamp3", PgOidTimeStamp, 3, Conn(), kDefault, {dtDateTime, dtPgTimeStamp, 0, -3, 8}},
    {"Time0", PgOidTime, 0, Conn(), kDefault, {dtTime, dtPgTime, 0, -6, 8}},
    {"TimetzPg", PgOidTimeTZ, -1, PgTimeStamps(), kDefault, {dtPgTime, dtPgTimeTZ, 0, 0, 8}},
    {"Timetz", PgOidTimeTZ, 6, Conn(), kDefault, {dtTime, dtPgTimeTZ, 0, 0, 8}},
    {"DatePg", PgOidDate, -1, PgTimeStamps(), kDefault, {dtPgDate, dtPgDate, 0, 0, 8}},
    {"Date", PgOidDate, -1, Conn(), kDefault, {dtDate, dtPgDate, 0, 0, 8}},
    {"Interval", PgOidInterval, -1, Conn(), kDefault, {dtPgInterval, dtPgInterval, 0, 0, 8}},
    {"IntervalAsText", PgOidInterval, -1, IntervalText(), kUnknownText, {dtString, dtPgInterval, 8191, 0, 8194}},
    // Geometry.
    {"PointAsText", PgOidPoint, -1, Conn(), kDefault, {dtMemo, dtPgPoint, 0, 0, 8}},
    {"Point", PgOidPoint, -1, Geometrics(), kDefault, {dtPgPoint, dtPgPoint, 0, 0, 8}},
    {"Line", PgOidLine, -1, Geometrics(), kDefault, {dtPgLine, dtPgLine, 0, 0, 8}},
};

INSTANTIATE_TEST_SUITE_P(Pg, PgTypeMap, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The map must not cache the settings: changing them through the variable it points to affects the
// very next call.
TEST(PgTypeMap, SettingsAreReadAtEachCall) {
  TPgSQLTypeSettings conn;
  TPgSQLTypes types(&conn);
  Word dt = 0, sub = 0;
  Integer length = 0, scale = 0;
  Cardinal size = 0;
  bool fixed = false;
  TObjectType* ot = nullptr;
  auto detect = [&] {
    // The scale is both input and output, so it is reset to keep one call's result out of the
    // next.
    scale = 0;
    types.DetectDataType(PgOidText, dt, sub, 0, length, scale, size, fixed, ot, true, true, false, false, false,
                         false, false, false);
    return dt;
  };
  EXPECT_EQ(detect(), dtMemo);
  conn.FUseUnicode = true;
  EXPECT_EQ(detect(), dtWideMemo);
}

// Checks the decoding step on its own, including modifiers that DetectDataType would hide behind
// its fallbacks.
TEST(PgTypeMap, DecodeTypeLength) {
  const TPgSQLTypeSettings conn;
  TPgSQLTypes types(&conn);
  // Character types and numerics subtract 4 from the modifier: 14 gives 10 and 4 gives 0. Bit
  // types take it as it is, so 12 stays 12. Values too small to be valid, such as -5 for varchar
  // or 3 for numeric, count as none, and types without a length, such as int4 and text, ignore the
  // modifier.
  const struct {
    Cardinal Oid;
    Integer Typmod;
    Cardinal Length;
    Integer Scale;
  } cases[] = {
      {PgOidVarChar, 14, 10, 0},     {PgOidBpChar, 4, 0, 0},          {PgOidVarChar, -1, 0, 0},
      {PgOidTimeStampTZ, 6, 0, 0},   {PgOidTimeStampTZ, -1, 0, 0},    {PgOidTime, 2, 0, -4},
      {PgOidBit, 12, 12, 0},         {PgOidVarBit, -1, 0, 0},         {PgOidNumeric, NumMod(12, 3), 12, 3},
      {PgOidNumeric, -1, 0, 0},      {PgOidInt4, 14, 0, 0},           {PgOidText, 99, 0, 0},
      {PgOidVarChar, -5, 0, 0},      {PgOidNumeric, 3, 0, 0},
  };
  for (const auto& c : cases) {
    // Both outputs start at 77 because they must be written even when there is nothing to decode.
    Cardinal length = 77;
    Integer scale = 77;
    types.DecodeTypeLength(static_cast<Integer>(c.Oid), static_cast<Cardinal>(c.Typmod), length, scale);
    EXPECT_EQ(length, c.Length) << c.Oid << " " << c.Typmod;
    EXPECT_EQ(scale, c.Scale) << c.Oid << " " << c.Typmod;
  }
}

// The way back, from internal type to the OID used for a parameter. The subtype matters only where
// one type covers two server types: dtTime gives 1083, but 1266 with dtPgTimeTZ.
TEST(PgTypeMap, DataTypeToOID) {
  const TPgSQLTypeSettings conn;
  TPgSQLTypes types(&conn);
  // Integers without a server type of their own go to a wider signed one: dtUInt8 to 21 (int2),
  // dtUInt16 to 23 (int4), dtUInt32 to 20 (int8). For dtUInt64 there is none, so it falls to 1043
  // (varchar), as do the other types the map has no entry for. dtPgOID gives 26 only as the
  // subtype of dtInt32; as the type itself it also ends at 1043.
  const struct {
    Word DataType;
    Word Sub;
    Cardinal Oid;
  } cases[] = {
      {dtUnknown, 0, 705},          {dtInt8, 0, 21},           {dtInt16, 0, 21},          {dtUInt8, 0, 21},
      {dtInt32, 0, 23},             {dtInt32, dtPgOID, 26},    {dtUInt16, 0, 23},         {dtInt64, 0, 20},
      {dtUInt32, 0, 20},            {dtFloat, 0, 701},         {dtMoney, 0, 790},         {dtCurrency, 0, 1700},
      {dtFMTBCD, 0, 1700},          {dtPgNumeric, 0, 1700},    {dtPgNumeric2, 0, 1700},   {dtDate, 0, 1082},
      {dtPgDate, 0, 1082},          {dtTime, 0, 1083},         {dtTime, dtPgTimeTZ, 1266}, {dtPgTime, dtPgTimeTZ, 1266},
      {dtPgTimeTZ, 0, 1266},        {dtDateTime, 0, 1114},     {dtDateTime, dtPgTimeStampTZ, 1184},
      {dtPgTimeStamp, 0, 1114},     {dtPgTimeStampTZ, 0, 1184}, {dtBoolean, 0, 16},       {dtBlob, 0, 17},
      {dtMemo, 0, 25},              {dtWideMemo, 0, 25},       {dtGuid, 0, 2950},         {dtCursor, 0, 1790},
      {dtPgLargeObject, 0, 26},     {dtPgInterval, 0, 1186},   {dtPgPoint, 0, 600},       {dtPgLSeg, 0, 601},
      {dtPgBox, 0, 603},            {dtPgPath, 0, 602},        {dtPgPolygon, 0, 604},     {dtPgCircle, 0, 718},
      {dtPgLine, 0, 628},           {dtString, 0, 1043},       {dtWideString, 0, 1043},   {dtFixedChar, 0, 1043},
      {dtUInt64, 0, 1043},          {dtSingle, 0, 1043},       {dtSQLTimeStamp, 0, 1043}, {dtPgOID, 0, 1043},
      {dtPgJsonb, 0, 1043},         {dtPgBit, 0, 1043},
  };
  // The message prints type and subtype, since a bare OID mismatch would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(types.DataTypeToOID(c.DataType, c.Sub), c.Oid) << c.DataType << "/" << c.Sub;
}

}  // namespace
