// Catalog metadata of the PostgreSQL layer: tables and views, columns, routines, index
// columns, data types, databases and users, each answered by one catalog query.
#include "PgClasses.h"

#include "KyProps.h"
#include "RtlSysUtils.h"

#include <initializer_list>

namespace {

// The restriction's value (first line of that name), trimmed; empty when absent.
UnicodeString Restriction(const TStringList* restrictions, const char16_t* name) {
  // A null list reads the same as a missing name, so a caller without restrictions gets empty text
  // from here.
  if (!restrictions) return {};
  return Trim(restrictions->Values(name));
}

// The template with each "%s" replaced by the next value. The markers are found in the
// template only, never in a value already put in.
UnicodeString Fill(const UnicodeString& text, std::initializer_list<UnicodeString> values) {
  // Fill("a %s b %s", {"x", "y"}) gives "a x b y". Values are used in the order of the markers, so
  // the order of the list must match the template.
  UnicodeString out;
  std::size_t from = 0;
  for (const UnicodeString& value : values) {
    const std::size_t at = text.find(u"%s", from);
    // Values beyond the last marker are dropped. In the opposite case, with too few values, the
    // markers left over stay in the text as "%s", because the rest of the template is copied
    // unchanged after the loop.
    if (at == UnicodeString::npos) break;
    out.append(text, from, at - from);
    out += value;
    // Steps over the two characters of the marker. The search then goes on in the template, and
    // the inserted value is not scanned.
    from = at + 2;
  }
  out.append(text, from, UnicodeString::npos);
  return out;
}

// Serves the queries whose conditions are all optional: without a condition the keyword must
// vanish too, or the SQL would be invalid. GetTables and GetColumns have fixed conditions and
// write WHERE in their templates instead.
UnicodeString WhereClause(const UnicodeString& conditions) {
  return conditions.empty() ? UnicodeString() : u"WHERE " + conditions;
}

}  // namespace

// The record set made here is the one OpenQuery runs its statements on. It has to be a PostgreSQL
// one, since GetConnection casts its command to TPgSQLCommand.
std::unique_ptr<TKyRecordSet> TPgSQLMetaData::CreateRecordSet() {
  auto recordSet = std::make_unique<TPgSQLRecordSet>();
  recordSet->SetProp(prOIDAsInt, Variant(true));
  recordSet->SetProp(prExtendedFieldsInfo, Variant(false));
  recordSet->SetProp(prUnpreparedExecute, Variant(true));
  return recordSet;
}

// The cast is unchecked and relies on the record set having been made by CreateRecordSet. The
// result may be null; code that needs a connection goes through CheckedConnection.
TPgSQLConnection* TPgSQLMetaData::GetConnection() {
  return static_cast<TPgSQLCommand*>(GetRecordSet()->GetCommand())->GetPgConnection();
}

TPgSQLConnection& TPgSQLMetaData::CheckedConnection() {
  TPgSQLConnection* connection = GetConnection();
  KY_ASSERT_MSG(connection != nullptr, "The metadata record set has no connection");
  return *connection;
}

// "databases" is answered here and any other kind is left to the base class. The comparison is
// exact, so a differently cased spelling also goes to the base class.
TData* TPgSQLMetaData::InternalGetMetaData(const UnicodeString& Kind, const TStringList* Restrictions) {
  if (Kind == u"databases") return GetDatabases(Restrictions);
  return TKyMetaData::InternalGetMetaData(Kind, Restrictions);
}

// Returns the object's own record set, not a new one. The next metadata query on the same object
// closes and refills it, so a caller must finish reading one result before asking for another.
TData* TPgSQLMetaData::OpenQuery(const UnicodeString& sql) {
  TKyRecordSet* recordSet = GetRecordSet();
  KY_ASSERT_MSG(recordSet->GetConnection() != nullptr, "The metadata record set has no connection");
  // Closed first because the record set may still hold the result of the previous query when the
  // new SQL text is set.
  recordSet->Close();
  recordSet->SetSQL(sql);
  recordSet->Open();
  return recordSet;
}

// Adds the schema condition in one of three forms. Without the LOCAL scope it is the schema the
// caller named; with it, that name is ignored and the connection decides: the whole list of
// schemas when several are in use, else the one cached schema. The queries using it must give
// pg_namespace the alias n.
void TPgSQLMetaData::AddSchemaScope(UnicodeString& where, const UnicodeString& schema, const UnicodeString& scope) {
  if (!SameText(scope, u"LOCAL")) {
    AddWhere(where, u"n.nspname", schema);
    return;
  }
  TPgSQLConnection& connection = CheckedConnection();
  if (connection.GetMultipleSchema()) {
    // This branch writes its condition by hand because it is an IN list, so it must also join it
    // to earlier conditions itself.
    if (!where.empty()) where += u" AND ";
    where += u"(n.nspname in (" + connection.GetSchemaNamesForSQL(0) + u"))";
  } else {
    AddWhere(where, u"n.nspname", connection.GetCachedSchema());
  }
}

// ---- Tables and columns -----------------------------------------------------------------------------

TData* TPgSQLMetaData::GetTables(const TStringList* Restrictions) {
  // The conditions name the aliases c and n, which the query below must keep for pg_class and
  // pg_namespace.
  UnicodeString where;
  AddSchemaScope(where, Restriction(Restrictions, u"TABLE_SCHEMA"), Restriction(Restrictions, u"SCOPE"));
  AddWhere(where, u"c.relname", Restriction(Restrictions, u"TABLE_NAME"));
  AddWhere(where, u"c.oid", Restriction(Restrictions, u"TABLE_OID"));
  // The template goes on with a fixed condition, so the optional ones have to end in AND. With
  // none given, the text stays empty and WHERE is followed directly by c.relkind.
  if (!where.empty()) where += u" AND ";

  // Upper case makes the comparisons below independent of the caller's spelling: "view" and "View"
  // both select 'v'.
  const UnicodeString type = UpperCase(Restriction(Restrictions, u"TABLE_TYPE"));
  UnicodeString kinds;
  if (type == u"TABLE")
    kinds = u"'r'";
  else if (type == u"VIEW")
    kinds = u"'v'";
  else if (type.empty())
    kinds = u"'r', 'v'";
  else
    kinds = u"NULL";  // no relation: a text would be cut to its first letter as a relkind ('S'equence)

  // The CASE needs no ELSE, since the filter lets through only the kinds 'r' and 'v'. For an
  // unknown type the filter becomes IN (NULL), which is true for no row, so the caller gets an
  // empty result with the usual columns and not an error.
  return OpenQuery(Fill(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, CASE   WHEN c.relkind = 'r' THEN 'TABLE'   WHEN c.relkind = 'v' THEN 'VIEW' END::varchar(5) AS "
      u"TABLE_TYPE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = c.relnamespace WHERE %s c.relkind IN (%s) "
      u"ORDER BY n.nspname, c.relname",
      {where, kinds}));
}

// Works like GetTables with one more restriction, the column name. Views have their columns in
// pg_attribute as well, and relkind is not tested, so columns of other relations, such as indexes,
// can match too.
TData* TPgSQLMetaData::GetColumns(const TStringList* Restrictions) {
  UnicodeString where;
  AddSchemaScope(where, Restriction(Restrictions, u"TABLE_SCHEMA"), Restriction(Restrictions, u"SCOPE"));
  AddWhere(where, u"c.relname", Restriction(Restrictions, u"TABLE_NAME"));
  AddWhere(where, u"c.oid", Restriction(Restrictions, u"TABLE_OID"));
  AddWhere(where, u"a.attname", Restriction(Restrictions, u"COLUMN_NAME"));
  // As in GetTables, the fixed conditions on a.attnum and a.attisdropped follow in the template.
  if (!where.empty()) where += u" AND ";

  // Precision and scale are constant zeros here; what the column declares is in TYPE_MODIFIER. A
  // varchar(20) column, for example, has the length -1 (variable) and the modifier 24, from which
  // a reader has to work out the 20.
  UnicodeString sql =
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, a.attname AS COLUMN_NAME, a.attnum AS POSITION, a.atttypid AS DATA_TYPE, a.attlen AS DATA_LENGTH, 0 "
      u"AS DATA_PRECISION, 0 AS DATA_SCALE, a.atttypmod AS TYPE_MODIFIER ";
  if (CheckedConnection().VersionIsEqualOrHigher(8, 0))
    sql += u", (not a.attnotnull)::integer AS NULLABLE, ";
  else
    sql += u", CASE WHEN a.attnotnull=TRUE THEN 1 ELSE 0 END AS NULLABLE, ";
  // The LEFT JOIN keeps columns that have no default, with a null DEFAULT_VALUE. System columns
  // have negative numbers and are cut off by attnum > 0; dropped columns keep their row in
  // pg_attribute and must be filtered out explicitly.
  sql += u"pg_get_expr(ad.adbin, ad.adrelid) AS DEFAULT_VALUE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = "
         u"c.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = c.oid   LEFT JOIN pg_attrdef ad ON a.attrelid = "
         u"ad.adrelid and a.attnum = ad.adnum WHERE %s a.attnum > 0 AND not a.attisdropped ORDER BY n.nspname, "
         u"c.relname, a.attnum";
  return OpenQuery(Fill(sql, {where}));
}

// ---- Routines -----------------------------------------------------------------------------------------

TData* TPgSQLMetaData::GetProcedures(const TStringList* Restrictions) {
  TPgSQLConnection& connection = CheckedConnection();
  // pg_proc has the column prokind from server 11 on. Naming it in a query to an older server
  // would make the whole query fail, so both the condition and the select list depend on this
  // flag.
  const bool kinds = connection.VersionIsEqualOrHigher(11, 0);
  const UnicodeString scope = Restriction(Restrictions, u"SCOPE");
  UnicodeString where;
  AddSchemaScope(where, Restriction(Restrictions, u"PROCEDURE_SCHEMA"), scope);
  AddWhere(where, u"p.proname", Restriction(Restrictions, u"PROCEDURE_NAME"));
  const UnicodeString type = Restriction(Restrictions, u"PROCEDURE_TYPE");
  // On older servers the type restriction has no effect. A type other than PROCEDURE or FUNCTION
  // adds no condition, so it does not narrow the result, unlike an unknown type in GetTables.
  if (kinds && !type.empty()) {
    if (SameText(type, u"PROCEDURE"))
      AddWhere(where, u"p.prokind", u"p");
    else if (SameText(type, u"FUNCTION"))
      AddWhere(where, u"p.prokind", u"f");
  }
  // The restriction counts from 0, and -1 stands for "no overload asked for". It is set again
  // after a failed conversion, so absent or non-numeric text lists all the matching routines.
  Integer overload = -1;
  if (!TryStrToInt(Restriction(Restrictions, u"PROCEDURE_OVERLOAD"), overload)) overload = -1;

  UnicodeString sql = kinds ? UnicodeString(u"SELECT current_database() AS PROCEDURE_CATALOG, n.nspname AS "
                                            u"PROCEDURE_SCHEMA, p.proname AS PROCEDURE_NAME, case when p.prokind = "
                                            u"'f' then 'FUNCTION' else 'PROCEDURE' end::CHARACTER VARYING(50) as "
                                            u"PROCEDURE_TYPE FROM pg_proc p   INNER JOIN pg_namespace n ON n.oid = "
                                            u"p.pronamespace %s ")
                            : UnicodeString(u"SELECT current_database() AS PROCEDURE_CATALOG, n.nspname AS "
                                            u"PROCEDURE_SCHEMA, p.proname AS PROCEDURE_NAME, "
                                            u"'FUNCTION'::CHARACTER VARYING(50) AS PROCEDURE_TYPE FROM pg_proc p   "
                                            u"INNER JOIN pg_namespace n ON n.oid = p.pronamespace %s ");
  // The conditions go in before the ORDER BY and OFFSET parts are appended, since WHERE must
  // precede them.
  sql = Fill(sql, {WhereClause(where)});
  // Overloads are counted in one full order, the same the command's signature lookup uses:
  // the search path's order when the scope is the search path, then the routine's oid.
  if (overload >= 0 && SameText(scope, u"LOCAL") && connection.GetMultipleSchema())
    sql += u"ORDER BY CASE n.nspname " + connection.GetSchemaNamesForSQL(1) + u" END, p.oid";
  else
    sql += u"ORDER BY n.nspname, p.proname, p.oid";
  // IsProcedure turns the name "calc:2" into the restriction 1, which gives OFFSET 1 LIMIT 1, the
  // second routine in the order. A number past the last overload gives an empty result.
  if (overload >= 0) sql += u" OFFSET " + IntToStr(overload) + u" LIMIT 1";
  return OpenQuery(sql);
}

// ---- Indexes ------------------------------------------------------------------------------------------

TData* TPgSQLMetaData::GetIndexColumns(const TStringList* Restrictions) {
  // The conditions use the aliases n, t, i and c. All three query variants below have to define
  // them, with the columns indrelid, indexrelid and indisunique on i.
  UnicodeString where;
  AddWhere(where, u"n.nspname", Restriction(Restrictions, u"TABLE_SCHEMA"));
  AddWhere(where, u"t.relname", Restriction(Restrictions, u"TABLE_NAME"));
  AddWhere(where, u"i.indrelid", Restriction(Restrictions, u"TABLE_OID"));
  AddWhere(where, u"c.relname", Restriction(Restrictions, u"INDEX_NAME"));
  AddWhere(where, u"i.indexrelid", Restriction(Restrictions, u"INDEX_OID"));
  const UnicodeString unique = Restriction(Restrictions, u"UNIQUE");
  // Only the exact texts "1" and "0" filter; anything else leaves unique and other indexes in the
  // result.
  if (unique == u"1" || unique == u"0") {
    if (!where.empty()) where += u" AND ";
    where += unique == u"1" ? u"i.indisunique" : u"not i.indisunique";
  }

  TPgSQLConnection& connection = CheckedConnection();
  UnicodeString sql;
  if (connection.VersionIsEqualOrHigher(8, 3)) {
    // generate_series yields one row per index position from 0, and indkey and indoption are read
    // at that position. For an index on (b DESC, a) of a table (a, b), position 0 gives column 2
    // with bit 0 of its option set, so DESCENDING is 1, and position 1 gives column 1 with 0. An
    // expression in the index has the key 0, which matches no column, so the inner join leaves it
    // out.
    sql = u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, t.oid AS "
          u"TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS INDEX_NAME, c.oid "
          u"AS INDEX_OID, a.attname AS COLUMN_NAME, a.attnum AS COLUMN_POSITION,indoption[index] & 1 AS DESCENDING , "
          u"indisunique::integer AS UNIQUE FROM   (SELECT generate_series(0, indnatts - 1), indrelid, indexrelid, "
          u"indkey,   indoption, indisunique, indisprimary FROM pg_index i)   i(index, indrelid, indexrelid, indkey, "
          u"indoption, indisunique, indisprimary)  INNER JOIN pg_class c ON c.oid = indexrelid   INNER JOIN pg_class "
          u"t ON t.oid = indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace   INNER JOIN pg_attribute a "
          u"ON a.attrelid = indrelid and a.attnum = indkey[index] %s ORDER BY indisprimary::integer DESC, n.nspname, "
          u"t.relname, c.relname, a.attnum";
  } else if (connection.VersionIsEqualOrHigher(8, 1)) {
    // Here the per-column options are not read, so DESCENDING is a constant 0. The join matches a
    // column when its number occurs in indkey, which needs no row per position.
    sql = u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, t.oid AS "
          u"TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS INDEX_NAME, c.oid "
          u"AS INDEX_OID, a.attname AS COLUMN_NAME, a.attnum AS COLUMN_POSITION, 0 AS DESCENDING , "
          u"indisunique::integer AS UNIQUE FROM pg_index i   INNER JOIN pg_class c ON c.oid = i.indexrelid   INNER "
          u"JOIN pg_class t ON t.oid = i.indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace   INNER JOIN "
          u"pg_attribute a ON a.attrelid = i.indrelid and a.attnum = any(i.indkey) %s ORDER BY "
          u"indisprimary::integer DESC, n.nspname, t.relname, c.relname, a.attnum";
  } else {
    // The oldest variant spells out the sixteen key positions instead of using any(), and converts
    // booleans by CASE. Positions the index does not use match no column number, so they add no
    // rows. The result has the same columns as the other variants, so readers need not know the
    // server version.
    sql = u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, t.oid AS "
          u"TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS INDEX_NAME, c.oid "
          u"AS INDEX_OID, a.attname AS COLUMN_NAME, a.attnum AS COLUMN_POSITION, 0 AS DESCENDING , CASE WHEN "
          u"i.indisunique=TRUE THEN 1 ELSE 0 END AS UNIQUE FROM pg_index i   INNER JOIN pg_class c ON c.oid = "
          u"i.indexrelid   INNER JOIN pg_class t ON t.oid = i.indrelid   INNER JOIN pg_namespace n ON n.oid = "
          u"t.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = i.indrelid and   a.attnum in (i.indkey[0], "
          u"i.indkey[1], i.indkey[2], i.indkey[3], i.indkey[4], i.indkey[5], i.indkey[6], i.indkey[7],                "
          u"i.indkey[8], i.indkey[9], i.indkey[10], i.indkey[11], i.indkey[12], i.indkey[13], i.indkey[14], "
          u"i.indkey[15]) %s ORDER BY CASE WHEN indisprimary THEN 0 ELSE 1 END, n.nspname, t.relname, c.relname, "
          u"a.attnum";
  }
  return OpenQuery(Fill(sql, {WhereClause(where)}));
}

// ---- Types, databases, users ------------------------------------------------------------------------

TData* TPgSQLMetaData::GetDataTypes(const TStringList* Restrictions) {
  // Unlike the relation queries, this one knows no SCOPE; without a schema restriction the types
  // are not limited to the search path.
  UnicodeString where;
  AddWhere(where, u"n.nspname", Restriction(Restrictions, u"DATATYPE_SCHEMA"));
  AddWhere(where, u"t.typname", Restriction(Restrictions, u"DATATYPE_NAME"));
  AddWhere(where, u"t.oid", Restriction(Restrictions, u"DATATYPE_OID"));
  UnicodeString type = LowerCase(Restriction(Restrictions, u"DATATYPE_TYPE"));
  if (!type.empty()) {
    // Maps the readable names to the one-letter codes of pg_type. Text outside the table passes
    // unchanged, so "b" works as well as "base".
    static const struct {
      const char16_t* Name;
      const char16_t* Code;
    } codes[] = {{u"base", u"b"}, {u"composite", u"c"}, {u"domain", u"d"}, {u"enum", u"e"}, {u"pseudo", u"p"}};
    // The loop needs no break: once replaced, the value is a single letter and equals none of the
    // names still to be compared.
    for (const auto& c : codes)
      if (type == c.Name) type = c.Code;
    if (!where.empty()) where += u" AND ";
    // Always an equality, whatever the comparison of the other conditions.
    where += u"t.typtype = " + GetRecordSet()->GetCommand()->GetSQLInfo()->StringLiteral(type);
  }
  // varchar(9) is just wide enough for "composite". A code that the CASE does not list keeps its
  // row but has a null DATATYPE_TYPE.
  return OpenQuery(Fill(
      u"SELECT current_database() AS DATATYPE_CATALOG, n.nspname AS DATATYPE_SCHEMA, t.typname AS DATATYPE_NAME, "
      u"t.oid AS DATATYPE_OID, t.typlen AS DATATYPE_LENGTH, CASE   WHEN t.typtype = 'b' THEN 'base'   WHEN t.typtype "
      u"= 'c' THEN 'composite'   WHEN t.typtype = 'd' THEN 'domain'   WHEN t.typtype = 'e' THEN 'enum'   WHEN "
      u"t.typtype = 'p' THEN 'pseudo' END::varchar(9) AS DATATYPE_TYPE, t.typrelid AS TABLE_OID, t.typbasetype as "
      u"DATATYPE_BASETYPE FROM pg_type t   INNER JOIN pg_namespace n ON n.oid = t.typnamespace %s ORDER BY "
      u"n.nspname, t.typname",
      {WhereClause(where)}));
}

// Restrictions are ignored. pg_database is shared by the whole server, so the list is not limited
// to the database of this connection.
TData* TPgSQLMetaData::GetDatabases(const TStringList*) {
  return OpenQuery(
      u"SELECT datname AS DATABASE_NAME, pg_encoding_to_char(encoding) AS DATABASE_CHARSET FROM pg_database ORDER BY "
      u"datname");
}

// Restrictions are ignored here too. pg_user shows roles that may log in; group roles without that
// right do not appear.
TData* TPgSQLMetaData::GetUsers(const TStringList*) {
  return OpenQuery(u"SELECT usename AS USER_NAME FROM pg_user ORDER BY usename");
}
