// The catalog texts of the PostgreSQL metadata reader. Every name argument is a named marker
// the provider context binds as text (a left-out one as null); catalogs do not exist, so every
// catalog test is always true and every catalog column null.
#include "DbxBrenlowPostgreSQLMetaDataReader.h"

#include <climits>

namespace {

// A text as an SQL string constant that reads the same whatever standard_conforming_strings
// says: quotes doubled, and a backslash doubled inside an E'' constant.
UnicodeString StringConstant(UnicodeStringView text) {
  // The E'' form is chosen only when a backslash occurs, and then the loop doubles both special
  // characters: O'Hara becomes 'O''Hara', and a\b becomes E'a\\b'. An empty text gives ''.
  const bool escapes = text.find(u'\\') != UnicodeStringView::npos;
  UnicodeString out = escapes ? u"E'" : u"'";
  for (char16_t c : text) {
    if (c == u'\'' || (escapes && c == u'\\')) out += c;
    out += c;
  }
  return out + u"'";
}

// Table kinds listed: ordinary, partitioned and foreign tables; views and materialized views.
// Objects of the server's own schemas are system objects.
constexpr char16_t kTableType[] =
    u"CASE WHEN n.nspname IN ('pg_catalog', 'information_schema') THEN 'SYSTEM ' ELSE '' END || "
    u"CASE WHEN c.relkind IN ('r', 'p', 'f') THEN 'TABLE' WHEN c.relkind IN ('v', 'm') THEN 'VIEW' END";
// Must list the same kinds as kTableType, whose CASE has no ELSE and gives null for another kind.
// GetSqlForColumns needs it as well, since pg_attribute also holds the columns of indexes and
// composite types. Both constants expect pg_class under the alias c.
constexpr char16_t kListedKinds[] = u"c.relkind IN ('r', 'p', 'f', 'v', 'm')";

// Overloads share a name: each signature is told apart by its input types, and a request
// may name either the routine or one signature.
constexpr char16_t kRoutineName[] =
    u"CASE WHEN (SELECT count(*) FROM pg_proc o WHERE o.pronamespace = p.pronamespace AND "
    u"o.proname = p.proname) > 1 THEN p.proname || '(' || pg_catalog.oidvectortypes(p.proargtypes) "
    u"|| ')' ELSE p.proname END";

// With f(integer) and f(text) in one schema, the request "f" matches both through proname, while
// "f(integer)" matches one through kRoutineName. The outer parentheses keep the OR terms together
// between the ANDs of the callers, which must supply an alias p with pronamespace, proname and
// proargtypes.
UnicodeString RoutineNameCondition() {
  return UnicodeString(u"        (p.proname = :PROCEDURE_NAME OR ") + kRoutineName +
         u" = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) ";
}

// The first server version that has the catalog column named at the end of the line. Naming a
// column the server lacks fails the whole statement, so the queries test these before using one.
// Major is compared before Minor, so 9.6 sorts below 10.0.
constexpr TDBXPostgreSQLMetaDataReader::TServerVersion kIndOption{8, 3};      // indoption
constexpr TDBXPostgreSQLMetaDataReader::TServerVersion kConIndId{9, 0};       // conindid
constexpr TDBXPostgreSQLMetaDataReader::TServerVersion kIdentity{10, 0};      // attidentity
constexpr TDBXPostgreSQLMetaDataReader::TServerVersion kIncludeColumns{11, 0};  // indnkeyatts

}  // namespace

// Everything before the first digit is skipped and everything after the second number ignored:
// "PostgreSQL 9.6.24" gives {9, 6}, "11beta2" gives {11, 0}, and a text without digits gives {0,
// 0}.
TDBXPostgreSQLMetaDataReader::TServerVersion TDBXPostgreSQLMetaDataReader::ParseServerVersion(
    UnicodeStringView text) {
  TServerVersion v;
  size_t i = 0;
  while (i < text.size() && !(text[i] >= u'0' && text[i] <= u'9')) ++i;
  // Reads the run of digits at i and leaves i just behind it, which is how the caller finds the
  // dot. Without a digit it stores 0 and answers false.
  auto number = [&](Integer& out) {
    bool any = false;
    Int64 n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      any = true;
      // n is at most INT_MAX - 1 before the multiplication, so the result fits in Int64. Further
      // digits are still stepped over, so that i ends behind the whole number, and the value is
      // clamped to INT_MAX below.
      if (n < INT_MAX) n = n * 10 + (text[i] - u'0');
    }
    out = static_cast<Integer>(n > INT_MAX ? INT_MAX : n);
    return any;
  };
  if (!number(v.Major)) return {};
  if (i < text.size() && text[i] == u'.') {
    ++i;
    // The answer can be ignored: a dot with no digit behind it leaves Minor at 0.
    number(v.Minor);
  }
  return v;
}

// A server that gives no version reads as a current one.
TDBXPostgreSQLMetaDataReader::TServerVersion TDBXPostgreSQLMetaDataReader::ServerVersion() const {
  TServerVersion v = ParseServerVersion(GetVersion());
  // INT_MAX as major number passes every version test above, so the queries then use all the newer
  // catalog columns.
  if (v.Major == 0) return {INT_MAX, 0};
  return v;
}

// c goes into the text unquoted, so it must be a column expression such as n.nspname, not a user's
// name. The condition carries its own parentheses because callers join it to others with AND.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSQLSchemaCondition(UnicodeStringView c) const {
  UnicodeString out = u" (";
  out += c;
  if (FSchemaName.empty()) {
    out += u" = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') ";
  } else {
    // NULLIF turns an empty request into null, and COALESCE then falls back to the configured
    // name. With "sales" configured, a null or empty :SCHEMA_NAME reads schema sales, and 'hr'
    // reads hr. The configured name is part of the SQL text and not a bound marker, hence
    // StringConstant.
    out += u" = COALESCE(NULLIF(:SCHEMA_NAME, ''), " + StringConstant(FSchemaName) + u")) ";
  }
  return out;
}

// Lists every schema, the server's own included; the configured schema name does not narrow this
// list. The catalog test filters nothing but keeps the :CATALOG_NAME marker in the text.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForSchemas() const {
  return u"SELECT NULL, nspname   FROM pg_namespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL))   "
         u"ORDER BY nspname";
}

// The computed type is repeated in the WHERE clause because SQL does not let a select-list
// expression be reused there. Each of the four markers holds a type text such as 'TABLE' or
// 'SYSTEM VIEW', or null for a type not wanted; null matches nothing, so four nulls give no rows.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForTables() const {
  return UnicodeString(u"SELECT NULL, n.nspname, c.relname, ") + kTableType +
         u"   FROM pg_class c INNER JOIN        pg_namespace n ON n.oid = c.relnamespace   WHERE " +
         kListedKinds + u" AND         (1=1 OR (:CATALOG_NAME IS NULL) OR (:CATALOG_NAME = '')) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND " + u"        (" +
         kTableType + u") IN (:TABLES,:VIEWS,:SYSTEM_TABLES,:SYSTEM_VIEWS) " +
         u"  ORDER BY n.nspname, c.relname";
}

// Materialized views count as views here, as they do in kTableType. pg_get_viewdef gives the
// view's SELECT, without a CREATE VIEW in front.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForViews() const {
  return u"SELECT NULL, n.nspname, c.relname, pg_get_viewdef(c.oid)   FROM pg_class c INNER JOIN "
         u"       pg_namespace n ON n.oid = c.relnamespace   WHERE c.relkind IN ('v', 'm') AND "
         u"(1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (c.relname = :VIEW_NAME OR (:VIEW_NAME IS NULL)) " +
         u"  ORDER BY n.nspname, c.relname";
}

// The LEFT JOIN keeps columns that have no default; for those the LIKE test is null and the CASE
// falls to 0. System columns have attnum below 1, and dropped columns stay in pg_attribute with
// attisdropped set, so both are filtered out.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForColumns() const {
  // Identity columns (attidentity) and serial columns (a nextval default) count up.
  const UnicodeString autoIncrement =
      ServerVersion() >= kIdentity
          ? u"CASE WHEN a.attidentity IN ('a', 'd') OR pg_get_expr(ad.adbin, ad.adrelid) LIKE "
            u"'nextval(%' THEN 1 ELSE 0 END"
          : u"CASE WHEN pg_get_expr(ad.adbin, ad.adrelid) LIKE 'nextval(%' THEN 1 ELSE 0 END";
  // atttypmod packs the declared size, and -1 means none was declared. A varchar(20) holds 24,
  // giving 20. A numeric(10,2) holds 655366; less 4 that is 10 * 65536 + 2, so the high half gives
  // precision 10 and the low half scale 2. For an interval, a low half of FFFF means no declared
  // precision and becomes null.
  return u"SELECT NULL, n.nspname, c.relname, a.attname, " + GetSQLForDataTypeRename(u"t.typname") +
         u", " +
         u"       CASE WHEN a.atttypmod = -1 THEN NULL WHEN a.atttypid IN (1042,1043) THEN "
         u"a.atttypmod - 4 WHEN a.atttypid = 1700 THEN ((a.atttypmod - 4) >> 16) & CAST(x'FFFF' AS "
         u"integer) WHEN a.atttypid IN (1560,1562,1114,1184) THEN a.atttypmod WHEN a.atttypid = "
         u"1186 THEN NULLIF(a.atttypmod & CAST(x'FFFF' AS integer), CAST(x'FFFF' AS integer)) ELSE "
         u"NULL END, " +
         u"       CASE WHEN a.atttypmod = -1 THEN NULL WHEN a.atttypid = 1700 THEN (a.atttypmod - 4) "
         u"& CAST(x'FFFF' AS integer) ELSE NULL END, " +
         u"       a.attnum, pg_get_expr(ad.adbin, ad.adrelid), CAST((not a.attnotnull) AS integer), " +
         autoIncrement + u", NULL " + u"  FROM pg_class c INNER JOIN " +
         u"       pg_namespace n ON n.oid = c.relnamespace INNER JOIN " +
         u"       pg_attribute a ON a.attrelid = c.oid INNER JOIN " +
         u"       pg_type t ON t.oid = a.atttypid LEFT JOIN " +
         u"       pg_attrdef ad ON a.attrelid = ad.adrelid and a.attnum = ad.adnum " +
         u"  WHERE a.attnum > 0 AND not a.attisdropped AND " + kListedKinds + u" AND " +
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " + GetSQLSchemaCondition(u"n.nspname") +
         u" AND " + u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) " +
         u"ORDER BY n.nspname, c.relname, a.attnum";
}

// Here c is the index and t its table, so the schema and table filters work on t. The constraint
// name is the index's own name when the index is primary or unique, otherwise null.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForIndexes() const {
  return u"SELECT NULL, n.nspname, t.relname, c.relname,        CASE WHEN i.indisprimary or "
         u"i.indisunique THEN c.relname ELSE NULL END,        CAST(i.indisprimary as integer), "
         u"CAST(i.indisunique AS integer), 1   FROM pg_index i INNER JOIN        pg_class c ON c.oid "
         u"= i.indexrelid INNER JOIN        pg_class t ON t.oid = i.indrelid INNER JOIN        "
         u"pg_namespace n ON n.oid = t.relnamespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (t.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) " +
         u"  ORDER BY n.nspname, t.relname, c.relname";
}

// An index on (a, b DESC) INCLUDE (c) has indnkeyatts 2, so the series runs 0 to 1 and gives a as
// 1 ascending and b as 2 descending. The series starts at 0 because indkey and indoption are
// zero-based. An expression in the index has indkey 0, which matches no attribute, so it yields no
// row while later columns keep their position.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForIndexColumns() const {
  // The key columns in index order (INCLUDE columns follow the key columns and are none);
  // the ordinal is the position in the index. Bit 0 of indoption marks a descending column.
  const TServerVersion version = ServerVersion();
  const bool withOption = version >= kIndOption;
  // Before version 11 an index has no INCLUDE columns, so indnatts counts just the key columns.
  const UnicodeString keyCount = version >= kIncludeColumns ? u"indnkeyatts" : u"indnatts";
  // Spliced into both the inner select list and the alias list of i, which are matched by
  // position; the two must change together. Without it every column is reported as ascending.
  const UnicodeString option = withOption ? u", indoption" : u"";
  const UnicodeString ascending = withOption ? u"1 - (i.indoption[i.index] & 1)" : u"1";
  return u"SELECT NULL, n.nspname, t.relname, c.relname, a.attname, i.index + 1, " + ascending +
         u"   FROM (SELECT generate_series(0, " + keyCount + u" - 1), indrelid, indexrelid, indkey" +
         option + u"           FROM pg_index) i(index, indrelid, indexrelid, indkey" + option +
         u") INNER JOIN        pg_class c ON c.oid = i.indexrelid INNER JOIN        pg_class t ON "
         u"t.oid = i.indrelid INNER JOIN        pg_namespace n ON n.oid = t.relnamespace INNER JOIN "
         u"       pg_attribute a ON a.attrelid = i.indrelid and a.attnum = i.indkey[i.index]   "
         u"WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (t.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND " +
         u"        (c.relname = :INDEX_NAME OR (:INDEX_NAME IS NULL)) " +
         u"  ORDER BY n.nspname, t.relname, c.relname, i.index";
}

// c is the referencing table. PostgreSQL keeps constraint names unique per table and not per
// schema, so table and constraint name are both needed to identify a key.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForForeignKeys() const {
  return u"SELECT NULL, n.nspname, c.relname, con.conname   FROM pg_constraint con INNER JOIN "
         u"       pg_class c ON c.oid = con.conrelid INNER JOIN        pg_namespace n ON n.oid = "
         u"c.relnamespace   WHERE con.contype = 'f' AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) " +
         u"  ORDER BY n.nspname, c.relname, con.conname";
}

// conkey and confkey are parallel arrays counted from 1, so one index pairs both sides: a key (a,
// b) referencing (x, y) gives a with x as row 1 and b with y as row 2. The :PRIMARY_ markers
// filter the referenced side, and a null :PRIMARY_SCHEMA_NAME means any schema there, even when a
// schema name is configured.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForForeignKeyColumns() const {
  // The primary key is the unique index the key references (conindid), named as its
  // constraint; servers before conindid know only the placeholder name.
  const bool withIndex = ServerVersion() >= kConIndId;
  // Used both as output column and in the :PRIMARY_KEY_NAME test, so on servers before 9.0 that
  // filter matches only when it is null or 'PRIMARY'.
  const UnicodeString keyName = withIndex ? u"k.relname" : u"'PRIMARY'";
  return u"SELECT NULL, n.nspname, c.relname, con.conname, a.attname, NULL, fn.nspname, "
         u"fc.relname, " + keyName +
         u", fa.attname, con.index   FROM (SELECT conname, contype, conrelid, conkey, confrelid, "
         u"confkey, " + (withIndex ? u"conindid, " : u"") +
         u"generate_series(1, array_upper(conkey, 1)) as index           FROM pg_constraint) con "
         u"INNER JOIN        pg_class c ON c.oid = con.conrelid INNER JOIN        pg_class fc ON "
         u"fc.oid = con.confrelid INNER JOIN " +
         (withIndex ? u"       pg_class k ON k.oid = con.conindid INNER JOIN " : u"") +
         u"       pg_namespace n ON n.oid = c.relnamespace INNER JOIN        pg_namespace fn ON "
         u"fn.oid = fc.relnamespace INNER JOIN        pg_attribute a ON a.attrelid = con.conrelid "
         u"and a.attnum = con.conkey[index] INNER JOIN        pg_attribute fa ON fa.attrelid = "
         u"con.confrelid and fa.attnum = con.confkey[index]   WHERE con.contype = 'f' AND         "
         u"(1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " +
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND " +
         u"        (con.conname = :FOREIGN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL)) AND " +
         u"        (1=1 OR (:PRIMARY_CATALOG_NAME IS NULL)) AND " +
         u"        (fn.nspname = :PRIMARY_SCHEMA_NAME OR (:PRIMARY_SCHEMA_NAME IS NULL)) AND " +
         u"        (fc.relname = :PRIMARY_TABLE_NAME OR (:PRIMARY_TABLE_NAME IS NULL)) AND " +
         u"        (" + keyName + u" = :PRIMARY_KEY_NAME OR (:PRIMARY_KEY_NAME IS NULL)) " +
         u"  ORDER BY n.nspname, c.relname, con.conname, con.index";
}

// The server's own schemas are left out even when the request names one. The type is a constant,
// so a :PROCEDURE_TYPE other than 'FUNCTION' or null gives no rows. ORDER BY 3 sorts by the
// computed name, signature included.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForProcedures() const {
  return UnicodeString(u"SELECT NULL, n.nspname, ") + kRoutineName +
         u", 'FUNCTION' as object_type   FROM pg_proc p INNER JOIN        pg_namespace n ON n.oid "
         u"= p.pronamespace   WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) AND "
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " + RoutineNameCondition() + u"AND " +
         u"        ('FUNCTION' = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) " +
         u"  ORDER BY n.nspname, 3";
}

// Names are built as in GetSqlForProcedures, so a name listed there, with or without a signature,
// finds its source here. prosrc holds the body without the CREATE FUNCTION header.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForProcedureSources() const {
  return UnicodeString(u"SELECT NULL, n.nspname, ") + kRoutineName +
         u", 'FUNCTION' as object_type, prosrc   FROM pg_proc p INNER JOIN        pg_namespace n "
         u"ON n.oid = p.pronamespace   WHERE not (n.nspname IN ('pg_catalog', "
         u"'information_schema')) AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") + u" AND " + RoutineNameCondition() + u"AND " +
         u"        ('FUNCTION' = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) " +
         u"  ORDER BY n.nspname, 3";
}

// proallargtypes is null when a routine has input arguments only; pronargs then gives the count
// and proargtypes the types. That vector is zero-based, hence index - 1, while the arrays count
// from 1. proargmodes is null too in that case, so the mode falls to 'IN'.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForProcedureParameters() const {
  // One row for the result (not for record, void or a set), then one per argument in
  // declaration order; an argument without a name is called by its position.
  const UnicodeString typeName = GetSQLForDataTypeRename(u"t.typname");
  // For f(a integer, OUT b integer, OUT c text) the result type is record, so the first half gives
  // no row and the second gives a, b and c with indexes 1 to 3. A routine without arguments has an
  // empty series and shows at most its result row, which index 0 sorts first. The final ORDER BY
  // uses the column names set in the first SELECT.
  return UnicodeString(u"SELECT NULL, n.nspname as schema_name, ") + kRoutineName +
         u" as proc_name, 'result', 'RESULT', " + typeName + u", " +
         u"       NULL, NULL, 0 as param_index, 1 " + u"  FROM pg_proc p INNER JOIN " +
         u"       pg_namespace n ON n.oid = p.pronamespace INNER JOIN " +
         u"       pg_type t ON t.oid = p.prorettype " +
         u"  WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) AND " +
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " + GetSQLSchemaCondition(u"n.nspname") +
         u" AND " + RoutineNameCondition() + u"AND " + u"        (t.oid <> 2249) AND " +
         u"        (t.oid <> 2278) AND " + u"        (not p.proretset) " + u"UNION ALL " +
         u"SELECT NULL, n.nspname, " + kRoutineName +
         u", COALESCE(NULLIF(p.proargnames[index], ''), '$' || index), " +
         u"       CASE WHEN p.proargmodes[index] = 'o' THEN 'OUT' " +
         u"            WHEN p.proargmodes[index] = 'i' THEN 'IN' " +
         u"            WHEN p.proargmodes[index] = 'b' THEN 'INOUT' " +
         u"            WHEN p.proargmodes[index] = 'v' THEN 'VARIADIC' " +
         u"            WHEN p.proargmodes[index] = 't' THEN 'TABLE' " +
         u"            WHEN p.proargmodes[index] = 'r' THEN 'RESULT' " +
         u"            ELSE CAST('IN' AS varchar(8)) END, " + typeName + u", " +
         u"       NULL, NULL, p.index, 1 " +
         u"  FROM (SELECT pronamespace, proname, proargtypes, proallargtypes, proargmodes, "
         u"proargnames, generate_series(1, coalesce(array_upper(proallargtypes, 1), pronargs)) as "
         u"index from pg_proc) p INNER JOIN " +
         u"       pg_namespace n ON n.oid = p.pronamespace INNER JOIN " +
         u"       pg_type t ON t.oid = coalesce(p.proallargtypes[index], p.proargtypes[index - 1]) " +
         u"  WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) AND " +
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " + GetSQLSchemaCondition(u"n.nspname") +
         u" AND " + RoutineNameCondition() + u"  ORDER BY schema_name, proc_name, param_index";
}

// pg_user shows only roles that may log in; group roles do not appear.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlForUsers() const {
  return u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1";
}
