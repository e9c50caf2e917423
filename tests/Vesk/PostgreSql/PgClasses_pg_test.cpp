// The type map and the search-path quoting against the real server: the OID constants name
// the server's types, the server's type modifiers decode as the map expects, and a schema
// list with quotes and semicolons becomes one statement that sets exactly those names.
#include "PgClasses.h"

#include "PgTestConnect.h"
#include "RtlSysUtils.h"
#include "PgTestEnv.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// Each test gets a fresh fixture and calls PgConnect anew, while schemas it creates live in the
// database and have to be dropped by the test itself.
class PgClassesServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    P = PgConnect();
  }

  std::vector<std::vector<std::string>> Query(const UnicodeString& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    std::vector<std::vector<std::string>> rows;
    for (Integer r = 0; r < rs.RecordsCount(); ++r) {
      rows.emplace_back();
      for (Integer f = 0; f < rs.FieldsCount(); ++f) rows.back().push_back(U8(rs.GetValue(f, r)));
    }
    return rows;
  }

  std::string One(const UnicodeString& sql) {
    const auto rows = Query(sql);
    // The placeholder turns a wrong result shape into an ordinary comparison failure instead of an
    // index outside the rows.
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<not one value>";
  }

  std::unique_ptr<TPgSQLProtocol30> P;
};

TEST_F(PgClassesServerTest, OidConstantsNameTheServersTypes) {
  const std::map<Cardinal, std::string> want = {
      {PgOidBool, "bool"},         {PgOidBytea, "bytea"},         {PgOidChar, "char"},
      {PgOidName, "name"},         {PgOidInt8, "int8"},           {PgOidInt2, "int2"},
      {PgOidInt4, "int4"},         {PgOidText, "text"},           {PgOidOid, "oid"},
      {PgOidJson, "json"},         {PgOidPoint, "point"},         {PgOidLSeg, "lseg"},
      {PgOidPath, "path"},         {PgOidBox, "box"},             {PgOidPolygon, "polygon"},
      {PgOidLine, "line"},         {PgOidFloat4, "float4"},       {PgOidFloat8, "float8"},
      {PgOidUnknown, "unknown"},   {PgOidCircle, "circle"},       {PgOidMoney, "money"},
      {PgOidBpChar, "bpchar"},     {PgOidVarChar, "varchar"},     {PgOidDate, "date"},
      {PgOidTime, "time"},         {PgOidTimeStamp, "timestamp"}, {PgOidTimeStampTZ, "timestamptz"},
      {PgOidInterval, "interval"}, {PgOidTimeTZ, "timetz"},       {PgOidBit, "bit"},
      {PgOidVarBit, "varbit"},     {PgOidNumeric, "numeric"},     {PgOidRefCursor, "refcursor"},
      {PgOidVoid, "void"},         {PgOidUuid, "uuid"},           {PgOidJsonb, "jsonb"},
  };
  UnicodeString list;
  for (const auto& [oid, name] : want) list += (list.empty() ? u"" : u",") + IntToStr(Integer(oid));
  std::map<Cardinal, std::string> got;
  for (const auto& row : Query(u"SELECT oid, typname FROM pg_type WHERE oid IN (" + list + u")"))
    got[static_cast<Cardinal>(std::stoul(row[0]))] = row[1];
  // Comparing the whole maps catches a wrong name and also an OID the server does not know, since
  // its missing row leaves got one entry short. Both maps sort by OID, so the query needs no ORDER
  // BY.
  EXPECT_EQ(got, want);
}

TEST_F(PgClassesServerTest, ServerTypeModifiersDecodeAsMapped) {
  Query(u"CREATE TEMP TABLE harlix_types (c_varchar varchar(10), c_bpchar char(5), c_text text, "
        u"c_num numeric(10,2), c_num_wide numeric(17,2), c_num_free numeric, c_ts timestamp(3), "
        u"c_tstz timestamptz, c_time time(0), c_bit bit(8), c_name name, c_oid oid, c_uuid uuid, "
        u"c_json json, c_int8 int8, c_arr int4[])");
  TPgSQLTypeSettings conn;
  conn.FCharLength = 1;
  // These limits separate the two numeric expectations below: numeric(10,2) has 8 digits before
  // the point, within 18 - 4 = 14, and maps to currency; numeric(17,2) has 15 and maps to BCD.
  conn.FBCDPrecision = 18;
  conn.FBCDScale = 4;
  TPgSQLTypes types(&conn);

  struct Want {
    Word DataType;
    Integer Length;
    Integer Scale;
  };
  // For date/time columns the expected scale is minus the fractional digits short of six:
  // timestamp(3) gives -3, time(0) gives -6, and timestamptz without a modifier gives 0.
  const std::map<std::string, Want> want = {
      {"c_varchar", {dtString, 10, 0}},     {"c_bpchar", {dtString, 5, 0}},     {"c_text", {dtMemo, 0, 0}},
      {"c_num", {dtCurrency, 10, 2}},       {"c_num_wide", {dtFMTBCD, 17, 2}},  {"c_num_free", {dtFMTBCD, 32, 8}},
      {"c_ts", {dtDateTime, 0, -3}},        {"c_tstz", {dtDateTime, 0, 0}},     {"c_time", {dtTime, 0, -6}},
      {"c_bit", {dtString, 8, 0}},          {"c_name", {dtString, 63, 0}},      {"c_oid", {dtPgLargeObject, 0, 0}},
      {"c_uuid", {dtGuid, 38, 0}},          {"c_json", {dtMemo, 0, 0}},         {"c_int8", {dtInt64, 0, 0}},
      {"c_arr", {dtMemo, 0, 0}},
  };
  // System columns have negative attnum values, so the filter leaves just the columns declared
  // above.
  const auto rows = Query(u"SELECT attname, atttypid, atttypmod FROM pg_attribute "
                          u"WHERE attrelid = 'harlix_types'::regclass AND attnum > 0 ORDER BY attnum");
  // Without this check a column missing from the result would go unnoticed, because the loop
  // visits only the rows that came back.
  ASSERT_EQ(rows.size(), want.size());
  for (const auto& row : rows) {
    const Integer oid = static_cast<Integer>(std::stol(row[1]));
    // The server reports -1 for a column without a modifier, so the text is parsed as signed first
    // and then wraps to the largest Cardinal.
    const Cardinal typmod = static_cast<Cardinal>(std::stol(row[2]));
    Cardinal decoded = 0;
    Integer scale = 0;
    // The decoded length and scale feed DetectDataType, which takes the scale by the same variable
    // that is checked afterwards; the two calls must stay in this order.
    types.DecodeTypeLength(oid, typmod, decoded, scale);
    Word dataType = 0, sub = 0;
    Integer length = 0;
    Cardinal size = 0;
    bool fixed = false;
    TObjectType* objectType = nullptr;
    types.DetectDataType(oid, dataType, sub, static_cast<Integer>(decoded), length, scale, size, fixed, objectType,
                         true, true, false, false, true, false, false, false);
    const Want& w = want.at(row[0]);
    EXPECT_EQ(dataType, w.DataType) << row[0];
    EXPECT_EQ(length, w.Length) << row[0];
    EXPECT_EQ(scale, w.Scale) << row[0];
  }
}

TEST_F(PgClassesServerTest, SearchPathWithQuotesAndSemicolonsIsOneStatement) {
  // Schema names that carry quotes, a semicolon and an attempt to run a second statement.
  const UnicodeString weird = u"we\"ird;x";
  // Quote has to double the inner quote. Left single, it would end the identifier after x, and the
  // CREATE TABLE would run as a statement of its own.
  const UnicodeString attack = u"x\"; CREATE TABLE harlix_injected(i int); --";
  // Schemas outlive the session, so IF NOT EXISTS lets the test start again after a run that
  // stopped before the drops at its end.
  Query(u"CREATE SCHEMA IF NOT EXISTS " + PgSQLInfo()->Quote(weird));
  Query(u"CREATE SCHEMA IF NOT EXISTS " + PgSQLInfo()->Quote(attack));

  const struct {
    UnicodeString Value;
    std::vector<UnicodeString> Names;
  } cases[] = {
      {u"public, " + weird, {u"public", weird}},
      {attack, {attack}},
  };
  for (const auto& c : cases) {
    std::vector<UnicodeString> names;
    const UnicodeString list = PgSQLInfo()->QuoteSchemasIfNeed(c.Value, names);
    EXPECT_EQ(names, c.Names);
    Query(u"SET search_path TO " + list);
    std::string schemas;
    for (const UnicodeString& n : c.Names) schemas += (schemas.empty() ? "" : "|") + U8(n);
    // current_schemas lists only schemas that exist, which is why both were created first; false
    // leaves out the implicit ones such as pg_catalog. The separator | occurs in none of the
    // names.
    EXPECT_EQ(One(u"SELECT array_to_string(current_schemas(false), '|')"), schemas);
    // The server shows the list as it was written, with a blank after each comma.
    std::string shown = One(u"SHOW search_path");
    // Each pass removes one blank after a comma, so "public, x" becomes "public,x", and the loop
    // ends when no such pair is left.
    for (size_t i; (i = shown.find(", ")) != std::string::npos;) shown.erase(i + 1, 1);
    EXPECT_EQ(shown, U8(list));
  }
  // pg_class covers every schema, so the table would be found wherever a second statement had put
  // it.
  EXPECT_EQ(One(u"SELECT count(*) FROM pg_class WHERE relname = 'harlix_injected'"), "0");

  Query(u"SET search_path TO public");
  Query(u"DROP SCHEMA " + PgSQLInfo()->Quote(weird));
  Query(u"DROP SCHEMA " + PgSQLInfo()->Quote(attack));
}

}  // namespace
