/*
 * Keeps rows in memory with change tracking and fills such tables from SQL catalog queries. A
 * Fetch method of the reader passes a query and named filter values to RunCollection, which
 * returns an empty table when there is no query and otherwise calls ExecuteQuery on the provider
 * context. There the named markers become positional ones, each occurrence is bound, and the
 * result rows are copied into a TDBXTable. RunCollection then gives the result columns the fixed
 * names from Collections(), matching them by position alone. The table itself is a cursor: row
 * access works on the current row, and edits keep the earlier values until AcceptChanges.
 */
#include "DbxMetaData.h"

#include "RtlSysUtils.h"

#include <algorithm>

// ---- TDBXTableRow -----------------------------------------------------------------------------

const Variant& TDBXTableRow::Value(Integer ordinal) const {
  // The index below is unchecked, so this code relies on ListIndexError raising and not returning.
  if (ordinal < 0 || ordinal >= ColumnCount()) ListIndexError(ordinal);
  return FValues[static_cast<size_t>(ordinal)];
}

UnicodeString TDBXTableRow::Text(Integer ordinal) const {
  // A null value reads as an empty string here, so a caller that must tell null from empty has to
  // use Value.
  const Variant& v = Value(ordinal);
  return v.IsNull() ? UnicodeString() : v.AsString();
}

// ---- TDBXTable --------------------------------------------------------------------------------

TDBXTable::TDBXTable(UnicodeString name, std::vector<TDBXValueType> columns)
    : FName(std::move(name)), FColumns(std::move(columns)) {}

TDBXTable::~TDBXTable() = default;

const TDBXValueType& TDBXTable::Column(Integer ordinal) const {
  if (ordinal < 0 || ordinal >= ColumnCount()) ListIndexError(ordinal);
  return FColumns[static_cast<size_t>(ordinal)];
}

// Renames by position and leaves the column types as they are. With 4 names for 3 columns the
// first 3 are used; with fewer names than columns the remaining columns keep their old names.
void TDBXTable::SetColumnNames(const std::vector<TDBXValueType>& columns) {
  size_t n = std::min(columns.size(), FColumns.size());
  for (size_t i = 0; i < n; ++i) FColumns[i].Name = columns[i].Name;
}

// Returns the first match if two columns share a name, and -1 if none has it. Value and SetValue
// reject -1, so an unchecked result raises there and does not read a wrong column.
Integer TDBXTable::ColumnOrdinal(UnicodeStringView name) const noexcept {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (SameText(FColumns[i].Name, name)) return static_cast<Integer>(i);
  return -1;
}

bool TDBXTable::Next() noexcept {
  // The position stops at RowCount(), one past the last row, so further calls at the end change
  // nothing.
  if (FCurrent < RowCount()) ++FCurrent;
  return InBounds();
}

// The reference points into FRows. Insert and DeleteRow change that vector, so a reference taken
// before them must not be used afterwards.
TDBXTable::TRow& TDBXTable::Row() {
  if (!InBounds()) throw TDBXError(u"The table " + FName + u" has no current row");
  return FRows[static_cast<size_t>(FCurrent)];
}

const TDBXTable::TRow& TDBXTable::Row() const {
  if (!InBounds()) throw TDBXError(u"The table " + FName + u" has no current row");
  return FRows[static_cast<size_t>(FCurrent)];
}

const Variant& TDBXTable::Value(Integer ordinal) const {
  // Fetching the row first means that a missing current row is reported before a bad ordinal.
  const TRow& row = Row();
  if (ordinal < 0 || ordinal >= ColumnCount()) ListIndexError(ordinal);
  return row.Values[static_cast<size_t>(ordinal)];
}

// The first edit of an unchanged row saves a snapshot of all its values and marks it updated.
// Later edits skip that step, so Original keeps the values from before the first edit: 5 set to 6
// and then to 7 still has 5 as its original. An inserted row stays inserted and gets no snapshot.
void TDBXTable::SetValue(Integer ordinal, Variant value) {
  TRow& row = Row();
  if (ordinal < 0 || ordinal >= ColumnCount()) ListIndexError(ordinal);
  // The snapshot must be taken before the assignment below, or it would already contain the new
  // value.
  if (row.State == TDBXRowState::Unchanged) {
    row.Original = std::make_shared<const TDBXTableRow>(FName, row.Values);
    row.State = TDBXRowState::Updated;
  }
  row.Values[static_cast<size_t>(ordinal)] = std::move(value);
}

// Appends a row of nulls, one per column, and makes it current, so that SetValue can fill it
// directly. It has no original, since there are no earlier values to compare with.
void TDBXTable::Insert() {
  FRows.push_back({std::vector<Variant>(FColumns.size(), Variant::Null()), nullptr,
                   TDBXRowState::Inserted});
  FCurrent = RowCount() - 1;
}

// Removes the current row and remembers it in FDeleted, unless it was inserted since the last
// AcceptChanges; such a row disappears without trace.
void TDBXTable::DeleteRow() {
  TRow& row = Row();  // raises without a current row
  if (row.State != TDBXRowState::Inserted) {
    // An edited row is recorded with its values from before the edits: one changed from 5 to 7 and
    // then deleted is kept as 5. An unedited row has no snapshot yet, so one is made from its
    // present values.
    std::shared_ptr<const TDBXTableRow> original =
        row.Original ? row.Original : std::make_shared<const TDBXTableRow>(FName, row.Values);
    FDeleted.push_back({original->Values(), original, TDBXRowState::Deleted});
  }
  FRows.erase(FRows.begin() + FCurrent);
  // Steps back so that the following Next() reaches the row that moved into the gap. With rows A,
  // B, C and B deleted at index 1, the position becomes 0 and Next() goes to C. Deleting the row
  // at index 0 leaves the position at -1, so there is no current row until the cursor moves.
  --FCurrent;
}

TDBXRowState TDBXTable::RowState() const { return Row().State; }

TDBXTableRow TDBXTable::CurrentRow() const {
  const TRow& row = Row();
  return TDBXTableRow(FName, row.Values, row.Original);
}

// Makes the present values the new baseline: the next SetValue on a row takes a fresh snapshot,
// and the three methods that list changed rows return empty tables until something changes again.
// The cursor stays where it is.
void TDBXTable::AcceptChanges() {
  for (TRow& row : FRows) {
    row.Original.reset();
    row.State = TDBXRowState::Unchanged;
  }
  FDeleted.clear();
}

std::unique_ptr<TDBXTable> TDBXTable::CopyRows(const std::vector<TRow>& rows,
                                               TDBXRowState state) const {
  // The copy has the same name and columns. Its rows keep their state and share their original
  // snapshot with this table, while later edits to the copy do not reach the rows here.
  auto copy = std::make_unique<TDBXTable>(FName, FColumns);
  for (const TRow& row : rows)
    if (row.State == state) copy->FRows.push_back(row);
  return copy;
}

// Deleted rows are no longer in FRows, so they come from FDeleted. In the returned table they are
// ordinary rows that can be walked with the cursor, still marked Deleted.
std::unique_ptr<TDBXTable> TDBXTable::DeletedRows() const {
  return CopyRows(FDeleted, TDBXRowState::Deleted);
}
std::unique_ptr<TDBXTable> TDBXTable::InsertedRows() const {
  return CopyRows(FRows, TDBXRowState::Inserted);
}
std::unique_ptr<TDBXTable> TDBXTable::UpdatedRows() const {
  return CopyRows(FRows, TDBXRowState::Updated);
}

// ---- Collections ----------------------------------------------------------------------------

namespace {

constexpr Integer S = TDBXDataTypes::WideStringType;
constexpr Integer I = TDBXDataTypes::Int32Type;

struct TCollectionDef {
  const char16_t* Name;
  std::vector<TDBXValueType> Columns;
};

// The fixed column layout of each metadata collection. The column order is a contract with the SQL
// of the reader, because RunCollection assigns these names by position; moving an entry here
// without changing the matching query would label values wrongly.
const std::vector<TCollectionDef>& Collections() {
  namespace N = TDBXMetaDataCollectionName;
  // Built once on first use and kept until the program ends, which is why
  // TDBXMetaDataCollectionColumns can return references into it.
  static const std::vector<TCollectionDef> collections{
      {N::Catalogs, {{u"CatalogName", S}}},
      {N::Schemas, {{u"CatalogName", S}, {u"SchemaName", S}}},
      {N::Tables, {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"TableType", S}}},
      {N::Views, {{u"CatalogName", S}, {u"SchemaName", S}, {u"ViewName", S}, {u"Definition", S}}},
      {N::Columns,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"ColumnName", S},
        {u"TypeName", S}, {u"Precision", I}, {u"Scale", I}, {u"Ordinal", I},
        {u"DefaultValue", S}, {u"IsNullable", I}, {u"IsAutoIncrement", I}, {u"MaxInline", I}}},
      {N::ColumnConstraints,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"ConstraintName", S},
        {u"ColumnName", S}}},
      {N::Indexes,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"IndexName", S},
        {u"ConstraintName", S}, {u"IsPrimary", I}, {u"IsUnique", I}, {u"IsAscending", I}}},
      {N::IndexColumns,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"IndexName", S},
        {u"ColumnName", S}, {u"Ordinal", I}, {u"IsAscending", I}}},
      {N::ForeignKeys,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"ForeignKeyName", S}}},
      {N::ForeignKeyColumns,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"TableName", S}, {u"ForeignKeyName", S},
        {u"ColumnName", S}, {u"PrimaryCatalogName", S}, {u"PrimarySchemaName", S},
        {u"PrimaryTableName", S}, {u"PrimaryKeyName", S}, {u"PrimaryColumnName", S},
        {u"Ordinal", I}}},
      {N::Synonyms,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"SynonymName", S}, {u"TableCatalogName", S},
        {u"TableSchemaName", S}, {u"TableName", S}}},
      {N::Procedures,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"ProcedureName", S}, {u"ProcedureType", S}}},
      {N::ProcedureSources,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"ProcedureName", S}, {u"ProcedureType", S},
        {u"Definition", S}}},
      {N::ProcedureParameters,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"ProcedureName", S}, {u"ParameterName", S},
        {u"ParameterMode", S}, {u"TypeName", S}, {u"Precision", I}, {u"Scale", I},
        {u"Ordinal", I}, {u"IsNullable", I}}},
      {N::Packages, {{u"CatalogName", S}, {u"SchemaName", S}, {u"PackageName", S}}},
      {N::PackageSources,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"PackageName", S}, {u"Definition", S}}},
      {N::PackageProcedures,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"PackageName", S}, {u"ProcedureName", S},
        {u"ProcedureType", S}}},
      {N::PackageProcedureParameters,
       {{u"CatalogName", S}, {u"SchemaName", S}, {u"PackageName", S}, {u"ProcedureName", S},
        {u"ParameterName", S}, {u"ParameterMode", S}, {u"TypeName", S}, {u"Precision", I},
        {u"Scale", I}, {u"Ordinal", I}, {u"IsNullable", I}}},
      {N::Users, {{u"UserName", S}}},
      {N::Roles, {{u"RoleName", S}}},
  };
  return collections;
}

bool IsIdentStart(char16_t c) {
  // Every UTF-16 unit from 0x80 up counts as a letter, including both halves of a surrogate pair,
  // so names in other scripts are not cut short.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}
// The dollar sign is accepted inside a name but not at its start. Code that must stop at a dollar
// sign, such as the tag and marker scans below, tests for it separately.
bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'$'; }

}  // namespace

// Raises for an unknown name and does not return an empty list, so a mistyped collection cannot
// pass as one without columns.
const std::vector<TDBXValueType>& TDBXMetaDataCollectionColumns(UnicodeStringView collection) {
  for (const TCollectionDef& c : Collections())
    if (SameText(c.Name, collection)) return c.Columns;
  throw TDBXError(u"Unknown metadata collection: " + UnicodeString(collection));
}

// Gives a table without rows but with the full column layout, so callers can look up columns in
// the same way whether or not the collection is supported.
std::unique_ptr<TDBXTable> CreateEmptyCollection(UnicodeStringView collection) {
  return std::make_unique<TDBXEmptyTableCursor>(UnicodeString(collection),
                                                TDBXMetaDataCollectionColumns(collection));
}

// ---- Named markers ----------------------------------------------------------------------------

size_t SkipSqlQuotedOrComment(UnicodeStringView sql, size_t i) {
  // Returns the position just after a quoted text or comment that starts at i, or i itself if none
  // starts there. The caller must pass the whole statement and not a piece cut off at i, because
  // the tests for E'' and dollar quotes look at the characters before i.
  const size_t n = sql.size();
  if (i >= n) return i;
  const char16_t c = sql[i];
  // A zero at the end of the text lets the two-character tests below fail without a bounds check
  // of their own.
  const char16_t next = i + 1 < n ? sql[i + 1] : u'\0';
  if (c == u'\'' || c == u'"') {
    // A string constant or a quoted name; a doubled quote stays inside. An E'' constant
    // also knows backslash escapes.
    bool escapes = c == u'\'' && i > 0 && (sql[i - 1] == u'E' || sql[i - 1] == u'e') &&
                   (i < 2 || !IsIdentChar(sql[i - 2]));
    // For 'it''s' starting at 0, the doubled quote at 3 moves j on to 5, the quote at 6 ends the
    // scan, and the result is 7.
    size_t j = i + 1;
    while (j < n) {
      if (escapes && sql[j] == u'\\') {
        // Skips the escaped character too, so that \' does not end the constant. If the backslash
        // is the last character, j ends up at n + 1, which the min below brings back to n.
        j += 2;
      } else if (sql[j] == c) {
        if (j + 1 < n && sql[j + 1] == c) {
          j += 2;
        } else {
          break;
        }
      } else {
        ++j;
      }
    }
    // Here j is on the closing quote. An unterminated text is taken to run to the end of the
    // statement.
    return std::min(j + 1, n);
  }
  if (c == u'-' && next == u'-') {
    size_t j = sql.find(u'\n', i);
    // The line break is not part of the comment, so the caller copies it as normal text. A comment
    // on the last line runs to the end.
    return j == UnicodeStringView::npos ? n : j;
  }
  if (c == u'/' && next == u'*') {
    // Block comments nest.
    size_t j = i + 2;
    int depth = 1;
    while (j < n && depth > 0) {
      if (sql[j] == u'/' && j + 1 < n && sql[j + 1] == u'*') {
        ++depth;
        j += 2;
      } else if (sql[j] == u'*' && j + 1 < n && sql[j + 1] == u'/') {
        --depth;
        j += 2;
      } else {
        ++j;
      }
    }
    return std::min(j, n);
  }
  // A dollar sign inside a name, as in a$b$, starts no quote. Neither does one followed by a
  // digit, so $1 stays normal text.
  if (c == u'$' && (i == 0 || !IsIdentChar(sql[i - 1])) && (next == u'$' || IsIdentStart(next))) {
    // A dollar-quoted text: $tag$ ... $tag$.
    size_t j = i + 1;
    while (j < n && sql[j] != u'$' && IsIdentChar(sql[j])) ++j;
    if (j < n && sql[j] == u'$') {
      // The tag includes both dollar signs, and the search for its twin starts right after it. For
      // $fn$ x $fn$ the tag is 4 characters long, the twin is found at 7 and the result is 11. In
      // the $$ form the name between the signs is empty.
      UnicodeStringView tag = sql.substr(i, j - i + 1);
      size_t end = sql.find(tag, j + 1);
      return end == UnicodeStringView::npos ? n : end + tag.size();
    }
  }
  return i;
}

TDBXPositionalSql RewriteNamedMarkers(UnicodeStringView sql) {
  // Turns each :NAME outside quotes and comments into a positional parameter and lists the names
  // in the order of the question marks. A repeated name is listed each time: "a = :X OR :X IS
  // NULL" becomes "a = CAST(? AS text) OR CAST(? AS text) IS NULL" with the markers X, X.
  TDBXPositionalSql out;
  out.Sql.reserve(sql.size() + 16);
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    // Quoted texts and comments are copied whole, so i never stops inside one and a colon in them
    // is not taken for a marker.
    const size_t skipped = SkipSqlQuotedOrComment(sql, i);
    if (skipped != i) {
      out.Sql.append(sql.substr(i, skipped - i));
      i = skipped;
      continue;
    }
    char16_t c = sql[i];
    char16_t next = i + 1 < n ? sql[i + 1] : u'\0';
    // Both colons of a type cast must be consumed together. Otherwise the second colon of x::text
    // would start a marker called text.
    if (c == u':' && next == u':') {
      out.Sql.append(sql.substr(i, 2));
      i += 2;
    } else if (c == u':' && IsIdentStart(next)) {
      size_t j = i + 1;
      while (j < n && IsIdentChar(sql[j]) && sql[j] != u'$') ++j;
      // Stores the name without its colon. A colon followed by a digit or by =, as in [1:2] or :=,
      // does not get here and is copied as it is.
      out.Markers.emplace_back(sql.substr(i + 1, j - i - 1));
      // The cast gives the parameter a definite type even when a null is bound to it.
      out.Sql.append(u"CAST(? AS text)");
      i = j;
    } else {
      out.Sql += c;
      ++i;
    }
  }
  return out;
}

// ---- Provider context -------------------------------------------------------------------------

std::unique_ptr<TDBXTable> TDBXProviderContext::CreateTableStorage(
    UnicodeStringView collectionName, std::vector<TDBXValueType> columns) {
  return std::make_unique<TDBXTable>(UnicodeString(collectionName), std::move(columns));
}

TDBXDataExpressProviderContext::~TDBXDataExpressProviderContext() {
  // An exception that leaves a destructor would end the program, so a failing rollback is caught
  // here.
  if (FTransaction) {
    try {
      FConnection.Rollback(FTransaction);
    } catch (...) {
      // A transaction left open by a failed writer: nothing more to do while closing.
    }
  }
}

std::unique_ptr<TDBXTable> TDBXDataExpressProviderContext::ExecuteQuery(
    UnicodeStringView sql, const std::vector<UnicodeString>& parameterNames,
    const std::vector<TDBXName>& parameterValues) {
  // Names and values are paired by index below, so lists of different lengths would read past the
  // end of the shorter one.
  if (parameterNames.size() != parameterValues.size())
    throw TDBXError(u"Parameter names and values differ in number");
  TDBXPositionalSql positional = RewriteNamedMarkers(sql);
  std::unique_ptr<TDBXCommand> command = FConnection.CreateCommand();
  auto markers = static_cast<Integer>(positional.Markers.size());
  command->Prepare(positional.Sql, markers);
  // Binds one value per question mark, so a name used twice is bound twice. A marker without a
  // matching name gets null, as does a name whose value is absent; a given name that the SQL does
  // not use is ignored. If a name is given twice, the first one counts.
  for (Integer k = 0; k < markers; ++k) {
    const UnicodeString& marker = positional.Markers[static_cast<size_t>(k)];
    Variant value = Variant::Null();
    for (size_t p = 0; p < parameterNames.size(); ++p) {
      if (SameText(parameterNames[p], marker)) {
        if (parameterValues[p]) value = Variant(*parameterValues[p]);
        break;
      }
    }
    command->SetParameter(k, value);
  }
  TDBXReader* reader = command->Execute();
  // A statement without a result set gives a table without columns or rows, so the caller gets an
  // object and not a null pointer.
  if (!reader) return std::make_unique<TDBXTable>(UnicodeString(), std::vector<TDBXValueType>{});
  std::vector<TDBXValueType> columns;
  for (Integer c = 0; c < reader->ColumnCount(); ++c)
    columns.push_back({reader->ColumnName(c), reader->ColumnType(c)});
  auto table = std::make_unique<TDBXTable>(UnicodeString(), std::move(columns));
  while (reader->Next()) {
    // Insert makes the new row current, so the SetValue calls fill that row. Since its state is
    // Inserted, they take no snapshot of the nulls.
    table->Insert();
    for (Integer c = 0; c < table->ColumnCount(); ++c) table->SetValue(c, reader->Value(c));
  }
  // The inserts left the cursor on the last row, so it has to be moved back before the table is
  // handed out.
  table->First();
  return table;
}

Int64 TDBXDataExpressProviderContext::ExecuteStatement(UnicodeStringView sql) {
  std::unique_ptr<TDBXCommand> command = FConnection.CreateCommand();
  // The text goes to the connection unchanged with zero parameters. Unlike in ExecuteQuery, :NAME
  // markers are not rewritten here.
  command->Prepare(sql, 0);
  command->Execute();
  return command->RowsAffected();
}

UnicodeString TDBXDataExpressProviderContext::GetVendorProperty(UnicodeStringView name) {
  return FConnection.GetVendorProperty(name);
}

void TDBXDataExpressProviderContext::StartTransaction() {
  // There is one transaction slot and no nesting. Overwriting an active handle would lose the
  // transaction that the destructor is meant to roll back.
  if (FTransaction) throw TDBXError(u"A transaction of the provider context is already active");
  FTransaction = FConnection.BeginTransaction();
}

void TDBXDataExpressProviderContext::Commit() {
  if (!FTransaction) throw TDBXError(u"The provider context has no active transaction");
  FConnection.Commit(FTransaction);
}

void TDBXDataExpressProviderContext::Rollback() {
  if (!FTransaction) throw TDBXError(u"The provider context has no active transaction");
  FConnection.Rollback(FTransaction);
}

// ---- Data types ------------------------------------------------------------------------------

void TDBXDataTypeStore::Add(TDBXDataTypeDescription description) {
  // A type name occurs once in the store: a description added later replaces the earlier one in
  // its old position.
  for (TDBXDataTypeDescription& d : FItems) {
    if (SameText(d.TypeName, description.TypeName)) {
      d = std::move(description);
      return;
    }
  }
  FItems.push_back(std::move(description));
}

// The pointer refers to the store's own item, and null means an unknown type. A later Add can
// overwrite the description behind it, so it should not be kept across additions.
const TDBXDataTypeDescription* TDBXDataTypeStore::Find(UnicodeStringView typeName) const noexcept {
  for (const TDBXDataTypeDescription& d : FItems)
    if (SameText(d.TypeName, typeName)) return &d;
  return nullptr;
}

// ---- TDBXBaseMetaDataReader -------------------------------------------------------------------

TDBXBaseMetaDataReader::~TDBXBaseMetaDataReader() = default;

UnicodeString TDBXBaseMetaDataReader::GetVersion() const {
  // Without a context the version is empty and no error is raised, unlike in RunCollection.
  return FContext ? FContext->GetVendorProperty(u"ProductVersion") : UnicodeString();
}

// Quotes every identifier as soon as the dialect has a quote prefix, without checking whether the
// name needs it. With double quotes on both sides, a"b becomes "a""b".
UnicodeString TDBXBaseMetaDataReader::QuoteIdentifierIfNeeded(UnicodeStringView identifier) const {
  const UnicodeString prefix = GetSqlIdentifierQuotePrefix();
  if (prefix.empty()) return UnicodeString(identifier);
  const UnicodeString suffix = GetSqlIdentifierQuoteSuffix();
  UnicodeString out = prefix;
  for (size_t i = 0; i < identifier.size(); ++i) {
    // A closing quote inside the name is doubled, or it would end the identifier early. Near the
    // end substr returns a shorter piece, which cannot equal a longer suffix.
    if (!suffix.empty() && identifier.substr(i, suffix.size()) == suffix) {
      out += suffix;
      out += suffix;
      // The loop adds the last step itself, so a suffix of one character needs no extra advance.
      i += suffix.size() - 1;
    } else {
      out += identifier[i];
    }
  }
  return out + suffix;
}

void TDBXBaseMetaDataReader::PopulateDataTypes(
    TDBXDataTypeStore& store, std::vector<TDBXDataTypeDescription>& list,
    const std::vector<TDBXDataTypeDescription>& descriptions) const {
  // The store keeps one entry per type name while the list keeps them all: two descriptions with
  // the same name leave the later one in the store and both in the list.
  for (const TDBXDataTypeDescription& d : descriptions) {
    store.Add(d);
    list.push_back(d);
  }
}

void TDBXBaseMetaDataReader::DataTypes(TDBXDataTypeStore& store,
                                       std::vector<TDBXDataTypeDescription>& list) const {
  PopulateDataTypes(store, list, GetDataTypeDescriptions());
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::RunCollection(
    UnicodeStringView collection, const UnicodeString& sql,
    std::initializer_list<std::pair<const char16_t*, TDBXName>> markers) {
  // An empty query means that the dialect does not offer this collection. This is tested before
  // the context, so such a collection can be fetched without a connection.
  if (sql.empty()) return CreateEmptyCollection(collection);
  if (!FContext) throw TDBXError(u"The metadata reader has no provider context");
  std::vector<UnicodeString> names;
  std::vector<TDBXName> values;
  for (const auto& [name, value] : markers) {
    names.emplace_back(name);
    values.push_back(value);
  }
  std::unique_ptr<TDBXTable> table = FContext->ExecuteQuery(sql, names, values);
  table->SetDBXTableName(UnicodeString(collection));
  // The query must return its columns in the order of the collection, since the names are assigned
  // by position whatever the server called them. The types stay as the result reported them.
  table->SetColumnNames(TDBXMetaDataCollectionColumns(collection));
  return table;
}

namespace N = TDBXMetaDataCollectionName;

// Runs no query and needs no context; the result has the standard columns and no rows. Several
// Fetch methods below do the same and ignore their filters.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchCatalogs() {
  return CreateEmptyCollection(N::Catalogs);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSchemas(const TDBXName& catalog) {
  return RunCollection(N::Schemas, GetSqlForSchemas(), {{u"CATALOG_NAME", catalog}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchTables(const TDBXName& catalog,
                                                               const TDBXName& schema,
                                                               const TDBXName& table,
                                                               Integer tableTypes) {
  namespace F = TDBXTableTypeFlag;
  // Zero means no choice was made and selects tables and views, but no system objects.
  if (tableTypes == 0) tableTypes = F::Table | F::View;
  // Each kind has its own marker, bound to its text if the flag is set and to null otherwise. With
  // only F::Table set, TABLES is "TABLE" and the other three are null, which equals no value in an
  // SQL comparison.
  auto kind = [tableTypes](Integer flag, const char16_t* text) -> TDBXName {
    if (tableTypes & flag) return UnicodeString(text);
    return std::nullopt;
  };
  return RunCollection(N::Tables, GetSqlForTables(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"TABLE_NAME", table},
                        {u"TABLES", kind(F::Table, u"TABLE")},
                        {u"VIEWS", kind(F::View, u"VIEW")},
                        {u"SYSTEM_TABLES", kind(F::SystemTable, u"SYSTEM TABLE")},
                        {u"SYSTEM_VIEWS", kind(F::SystemView, u"SYSTEM VIEW")}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchViews(const TDBXName& catalog,
                                                              const TDBXName& schema,
                                                              const TDBXName& view) {
  return RunCollection(N::Views, GetSqlForViews(),
                       {{u"CATALOG_NAME", catalog}, {u"SCHEMA_NAME", schema}, {u"VIEW_NAME", view}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumns(const TDBXName& catalog,
                                                                const TDBXName& schema,
                                                                const TDBXName& table) {
  return RunCollection(N::Columns, GetSqlForColumns(),
                       {{u"CATALOG_NAME", catalog}, {u"SCHEMA_NAME", schema}, {u"TABLE_NAME", table}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumnConstraints(const TDBXName&,
                                                                          const TDBXName&,
                                                                          const TDBXName&) {
  return CreateEmptyCollection(N::ColumnConstraints);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexes(const TDBXName& catalog,
                                                                const TDBXName& schema,
                                                                const TDBXName& table) {
  return RunCollection(N::Indexes, GetSqlForIndexes(),
                       {{u"CATALOG_NAME", catalog}, {u"SCHEMA_NAME", schema}, {u"TABLE_NAME", table}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexColumns(const TDBXName& catalog,
                                                                     const TDBXName& schema,
                                                                     const TDBXName& table,
                                                                     const TDBXName& index) {
  return RunCollection(N::IndexColumns, GetSqlForIndexColumns(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"TABLE_NAME", table},
                        {u"INDEX_NAME", index}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeys(const TDBXName& catalog,
                                                                    const TDBXName& schema,
                                                                    const TDBXName& table) {
  return RunCollection(N::ForeignKeys, GetSqlForForeignKeys(),
                       {{u"CATALOG_NAME", catalog}, {u"SCHEMA_NAME", schema}, {u"TABLE_NAME", table}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeyColumns(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& table,
    const TDBXName& foreignKey, const TDBXName& primaryCatalog, const TDBXName& primarySchema,
    const TDBXName& primaryTable, const TDBXName& primaryKey) {
  // The first four filters describe the table that holds the foreign key, the PRIMARY_ ones the
  // table it refers to. The marker names must match those in the SQL, because a marker that finds
  // no partner is bound to null without an error.
  return RunCollection(N::ForeignKeyColumns, GetSqlForForeignKeyColumns(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"TABLE_NAME", table},
                        {u"FOREIGN_KEY_NAME", foreignKey},
                        {u"PRIMARY_CATALOG_NAME", primaryCatalog},
                        {u"PRIMARY_SCHEMA_NAME", primarySchema},
                        {u"PRIMARY_TABLE_NAME", primaryTable},
                        {u"PRIMARY_KEY_NAME", primaryKey}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSynonyms(const TDBXName&, const TDBXName&,
                                                                 const TDBXName&) {
  return CreateEmptyCollection(N::Synonyms);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedures(const TDBXName& catalog,
                                                                   const TDBXName& schema,
                                                                   const TDBXName& procedure,
                                                                   const TDBXName& procedureType) {
  return RunCollection(N::Procedures, GetSqlForProcedures(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"PROCEDURE_NAME", procedure},
                        {u"PROCEDURE_TYPE", procedureType}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureSources(const TDBXName& catalog,
                                                                         const TDBXName& schema,
                                                                         const TDBXName& procedure) {
  // There is no filter for the procedure type in this call, so PROCEDURE_TYPE is always passed as
  // null.
  return RunCollection(N::ProcedureSources, GetSqlForProcedureSources(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"PROCEDURE_NAME", procedure},
                        {u"PROCEDURE_TYPE", std::nullopt}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureParameters(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& procedure,
    const TDBXName& parameter) {
  return RunCollection(N::ProcedureParameters, GetSqlForProcedureParameters(),
                       {{u"CATALOG_NAME", catalog},
                        {u"SCHEMA_NAME", schema},
                        {u"PROCEDURE_NAME", procedure},
                        {u"PARAMETER_NAME", parameter}});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackages(const TDBXName&, const TDBXName&,
                                                                 const TDBXName&) {
  return CreateEmptyCollection(N::Packages);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedures(const TDBXName&,
                                                                          const TDBXName&,
                                                                          const TDBXName&,
                                                                          const TDBXName&,
                                                                          const TDBXName&) {
  return CreateEmptyCollection(N::PackageProcedures);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedureParameters(
    const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&, const TDBXName&) {
  return CreateEmptyCollection(N::PackageProcedureParameters);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageSources(const TDBXName&,
                                                                       const TDBXName&,
                                                                       const TDBXName&) {
  return CreateEmptyCollection(N::PackageSources);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchUsers() {
  // Takes no filters, so any marker left in this query would be bound to null.
  return RunCollection(N::Users, GetSqlForUsers(), {});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchRoles() {
  return CreateEmptyCollection(N::Roles);
}
