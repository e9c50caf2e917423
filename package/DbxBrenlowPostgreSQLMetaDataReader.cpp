/*
 * Describes PostgreSQL's data types to the framework, decides how identifiers are quoted, and
 * builds the SQL expression that turns the server's short type names into the described ones.
 * SetContext comes first: it reads the connection's vendor properties into FUseQuoteChar and
 * FSchemaName, and the quoting methods then depend on that flag. One table of reserved words
 * serves both the quoting decision and the list handed to callers. The metadata collections
 * fetched at the end are answered empty, without a query.
 */
#include "DbxBrenlowPostgreSQLMetaDataReader.h"

#include "RtlSysUtils.h"

#include <algorithm>
#include <array>

namespace {

namespace D = TDBXDataTypes;

// Flag sets of the descriptions (TDBXTypeFlag bits).
constexpr Integer kNumber = 194;           // nullable, searchable, best match
// The sets are sums of single bits, so a variant differs from its base by the bit it adds: 194 + 1
// (auto-increment) = 195, 194 + 4 (fixed length) = 198, 194 + 512 (unsigned) = 706.
constexpr Integer kSerial = 195;           // and auto-increment
constexpr Integer kFixedNumber = 198;      // and fixed length
constexpr Integer kUnsignedNumber = 706;   // kNumber and unsigned
constexpr Integer kLong = 98;              // nullable, long, best match
constexpr Integer kLongText = 106;         // and case sensitive
constexpr Integer kString = 2496;          // literal, LIKE, searchable, nullable
constexpr Integer kFixedString = 2500;     // and fixed length
constexpr Integer kDateTime = 454;         // LIKE, searchable, nullable, fixed, best match
constexpr Integer kLiteralFixed = 2246;    // literal, searchable, nullable, fixed, best match
constexpr Integer kLiteralNoMatch = 2244;  // kLiteralFixed without best match

// Puts the arguments into the field order of the description, where the scales come before the
// literal prefix and suffix although they are the last parameters here. They come last so that
// most entries can leave them out; -1 then stands for both, and only types that have a scale pass
// real limits.
TDBXDataTypeDescription Describe(const char16_t* name, Integer type, Int64 size,
                                 const char16_t* format, const char16_t* parameters,
                                 Integer flags, const char16_t* prefix = u"",
                                 const char16_t* suffix = u"", Integer maxScale = -1,
                                 Integer minScale = -1) {
  return {name, type, size, format, parameters, maxScale, minScale, prefix, suffix, {}, {}, flags};
}

// to_timestamp reads the fraction after "US" as a decimal fraction (".678" is 678 ms), up to
// microseconds, the server's own resolution.
constexpr char16_t kTimestampPrefix[] = u"TO_TIMESTAMP('";
// Closes the call that the prefix opens, so the two must be used as a pair: 2024-01-31
// 10:20:30.678 becomes TO_TIMESTAMP('2024-01-31 10:20:30.678','YYYY-MM-DD HH24:MI:SS.US').
constexpr char16_t kTimestampSuffix[] = u"','YYYY-MM-DD HH24:MI:SS.US')";

// The words PostgreSQL 15 reserves: pg_get_keywords() categories R (reserved) and T
// (reserved, but can be a function or type name). Either kind breaks an unquoted column name.
constexpr std::array<const char16_t*, 100> kReservedWords{
    u"ALL", u"ANALYSE", u"ANALYZE", u"AND", u"ANY", u"ARRAY", u"AS", u"ASC", u"ASYMMETRIC",
    u"AUTHORIZATION", u"BINARY", u"BOTH", u"CASE", u"CAST", u"CHECK", u"COLLATE", u"COLLATION",
    u"COLUMN", u"CONCURRENTLY", u"CONSTRAINT", u"CREATE", u"CROSS", u"CURRENT_CATALOG",
    u"CURRENT_DATE", u"CURRENT_ROLE", u"CURRENT_SCHEMA", u"CURRENT_TIME", u"CURRENT_TIMESTAMP",
    u"CURRENT_USER", u"DEFAULT", u"DEFERRABLE", u"DESC", u"DISTINCT", u"DO", u"ELSE", u"END",
    u"EXCEPT", u"FALSE", u"FETCH", u"FOR", u"FOREIGN", u"FREEZE", u"FROM", u"FULL", u"GRANT",
    u"GROUP", u"HAVING", u"ILIKE", u"IN", u"INITIALLY", u"INNER", u"INTERSECT", u"INTO", u"IS",
    u"ISNULL", u"JOIN", u"LATERAL", u"LEADING", u"LEFT", u"LIKE", u"LIMIT", u"LOCALTIME",
    u"LOCALTIMESTAMP", u"NATURAL", u"NOT", u"NOTNULL", u"NULL", u"OFFSET", u"ON", u"ONLY", u"OR",
    u"ORDER", u"OUTER", u"OVERLAPS", u"PLACING", u"PRIMARY", u"REFERENCES", u"RETURNING",
    u"RIGHT", u"SELECT", u"SESSION_USER", u"SIMILAR", u"SOME", u"SYMMETRIC", u"TABLE",
    u"TABLESAMPLE", u"THEN", u"TO", u"TRAILING", u"TRUE", u"UNION", u"UNIQUE", u"USER", u"USING",
    u"VARIADIC", u"VERBOSE", u"WHEN", u"WHERE", u"WINDOW", u"WITH"};

// A name the server keeps as written when it stands unquoted: lower-case ASCII letters,
// digits, "_" and "$", not starting with a digit or "$".
bool IsPlainLowerCaseIdentifier(UnicodeStringView name) {
  // This test must stay first, because front() on an empty view is undefined.
  if (name.empty()) return false;
  const char16_t first = name.front();
  if (!((first >= u'a' && first <= u'z') || first == u'_')) return false;
  // Compares against ASCII ranges instead of using a locale-aware test, so an accented letter
  // counts as not plain and the name gets quoted.
  return std::all_of(name.begin(), name.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$';
  });
}

}  // namespace

// ---- TDBXBrenlowPostgreSQLCustomMetaDataReader -------------------------------------------------

void TDBXBrenlowPostgreSQLCustomMetaDataReader::SetContext(TDBXProviderContext* context) {
  // The base class takes the context first, also when it is null.
  TDBXBaseMetaDataReader::SetContext(context);
  if (!context) {
    // Without a context there are no properties to read. Both fields return to their defaults, so
    // settings of an earlier connection don't carry over.
    FUseQuoteChar = false;
    FSchemaName.clear();
    return;
  }
  // Case and surrounding blanks don't matter, so " true " turns the flag on. Any other text, such
  // as "1" or "yes" or an empty value, leaves it off.
  FUseQuoteChar = UpperCase(Trim(context->GetVendorProperty(u"UseQuoteChar"))) == u"TRUE";
  FSchemaName = context->GetVendorProperty(u"SchemaName");
}

// Lets the base class work through the descriptions first, then adds the cursor type to the store
// by hand. As refcursor is not among the descriptions of GetDataTypeDescriptions, this is the one
// place that makes it known; this step leaves list untouched.
void TDBXBrenlowPostgreSQLCustomMetaDataReader::PopulateDataTypes(
    TDBXDataTypeStore& store, std::vector<TDBXDataTypeDescription>& list,
    const std::vector<TDBXDataTypeDescription>& descriptions) const {
  TDBXBaseMetaDataReader::PopulateDataTypes(store, list, descriptions);
  store.Add(Describe(u"refcursor", D::CursorType, 0, u"", u"", 0, u"", u"", 0, 0));
}

std::vector<TDBXDataTypeDescription>
TDBXBrenlowPostgreSQLCustomMetaDataReader::GetDataTypeDescriptions() const {
  // The first field must match the names that GetSQLForDataTypeRename produces: a column reported
  // as int8 is renamed to bigint, and bigint is the entry found here. Where a format has
  // placeholders, the parameter list names their values in order, so numeric with precision 10 and
  // scale 2 is written numeric(10,2). Sizes beyond 32 bits, such as that of text, need the LL
  // suffix and the Int64 field.
  return {
      Describe(u"bigint", D::Int64Type, 19, u"bigint", u"", kNumber),
      Describe(u"bigserial", D::Int64Type, 19, u"bigserial", u"", kSerial),
      // bit(n) keeps its fixed length; varbit would accept shorter values.
      Describe(u"bit", D::VarBytesType, 1, u"bit({0})", u"Precision", kFixedNumber),
      Describe(u"varbit", D::VarBytesType, 1, u"varbit({0})", u"Precision", kNumber),
      Describe(u"boolean", D::BooleanType, 1, u"boolean", u"", kUnsignedNumber),
      Describe(u"bytea", D::BlobType, 4294967291LL, u"bytea", u"", kLong),
      Describe(u"varchar", D::WideStringType, 1073741824, u"varchar({0})", u"Precision", kString,
               u"'", u"'"),
      Describe(u"character", D::WideStringType, 1073741824, u"char({0})", u"Precision",
               kFixedString, u"'", u"'"),
      // A typed literal the server reads ("{ts '...'}" is no PostgreSQL syntax); a timestamp
      // text is assigned to a date column as its date.
      Describe(u"date", D::DateType, 3, u"date", u"", kDateTime, u"TIMESTAMP '", u"'"),
      // The server knows no type "double"; float8 columns are reported under this name too.
      Describe(u"double precision", D::DoubleType, 53, u"double precision", u"", kFixedNumber),
      Describe(u"integer", D::Int32Type, 10, u"integer", u"", kFixedNumber),
      Describe(u"interval", D::IntervalType, 0, u"interval({0})", u"Precision", kLiteralFixed),
      Describe(u"money", D::BcdType, 10, u"money", u"", kFixedNumber),
      Describe(u"numeric", D::BcdType, 1000, u"numeric({0},{1})", u"Precision,Scale", kNumber,
               u"", u"", 1000, 0),
      Describe(u"real", D::SingleType, 23, u"real", u"", kFixedNumber),
      Describe(u"smallint", D::Int16Type, 5, u"smallint", u"", kFixedNumber),
      Describe(u"serial", D::Int32Type, 10, u"serial", u"", kSerial),
      Describe(u"text", D::WideStringType, 4294967296LL, u"text", u"", kLongText),
      Describe(u"time", D::TimeType, 3, u"time", u"", kDateTime),
      Describe(u"timetz", D::TimeType, 3, u"timetz", u"", kDateTime),
      Describe(u"timestamp", D::TimeStampType, 27, u"timestamp", u"", kLiteralNoMatch,
               kTimestampPrefix, kTimestampSuffix),
      Describe(u"timestamptz", D::TimeStampType, 27, u"timestamptz", u"", kLiteralNoMatch,
               kTimestampPrefix, kTimestampSuffix),
      Describe(u"uuid", D::WideStringType, 38, u"uuid", u"", kLiteralNoMatch),
      Describe(u"xml", D::WideStringType, 1073741824, u"xml", u"", kLiteralNoMatch),
  };
}

// ---- TDBXPostgreSQLMetaDataReader: names and words ------------------------------------------

UnicodeString TDBXPostgreSQLMetaDataReader::GetProductName() const { return u"BrenlowPostgreSQL"; }

// Empty when the flag is off, which tells callers not to quote by default. QuoteIdentifierIfNeeded
// still quotes a name that can't stand bare, whatever this returns.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlIdentifierQuoteChar() const {
  return FUseQuoteChar ? u"\"" : u"";
}
// Prefix, suffix and procedure quote all go through GetSqlIdentifierQuoteChar, so they change
// together with the flag.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlIdentifierQuotePrefix() const {
  return GetSqlIdentifierQuoteChar();
}
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlIdentifierQuoteSuffix() const {
  return GetSqlIdentifierQuoteChar();
}
UnicodeString TDBXPostgreSQLMetaDataReader::GetSqlProcedureQuoteChar() const {
  return GetSqlIdentifierQuoteChar();
}

// Quotes a name when the flag asks for it, when the server would not keep it as written, or when
// it is a reserved word. With the flag off, user_id stays bare, while Users becomes "Users", since
// the server folds unquoted names to lower case and would look for users; order becomes "order"
// because it is reserved.
UnicodeString TDBXPostgreSQLMetaDataReader::QuoteIdentifierIfNeeded(
    UnicodeStringView identifier) const {
  bool quote = FUseQuoteChar || !IsPlainLowerCaseIdentifier(identifier);
  if (!quote) {
    // The table is in upper case and a name that gets this far is in lower case, so the comparison
    // has to ignore case.
    quote = std::any_of(kReservedWords.begin(), kReservedWords.end(),
                        [identifier](const char16_t* w) { return SameText(w, identifier); });
  }
  if (!quote) return UnicodeString(identifier);
  UnicodeString out = u"\"";
  for (char16_t c : identifier) {
    // A quote character inside the name is doubled, as SQL requires; otherwise it would end the
    // identifier early. The name a"b comes out as "a""b".
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

// Builds a new list on each call. The array's size is written out, so adding or removing a word
// means changing the 100 too: with too few words the rest of the array would be null pointers, and
// these would be converted to strings here and compared in QuoteIdentifierIfNeeded.
std::vector<UnicodeString> TDBXPostgreSQLMetaDataReader::GetReservedWords() const {
  return {kReservedWords.begin(), kReservedWords.end()};
}

// Builds a CASE expression that maps the server's internal and alias type names to the names used
// in GetDataTypeDescriptions. The text of c goes in unchanged, once per branch and once after
// ELSE, so it must be an SQL expression that can be repeated, such as a column reference. With
// t.typname the result starts CASE WHEN t.typname = 'int8' THEN 'bigint'.
UnicodeString TDBXPostgreSQLMetaDataReader::GetSQLForDataTypeRename(UnicodeStringView c) const {
  static constexpr const char16_t* kFurther[] = {
      u" = 'serial8' THEN 'bigserial' ", u" = 'bool' THEN 'boolean' ",
      u" = 'bpchar' THEN 'character' ",  u" = 'float8' THEN 'double precision' ",
      u" = 'int' THEN 'integer' ",       u" = 'int4' THEN 'integer' ",
      u" = 'decimal' THEN 'numeric' ",   u" = 'float4' THEN 'real' ",
      u" = 'int2' THEN 'smallint' ",     u" = 'serial4' THEN 'serial' "};
  // The first branch is written apart from the loop because it shares its WHEN with the opening
  // CASE. Each piece carries its own blanks, so the parts don't run together, and the whole can be
  // set into a longer statement.
  UnicodeString out = u" CASE WHEN ";
  out += c;
  out += u" = 'int8' THEN 'bigint' ";
  for (const char16_t* piece : kFurther) {
    out += u"      WHEN ";
    out += c;
    out += piece;
  }
  // A name without a branch, such as uuid or varchar, passes through as it is; without ELSE it
  // would turn into NULL.
  out += u"      ELSE ";
  out += c;
  out += u" END ";
  return out;
}

// ---- Empty collections ------------------------------------------------------------------------

namespace N = TDBXMetaDataCollectionName;

// This and the following Fetch methods return a table for their own collection, so a caller gets
// an empty result rather than a null pointer or an error. The caller owns the table.
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchCatalogs() {
  return CreateEmptyCollection(N::Catalogs);
}
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchColumnConstraints(const TDBXName&,
                                                                                const TDBXName&,
                                                                                const TDBXName&) {
  return CreateEmptyCollection(N::ColumnConstraints);
}
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchSynonyms(const TDBXName&,
                                                                       const TDBXName&,
                                                                       const TDBXName&) {
  return CreateEmptyCollection(N::Synonyms);
}
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackages(const TDBXName&,
                                                                       const TDBXName&,
                                                                       const TDBXName&) {
  return CreateEmptyCollection(N::Packages);
}
// The name filters are left unnamed because they can't change an empty answer.
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageProcedures(
    const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&) {
  return CreateEmptyCollection(N::PackageProcedures);
}
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageProcedureParameters(
    const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&) {
  return CreateEmptyCollection(N::PackageProcedureParameters);
}
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageSources(const TDBXName&,
                                                                             const TDBXName&,
                                                                             const TDBXName&) {
  return CreateEmptyCollection(N::PackageSources);
}
// Callers see no roles here, whatever roles the server has.
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchRoles() {
  return CreateEmptyCollection(N::Roles);
}
