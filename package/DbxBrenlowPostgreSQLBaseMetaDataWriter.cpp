/*
 * Turns an edited table into a PostgreSQL script; it produces text and executes none of it.
 * MakeSqlAlter passes table changes to MakeSqlAlterTable, which reads the table's present
 * constraints, indexes and foreign keys through the metadata reader and checks them against a map
 * of surviving columns. The script first drops constraints and endangered foreign keys, then
 * alters and renames, and ends with comment lines naming what was lost. Changes are found by
 * comparing each row with its original row, so the edited table must still carry its pending
 * changes.
 */
#include "DbxBrenlowPostgreSQLBaseMetaDataWriter.h"

#include "RtlSysUtils.h"

namespace {

namespace A = TDBXAlterTableOperation;
namespace N = TDBXMetaDataCollectionName;

// Positions in a column row.
constexpr Integer kColumnName = 3;
constexpr Integer kTypeName = 4;
constexpr Integer kPrecision = 5;
constexpr Integer kScale = 6;
constexpr Integer kOrdinal = 7;
constexpr Integer kDefault = 8;
constexpr Integer kNullable = 9;
constexpr Integer kAutoIncrement = 10;

// Positions in an index row and in a foreign-key-column row.
constexpr Integer kIndexName = 3;
// May be null or empty; the code that reads it then falls back to the name at position 3.
constexpr Integer kIndexConstraintName = 4;
constexpr Integer kKeyName = 3;
// Compared as text: "1" marks the first column of a key.
constexpr Integer kKeyOrdinal = 10;

// Turns empty text into nullopt, so a catalog or schema the row lacks is passed on as not given
// instead of as an empty name.
TDBXName NameOf(const UnicodeString& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A flag value; null reads as whenNull.
bool Flag(const Variant& v, bool whenNull) {
  if (v.IsNull() || v.IsEmpty()) return whenNull;
  return v.AsBoolean();
}

bool EndsWith(const UnicodeString& text, const UnicodeString& tail) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The rows of a table, each with its original row.
std::vector<TDBXTableRow> RowsOf(TDBXTable& table) {
  std::vector<TDBXTableRow> rows;
  // First places the cursor before the first row, so the loop begins with Next. The second call
  // rewinds the table for its next reader.
  table.First();
  while (table.Next()) rows.push_back(table.CurrentRow());
  table.First();
  return rows;
}

// The writer's context, except that it names no schema for the connection.
class TAnySchemaContext : public TDBXProviderContext {
public:
  explicit TAnySchemaContext(TDBXProviderContext* inner) : FInner(inner) {}
  // Lets the caller find out whether there is a real context; the forwarding methods use FInner
  // without a null test.
  TDBXProviderContext* Inner() const noexcept { return FInner; }

  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                          const std::vector<UnicodeString>& names,
                                          const std::vector<TDBXName>& values) override {
    return FInner->ExecuteQuery(sql, names, values);
  }
  Int64 ExecuteStatement(UnicodeStringView sql) override { return FInner->ExecuteStatement(sql); }
  UnicodeString GetVendorProperty(UnicodeStringView name) override {
    // An empty answer keeps the reader from narrowing its query to the connection's schema; other
    // properties pass through unchanged.
    if (SameText(name, u"SchemaName")) return {};
    return FInner->GetVendorProperty(name);
  }
  std::unique_ptr<TDBXTable> CreateTableStorage(UnicodeStringView collectionName,
                                                std::vector<TDBXValueType> columns) override {
    return FInner->CreateTableStorage(collectionName, std::move(columns));
  }
  void StartTransaction() override { FInner->StartTransaction(); }
  void Commit() override { FInner->Commit(); }
  void Rollback() override { FInner->Rollback(); }

private:
  // Not owned; it must outlive this wrapper.
  TDBXProviderContext* FInner;
};

// Gives a reader another context for a while (none: it keeps its own).
class TReaderContextGuard {
public:
  // Remembers the present context before replacing it. A null argument makes the guard inactive,
  // and the destructor then leaves the reader alone.
  TReaderContextGuard(TDBXBaseMetaDataReader& reader, TDBXProviderContext* context)
      : FReader(reader), FSaved(reader.Context()), FActive(context != nullptr) {
    if (FActive) FReader.SetContext(context);
  }
  ~TReaderContextGuard() {
    if (!FActive) return;
    // Restoring the context can throw, and an exception leaving a destructor would end the
    // program, so it is caught here.
    try {
      FReader.SetContext(FSaved);
    } catch (...) {
      // The context's settings could not be read again: the reader keeps none.
      FReader.TDBXBaseMetaDataReader::SetContext(FSaved);
    }
  }
  TReaderContextGuard(const TReaderContextGuard&) = delete;
  TReaderContextGuard& operator=(const TReaderContextGuard&) = delete;

private:
  TDBXBaseMetaDataReader& FReader;
  TDBXProviderContext* FSaved;
  bool FActive;
};

}  // namespace

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlAlter(UnicodeString& buffer,
                                                           const TDBXTableRow& item,
                                                           TDBXTable* parts) {
  // Without parts there are no columns to compare, so such a table goes to the framework's
  // version, as do the other kinds of item.
  if (SameText(item.CollectionName(), N::Tables) && parts) {
    MakeSqlAlterTable(buffer, item, *parts);
  } else {
    TDBXBaseMetaDataWriter::MakeSqlAlter(buffer, item, parts);
  }
}

// Assembles the whole script for one table. If column b of t is dropped while a key fk of table u
// references it, the script drops fk from u, then drops b from t, and ends with a comment that fk
// could not be recreated because b is gone.
void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlAlterTable(UnicodeString& buffer,
                                                                const TDBXTableRow& item,
                                                                TDBXTable& parts) {
  // The database still knows the table by its name before the edit, so the lookups use the
  // original row.
  const TDBXTableRow& oldTable = item.OriginalRow() ? *item.OriginalRow() : item;
  const TDBXName catalog = NameOf(oldTable.Text(0));
  const TDBXName schema = NameOf(oldTable.Text(1));
  const TDBXName table = NameOf(oldTable.Text(2));
  // Old column names lead to new ones here; an old name that is missing counts as dropped when
  // indexes and keys are checked.
  const TColumnMap columnMap = ComputeColumnMap(parts);

  std::unique_ptr<TDBXTable> defaults;
  std::unique_ptr<TDBXTable> foreignKeyColumns;
  std::unique_ptr<TDBXTable> indexes;
  std::unique_ptr<TDBXTable> indexColumns;
  // Without serialized isolation or a context the four reads run without a transaction.
  const bool transaction = IsSerializedIsolationSupported() && Context();
  if (transaction) Context()->StartTransaction();
  try {
    // One snapshot for every read: the keys of other tables must agree with the indexes.
    defaults = GetDefaults(catalog, schema, table);
    foreignKeyColumns = GetForeignKeyColumns(catalog, schema, table);
    indexes = GetIndexes(catalog, schema, table);
    indexColumns = GetIndexColumns(catalog, schema, table);
  } catch (...) {
    if (transaction) {
      try {
        Context()->Rollback();
      } catch (...) {
        // The read's own failure is the one to report.
      }
    }
    throw;
  }
  // The transaction covers only the reads; the script is built from the fetched tables afterwards.
  if (transaction) Context()->Commit();

  // Has to come before CreateIndices: otherwise an index that merely accompanies a foreign key
  // could be reported as lost beside the key.
  RemoveForeignKeyGeneratedIndexes(oldTable, *indexes, *indexColumns, *foreignKeyColumns);
  // PostgreSQL carries indexes and keys through column renames, type changes and a table
  // rename, and drops the table's own ones with a column they use. Only what loses a column
  // needs a word in the script: a key of another table that references a dropped column
  // would keep the column from being dropped, so the keys go first.
  const std::vector<TLostConstraint> lostIndexes =
      CreateIndices(*indexes, *indexColumns, oldTable, columnMap);
  const std::vector<TLostConstraint> lostForeignKeys =
      CreateForeignKeys(*foreignKeyColumns, oldTable, columnMap);
  // The same list of lost keys serves twice: here for the drops, and below for the comments.
  DropAllConstraints(buffer, defaults.get(), lostForeignKeys);
  buffer += u'\n';
  MakeSqlFullAlterTable(buffer, item, parts);
  buffer += u'\n';
  for (const TLostConstraint& lost : lostIndexes) MakeSqlLostConstraint(buffer, lost);
  for (const TLostConstraint& lost : lostForeignKeys) MakeSqlLostConstraint(buffer, lost);
}

// Writes one ALTER TABLE with its clauses separated by commas, and collects renames as separate
// statements behind it. Dropping a and renaming b to c gives a statement with DROP COLUMN a,
// followed by ALTER TABLE ... RENAME COLUMN b TO c. A change that GetAlterTableSupport does not
// include is left out without a message.
bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlFullAlterTable(UnicodeString& buffer,
                                                                    const TDBXTableRow& item,
                                                                    TDBXTable& parts) {
  const TDBXTableRow& oldTable = item.OriginalRow() ? *item.OriginalRow() : item;
  std::unique_ptr<UnicodeString> external;
  // Two marks: start is where the head begins, and afterHead shows later whether a clause followed
  // it.
  const size_t start = buffer.size();
  MakeSqlAlterTablePrefix(buffer, oldTable);
  const size_t afterHead = buffer.size();
  // The first clause gets only a line break; each clause then sets the separator to one with a
  // comma for its successor.
  const char16_t* separator = u"\n  ";

  // COLUMN is written out: a column named like a constraint keyword (CHECK, EXCLUDE, ...)
  // would otherwise read as one.
  if (SupportedTableAlteration(A::DropColumn)) {
    std::unique_ptr<TDBXTable> deleted = parts.DeletedRows();
    for (const TDBXTableRow& row : RowsOf(*deleted)) {
      buffer += separator;
      buffer += u"DROP COLUMN ";
      MakeSqlIdentifier(buffer, row.Text(kColumnName));
      separator = u",\n  ";
    }
  }
  if (SupportedTableAlteration(A::AddColumn)) {
    std::unique_ptr<TDBXTable> inserted = parts.InsertedRows();
    for (const TDBXTableRow& row : RowsOf(*inserted)) {
      buffer += separator;
      buffer += u"ADD COLUMN ";
      MakeSqlColumnDefinition(buffer, row);
      // A position is written only when the row gives an ordinal and the server kind supports
      // placing a new column.
      if (!row.Value(kOrdinal).IsNull() && SupportedTableAlteration(A::AddColumnWithPosition)) {
        buffer += u" POSITION ";
        buffer += row.Text(kOrdinal);
      }
      separator = u",\n  ";
    }
  }
  std::unique_ptr<TDBXTable> updated = parts.UpdatedRows();
  for (const TDBXTableRow& row : RowsOf(*updated)) {
    // Without an original row there is nothing to compare with.
    if (!row.OriginalRow()) continue;
    const TDBXTableRow& o = *row.OriginalRow();
    // Each change of the column is a clause of its own: the server takes one action per
    // ALTER COLUMN.
    auto alterColumn = [&]() {
      // Uses the original column name, since the rename runs only after this statement. The
      // capture by reference lets the new separator reach the clauses that follow.
      buffer += separator;
      buffer += u"ALTER COLUMN ";
      MakeSqlIdentifier(buffer, o.Text(kColumnName));
      separator = u",\n  ";
    };
    // A change of precision or scale alone counts too: going from precision 10 to 12 under the
    // same type name writes a TYPE clause.
    const bool typeChanged = row.Text(kTypeName) != o.Text(kTypeName) ||
                             row.Text(kPrecision) != o.Text(kPrecision) ||
                             row.Text(kScale) != o.Text(kScale);
    if (typeChanged && SupportedTableAlteration(A::ChangeColumnType)) {
      alterColumn();
      buffer += u" TYPE ";
      MakeSqlDataType(buffer, row.Text(kTypeName), row);
    }
    // Empty text means no default: going from 0 to empty writes DROP DEFAULT, and the reverse
    // writes SET with the DEFAULT text added by MakeSqlDefaultValue.
    if (row.Text(kDefault) != o.Text(kDefault)) {
      if (!row.Text(kDefault).empty() && SupportedTableAlteration(A::SetDefault)) {
        alterColumn();
        buffer += u" SET ";
        MakeSqlDefaultValue(buffer, row.Text(kDefault), row.Text(kTypeName));
      } else if (row.Text(kDefault).empty() && SupportedTableAlteration(A::DropDefault)) {
        alterColumn();
        buffer += u" DROP DEFAULT";
      }
    }
    // A null flag counts as nullable on both sides, so null against an explicit true writes no
    // clause.
    const bool nullable = Flag(row.Value(kNullable), true);
    if (nullable != Flag(o.Value(kNullable), true)) {
      if (nullable && SupportedTableAlteration(A::MakeNullable)) {
        alterColumn();
        buffer += u" DROP NOT NULL";
      } else if (!nullable && SupportedTableAlteration(A::MakeNotNullable)) {
        alterColumn();
        buffer += u" SET NOT NULL";
      }
    }
    // An empty keyword switches off both auto-increment clauses.
    const UnicodeString keyword = GetSqlAutoIncrementKeyword();
    const bool autoIncrement = Flag(row.Value(kAutoIncrement), false);
    if (autoIncrement != Flag(o.Value(kAutoIncrement), false) && !keyword.empty()) {
      if (autoIncrement && SupportedTableAlteration(A::MakeAutoIncrement)) {
        alterColumn();
        buffer += u" " + keyword;
      } else if (!autoIncrement && SupportedTableAlteration(A::DropAutoIncrement)) {
        alterColumn();
        buffer += u" DROP " + keyword;
      }
    }
    if (row.Text(kOrdinal) != o.Text(kOrdinal) && SupportedTableAlteration(A::MoveColumn)) {
      alterColumn();
      buffer += u" POSITION ";
      buffer += row.Text(kOrdinal);
    }
    if (row.Text(kColumnName) != o.Text(kColumnName) &&
        SupportedTableAlteration(A::RenameColumn)) {
      // The rename runs after the main statement, while the table still has its old name.
      const size_t beforeRename = buffer.size();
      // MakeSqlColumnRename returns false because it wrote a complete statement. That text,
      // including this space, is then cut out of the unfinished main statement and kept for later.
      buffer += u' ';
      if (!MakeSqlColumnRename(buffer, row.Text(kColumnName), oldTable.Text(0),
                               oldTable.Text(1), oldTable.Text(2), o.Text(kColumnName)))
        AddToExternalStatements(external, buffer, beforeRename);
    }
  }
  const bool renamed = item.Text(0) != oldTable.Text(0) || item.Text(1) != oldTable.Text(1) ||
                       item.Text(2) != oldTable.Text(2);
  // A difference in catalog alone gets this far, but MakeSqlTableRename writes text only for a new
  // name or a new schema.
  if (renamed && (SupportedTableAlteration(A::RenameTable) ||
                  SupportedTableAlteration(A::RenameTableTo))) {
    // Last, after the column renames that name the table as it was.
    const size_t beforeRename = buffer.size();
    if (!MakeSqlTableRename(buffer, oldTable, item))
      AddToExternalStatements(external, buffer, beforeRename);
  }
  // Renames have been cut out of the buffer by now, so a change made only of renames also ends at
  // afterHead. The head is removed because ALTER TABLE without an action is a syntax error; the
  // terminator is written in either case.
  if (buffer.size() == afterHead) buffer.resize(start);
  buffer += u";\n";
  // Holds the column renames first and the table rename last, the order in which their table names
  // are valid.
  if (external) buffer += *external;
  return true;
}

bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::SupportedTableAlteration(Integer alteration) const {
  // Each bit of the request must be present: with support 5, asking for 4 succeeds, while asking
  // for 6 fails because 5 & 6 is only 4.
  return (GetAlterTableSupport() & alteration) == alteration;
}

// Order matters in the result: name, type, default, auto-increment keyword, then nullability. The
// default and the keyword are left out when empty.
void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlColumnDefinition(UnicodeString& buffer,
                                                                      const TDBXTableRow& column) {
  MakeSqlIdentifier(buffer, column.Text(kColumnName));
  buffer += u' ';
  MakeSqlDataType(buffer, column.Text(kTypeName), column);
  MakeSqlDefaultValue(buffer, column.Text(kDefault), column.Text(kTypeName));
  const UnicodeString keyword = GetSqlAutoIncrementKeyword();
  if (Flag(column.Value(kAutoIncrement), false) && !keyword.empty()) buffer += u" " + keyword;
  MakeSqlNullable(buffer, column);
}

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlDefaultValue(UnicodeString& buffer,
                                                                  UnicodeStringView defaultText,
                                                                  UnicodeStringView) {
  // The text goes into the script unquoted, so a string default must bring its own quotes. The
  // type name, the last parameter, has no influence here.
  if (defaultText.empty()) return;
  buffer += u" DEFAULT ";
  buffer += defaultText;
}

// Writes a full statement of its own. The false result tells the caller to move it out of the main
// ALTER TABLE; the table name passed in must be the one valid before a table rename.
bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlColumnRename(
    UnicodeString& buffer, UnicodeStringView newName, UnicodeStringView catalog,
    UnicodeStringView schema, UnicodeStringView table, UnicodeStringView oldName) {
  buffer += u"ALTER TABLE ";
  MakeSqlObjectName(buffer, catalog, schema, table);
  buffer += u" \n  RENAME COLUMN ";
  MakeSqlIdentifier(buffer, oldName);
  buffer += u" TO ";
  MakeSqlIdentifier(buffer, newName);
  buffer += u";\n";
  return false;
}

bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlTableRename(UnicodeString& buffer,
                                                                 const TDBXTableRow& oldTable,
                                                                 const TDBXTableRow& newTable) {
  // RENAME TO takes a bare name; a move to another schema is SET SCHEMA.
  UnicodeString name = oldTable.Text(2);
  if (newTable.Text(2) != name) {
    buffer += u" ALTER TABLE ";
    MakeSqlObjectName(buffer, oldTable.Text(0), oldTable.Text(1), name);
    buffer += u" RENAME TO ";
    MakeSqlIdentifier(buffer, newTable.Text(2));
    buffer += u";\n";
    // From here on the table has its new name but is still in its old schema, and the next
    // statement must address it that way.
    name = newTable.Text(2);
  }
  // An empty new schema means none was given, so the table stays where it is.
  if (IsSchemasSupported() && !newTable.Text(1).empty() && newTable.Text(1) != oldTable.Text(1)) {
    buffer += u" ALTER TABLE ";
    MakeSqlObjectName(buffer, oldTable.Text(0), oldTable.Text(1), name);
    buffer += u" SET SCHEMA ";
    MakeSqlIdentifier(buffer, newTable.Text(1));
    buffer += u";\n";
  }
  return false;
}

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::AddToExternalStatements(
    std::unique_ptr<UnicodeString>& external, UnicodeString& buffer, size_t start) {
  // Created with the first rename; a null pointer tells the caller that there is nothing to
  // append.
  if (!external) external = std::make_unique<UnicodeString>();
  // Moves the text from start onward to the end of external and shortens the buffer, so the main
  // statement continues as if the rename had not been written.
  external->append(buffer, start, UnicodeString::npos);
  buffer.resize(start);
}

TDBXBrenlowPostgreSQLBaseMetaDataWriter::TColumnMap
TDBXBrenlowPostgreSQLBaseMetaDataWriter::ComputeColumnMap(TDBXTable& parts) {
  // A column the change leaves alone keeps its name: its indexes and keys stay.
  TColumnMap map;
  // For columns a, b renamed to c, and a new column e, the map is a to a and b to c. Column e is
  // skipped because no existing index or key can refer to it.
  parts.First();
  while (parts.Next()) {
    const TDBXTableRow row = parts.CurrentRow();
    if (row.OriginalRow()) {
      map[row.OriginalRow()->Text(kColumnName)] = row.Text(kColumnName);
    } else if (parts.RowState() != TDBXRowState::Inserted) {
      map[row.Text(kColumnName)] = row.Text(kColumnName);
    }
  }
  parts.First();
  return map;
}

std::unique_ptr<TDBXTable> TDBXBrenlowPostgreSQLBaseMetaDataWriter::GetDefaults(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& table) {
  // DropAllConstraints writes a DROP CONSTRAINT for each row returned here, whichever columns the
  // edit touches.
  return MetaDataReader()->FetchColumnConstraints(catalog, schema, table);
}

std::unique_ptr<TDBXTable> TDBXBrenlowPostgreSQLBaseMetaDataWriter::GetIndexes(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& table) {
  return MetaDataReader()->FetchIndexes(catalog, schema, table);
}

std::unique_ptr<TDBXTable> TDBXBrenlowPostgreSQLBaseMetaDataWriter::GetIndexColumns(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& table) {
  // The open last argument asks for the columns of all the table's indexes at once.
  return MetaDataReader()->FetchIndexColumns(catalog, schema, table, std::nullopt);
}

std::unique_ptr<TDBXTable> TDBXBrenlowPostgreSQLBaseMetaDataWriter::GetForeignKeyColumns(
    const TDBXName& catalog, const TDBXName& schema, const TDBXName& table) {
  // Joins two reads into one table: the keys this table owns, and the keys elsewhere that
  // reference it. The second read fills the arguments for the referenced side and leaves the owner
  // open.
  TDBXBaseMetaDataReader& reader = *MetaDataReader();
  std::unique_ptr<TDBXTable> own = reader.FetchForeignKeyColumns(
      catalog, schema, table, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  std::unique_ptr<TDBXTable> referencing;
  {
    // A key in any schema may reference the table, whatever schema the connection names.
    TAnySchemaContext anySchema(Context());
    // Declared after anySchema and so destroyed before it: the reader has its old context back
    // before the wrapper disappears. Without a real context the reader keeps its own.
    TReaderContextGuard guard(reader, anySchema.Inner() ? &anySchema : nullptr);
    referencing = reader.FetchForeignKeyColumns(std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, catalog, schema, table, std::nullopt);
  }
  // A stand-alone row with catalog, schema and table in the first three places, the layout Compare
  // expects.
  const TDBXTableRow tableRow(N::Tables, {catalog ? Variant(*catalog) : Variant::Null(),
                                          schema ? Variant(*schema) : Variant::Null(),
                                          table ? Variant(*table) : Variant::Null()});
  // The smaller width keeps the copy loop inside both tables.
  const Integer columns = std::min(own->ColumnCount(), referencing->ColumnCount());
  for (const TDBXTableRow& row : RowsOf(*referencing)) {
    // A key of the table on itself was read with the table's own keys.
    if (Compare(tableRow, 0, row, 0, 3)) continue;
    own->Insert();
    for (Integer c = 0; c < columns; ++c) own->SetValue(c, row.Value(c));
  }
  // Makes the appended rows ordinary ones instead of pending inserts.
  own->AcceptChanges();
  own->First();
  return own;
}

// Takes out indexes that exist only because of a foreign key, recognised by the key's name plus a
// suffix. With suffix _X, a key fk1 of this table removes the index fk1_X and its column rows. An
// empty suffix means there are none, and both tables stay as read.
void TDBXBrenlowPostgreSQLBaseMetaDataWriter::RemoveForeignKeyGeneratedIndexes(
    const TDBXTableRow& oldTable, TDBXTable& indexes, TDBXTable& indexColumns,
    TDBXTable& foreignKeyColumns) {
  const UnicodeString suffix = GetSqlKeyGeneratedIndexName();
  if (suffix.empty()) return;
  std::vector<UnicodeString> generated;
  for (const TDBXTableRow& row : RowsOf(foreignKeyColumns)) {
    // The table test leaves out keys that merely reference this table, and ordinal 1 takes a key
    // with several columns just once.
    if (Compare(oldTable, 0, row, 0, 3) && row.Text(kKeyOrdinal) == u"1")
      generated.push_back(row.Text(kKeyName) + suffix);
  }
  auto isGenerated = [&generated](const UnicodeString& name) {
    return std::find(generated.begin(), generated.end(), name) != generated.end();
  };
  std::vector<UnicodeString> removed;
  indexes.First();
  while (indexes.Next()) {
    // The constraint name is preferred for the match, and the index name stands in when it is null
    // or empty.
    UnicodeString name = indexes.Value(kIndexConstraintName).IsNull()
                             ? UnicodeString()
                             : indexes.Value(kIndexConstraintName).AsString();
    if (name.empty()) name = indexes.Value(kIndexName).AsString();
    if (EndsWith(name, suffix) && isGenerated(name)) {
      // Remembers the index name, not the name that matched, because the column rows below are
      // looked up by index name.
      removed.push_back(indexes.Value(kIndexName).AsString());
      indexes.DeleteRow();
    }
  }
  indexColumns.First();
  while (indexColumns.Next()) {
    const UnicodeString name = indexColumns.Value(kIndexName).AsString();
    if (EndsWith(name, suffix) &&
        std::find(removed.begin(), removed.end(), name) != removed.end())
      indexColumns.DeleteRow();
  }
  // Settles the deletions, then rewinds both tables for CreateIndices.
  indexes.AcceptChanges();
  indexColumns.AcceptChanges();
  indexes.First();
  indexColumns.First();
}

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::DropAllConstraints(
    UnicodeString& buffer, TDBXTable* defaults,
    const std::vector<TLostConstraint>& lostForeignKeys) {
  if (defaults) {
    for (const TDBXTableRow& row : RowsOf(*defaults)) MakeSqlDropConstraint(buffer, row);
  }
  // The header is a row of the key itself and begins with the table that owns it, so a key of
  // another table is dropped from that table.
  for (const TLostConstraint& lost : lostForeignKeys) MakeSqlDropForeignKey(buffer, lost.Header);
}

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlDropConstraint(
    UnicodeString& buffer, const TDBXTableRow& constraintRow) {
  MakeSqlAlterTablePrefix(buffer, constraintRow);
  UnicodeString name;
  // An index row carries its constraint name separately; other rows, and index rows without one,
  // use the name at position 3.
  if (SameText(constraintRow.CollectionName(), N::Indexes))
    name = constraintRow.Text(kIndexConstraintName);
  if (name.empty()) name = constraintRow.Text(3);
  buffer += u" DROP CONSTRAINT ";
  MakeSqlIdentifier(buffer, name);
  buffer += u";\n";
}

std::vector<TDBXBrenlowPostgreSQLBaseMetaDataWriter::TLostConstraint>
TDBXBrenlowPostgreSQLBaseMetaDataWriter::CreateConstraints(TDBXTable* headers,
                                                           TDBXTable& children, Integer k,
                                                           const TDBXTableRow& oldTable,
                                                           const TColumnMap& columnMap,
                                                           Integer p1, Integer p2) {
  // Creates nothing in the database: it returns the constraints that lose a column. The first k
  // values of a row identify a constraint, with its name at k - 1; p1 and p2 are the places of
  // column names in a child row, and a negative one is unused.
  const std::vector<TDBXTableRow> childRows = RowsOf(children);
  std::vector<TDBXTableRow> headerRows;
  if (headers) {
    headerRows = RowsOf(*headers);
  } else {
    // Without a header table the first row of each key serves as its header. Only the latest
    // header is compared, so the rows of one key must stand next to each other.
    for (const TDBXTableRow& child : childRows) {
      if (headerRows.empty() || !SameConstraint(headerRows.back(), child, k))
        headerRows.push_back(child);
    }
  }
  std::vector<TLostConstraint> lost;
  for (const TDBXTableRow& header : headerRows) {
    // An index without column rows (on expressions only) is the server's to keep or drop.
    UnicodeString unmapped;
    for (const TDBXTableRow& child : childRows) {
      if (!SameConstraint(header, child, k)) continue;
      // The first lost column ends the search, so a constraint is reported once even when it loses
      // several.
      for (Integer p : {p1, p2}) {
        if (p < 0 || !unmapped.empty()) continue;
        unmapped = MapColumn(child, p, k, oldTable, columnMap);
      }
      if (!unmapped.empty()) break;
    }
    if (!unmapped.empty()) lost.push_back({header, header.Text(k - 1), unmapped});
  }
  return lost;
}

std::vector<TDBXBrenlowPostgreSQLBaseMetaDataWriter::TLostConstraint>
TDBXBrenlowPostgreSQLBaseMetaDataWriter::CreateIndices(TDBXTable& indexes,
                                                       TDBXTable& indexColumns,
                                                       const TDBXTableRow& oldTable,
                                                       const TColumnMap& columnMap) {
  // Four values identify an index, and its column name follows at position 4; there is no second
  // column to check.
  return CreateConstraints(&indexes, indexColumns, 4, oldTable, columnMap, 4, -1);
}

std::vector<TDBXBrenlowPostgreSQLBaseMetaDataWriter::TLostConstraint>
TDBXBrenlowPostgreSQLBaseMetaDataWriter::CreateForeignKeys(TDBXTable& foreignKeyColumns,
                                                           const TDBXTableRow& oldTable,
                                                           const TColumnMap& columnMap) {
  // Position 4 is the key's own column and 9 the referenced one, so a key is caught whichever side
  // loses its column.
  return CreateConstraints(nullptr, foreignKeyColumns, 4, oldTable, columnMap, 4, 9);
}

void TDBXBrenlowPostgreSQLBaseMetaDataWriter::MakeSqlLostConstraint(
    UnicodeString& buffer, const TLostConstraint& lost) {
  UnicodeString name;
  UnicodeString column;
  // Names are written as identifiers, the same way they appear in the statements above the
  // comment.
  MakeSqlIdentifier(name, lost.Name);
  MakeSqlIdentifier(column, lost.Column);
  UnicodeString line = u"-- " + Format(u"The constraint: %s could not be recreated, because the "
                                       u"column: %s was dropped.",
                                       name, column);
  // A line break in a name would end the comment.
  for (char16_t& c : line)
    if (c == u'\n' || c == u'\r') c = u' ';
  buffer += line;
  buffer += u'\n';
}

UnicodeString TDBXBrenlowPostgreSQLBaseMetaDataWriter::MapColumn(const TDBXTableRow& child,
                                                                 Integer p, Integer k,
                                                                 const TDBXTableRow& oldTable,
                                                                 const TColumnMap& columnMap) {
  // The table a column belongs to is named k places before it: with k = 4, column 4 belongs to the
  // table at 0 to 2, and column 9 to the one at 5 to 7. A column of a different table is
  // unaffected, which the empty result says.
  if (!Compare(oldTable, 0, child, p - k, 3)) return {};
  const UnicodeString name = child.Text(p);
  // Only presence in the map matters: a renamed column is still there, while a missing one is
  // returned by name as lost.
  return columnMap.count(name) ? UnicodeString() : name;
}

bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::SameConstraint(const TDBXTableRow& a,
                                                             const TDBXTableRow& b,
                                                             Integer count) {
  // Null and empty text count as different here, unlike in Compare.
  for (Integer i = 0; i < count; ++i)
    if (a.Text(i) != b.Text(i) || a.Value(i).IsNull() != b.Value(i).IsNull()) return false;
  return true;
}

bool TDBXBrenlowPostgreSQLBaseMetaDataWriter::Compare(const TDBXTableRow& table,
                                                      Integer tableStart, const TDBXTableRow& row,
                                                      Integer rowStart, Integer count) {
  // An empty part on either side matches whatever the other holds. An empty catalog with public
  // and t matches db, public, t, but not db, s2, t. The comparison respects case.
  for (Integer i = 0; i < count; ++i) {
    const UnicodeString a = table.Text(tableStart + i);
    const UnicodeString b = row.Text(rowStart + i);
    if (!a.empty() && !b.empty() && a != b) return false;
  }
  return true;
}
