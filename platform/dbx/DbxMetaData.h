// Stand-in of the framework's metadata layer, as far as a driver package's metadata reader and
// writer build on it: the in-memory table a catalog collection comes back in, the collections'
// column lists, the provider context through which a reader runs its catalog queries on an
// ordinary command of the connection, the data-type description, and the reader and writer
// base classes with their overridable operations.
#pragma once

#include "DbxCommon.h"

#include <memory>
#include <optional>
#include <vector>

// ---- Tables -----------------------------------------------------------------------------------

struct TDBXValueType {
  UnicodeString Name;
  Integer DataType = TDBXDataTypes::WideStringType;
};

// One row of a table as a value: its collection, its values by 0-based ordinal and, for a
// changed or deleted row, the values it had before the change (its original row).
class TDBXTableRow {
public:
  TDBXTableRow(UnicodeString collection, std::vector<Variant> values,
               std::shared_ptr<const TDBXTableRow> original = nullptr)
      : FCollection(std::move(collection)), FValues(std::move(values)),
        FOriginal(std::move(original)) {}

  const UnicodeString& CollectionName() const noexcept { return FCollection; }
  Integer ColumnCount() const noexcept { return static_cast<Integer>(FValues.size()); }
  const std::vector<Variant>& Values() const noexcept { return FValues; }
  const Variant& Value(Integer ordinal) const;
  // The value as text; the empty text for a null.
  UnicodeString Text(Integer ordinal) const;
  // nullptr for a row that was neither changed nor deleted.
  const TDBXTableRow* OriginalRow() const noexcept { return FOriginal.get(); }

private:
  UnicodeString FCollection;
  std::vector<Variant> FValues;
  std::shared_ptr<const TDBXTableRow> FOriginal;
};

// How a row stands since the table last accepted its changes.
enum class TDBXRowState { Unchanged, Inserted, Updated, Deleted };

// A table of rows held in memory, read and written through a cursor. The cursor starts before
// the first row; Next moves to the next one. Values are addressed by 0-based column ordinal;
// a value never set is Null.
//
// The table tracks changes: a row appended by Insert is inserted until AcceptChanges; the
// first SetValue on an accepted row keeps its values as the original row and makes it
// updated; deleting an accepted row moves it out of the cursor into the deleted rows.
class TDBXTable {
public:
  TDBXTable(UnicodeString name, std::vector<TDBXValueType> columns);
  virtual ~TDBXTable();
  TDBXTable(const TDBXTable&) = delete;
  TDBXTable& operator=(const TDBXTable&) = delete;

  const UnicodeString& DBXTableName() const noexcept { return FName; }
  void SetDBXTableName(UnicodeString name) { FName = std::move(name); }
  Integer ColumnCount() const noexcept { return static_cast<Integer>(FColumns.size()); }
  const TDBXValueType& Column(Integer ordinal) const;
  const std::vector<TDBXValueType>& Columns() const noexcept { return FColumns; }
  // Renames the columns in order (the collection's names over a query's).
  void SetColumnNames(const std::vector<TDBXValueType>& columns);
  // Ordinal of the column named name (ignoring ASCII case), -1 when there is none.
  Integer ColumnOrdinal(UnicodeStringView name) const noexcept;
  Integer RowCount() const noexcept { return static_cast<Integer>(FRows.size()); }

  // Cursor.
  void First() noexcept { FCurrent = -1; }
  bool Next() noexcept;
  bool InBounds() const noexcept { return FCurrent >= 0 && FCurrent < RowCount(); }
  const Variant& Value(Integer ordinal) const;
  void SetValue(Integer ordinal, Variant value);
  // Appends a row of nulls and makes it current.
  void Insert();
  // Removes the current row; the cursor then stands before the row that followed it.
  void DeleteRow();

  // Change tracking.
  TDBXRowState RowState() const;
  // The current row with its original row when it was updated.
  TDBXTableRow CurrentRow() const;
  // Makes every row unchanged and forgets the deleted ones.
  void AcceptChanges();
  // Copies of the rows in one state, in table order (deleted rows in the order deleted); a
  // row of the deleted copy holds the values it had, as itself and as its original row.
  std::unique_ptr<TDBXTable> DeletedRows() const;
  std::unique_ptr<TDBXTable> InsertedRows() const;
  std::unique_ptr<TDBXTable> UpdatedRows() const;

private:
  struct TRow {
    std::vector<Variant> Values;
    std::shared_ptr<const TDBXTableRow> Original;  // set for updated and deleted rows
    TDBXRowState State = TDBXRowState::Inserted;
  };
  TRow& Row();
  const TRow& Row() const;
  std::unique_ptr<TDBXTable> CopyRows(const std::vector<TRow>& rows, TDBXRowState state) const;

  UnicodeString FName;
  std::vector<TDBXValueType> FColumns;
  std::vector<TRow> FRows;
  std::vector<TRow> FDeleted;
  Integer FCurrent = -1;
};

// The table a collection without rows comes back in.
class TDBXEmptyTableCursor : public TDBXTable {
public:
  TDBXEmptyTableCursor(UnicodeString name, std::vector<TDBXValueType> columns)
      : TDBXTable(std::move(name), std::move(columns)) {}
};

// The framework's collection names and their columns, in the order the readers' texts answer.
namespace TDBXMetaDataCollectionName {
inline constexpr char16_t Catalogs[] = u"Catalogs";
inline constexpr char16_t Schemas[] = u"Schemas";
inline constexpr char16_t Tables[] = u"Tables";
inline constexpr char16_t Views[] = u"Views";
inline constexpr char16_t Columns[] = u"Columns";
inline constexpr char16_t ColumnConstraints[] = u"ColumnConstraints";
inline constexpr char16_t Indexes[] = u"Indexes";
inline constexpr char16_t IndexColumns[] = u"IndexColumns";
inline constexpr char16_t ForeignKeys[] = u"ForeignKeys";
inline constexpr char16_t ForeignKeyColumns[] = u"ForeignKeyColumns";
inline constexpr char16_t Synonyms[] = u"Synonyms";
inline constexpr char16_t Procedures[] = u"Procedures";
inline constexpr char16_t ProcedureSources[] = u"ProcedureSources";
inline constexpr char16_t ProcedureParameters[] = u"ProcedureParameters";
inline constexpr char16_t Packages[] = u"Packages";
inline constexpr char16_t PackageSources[] = u"PackageSources";
inline constexpr char16_t PackageProcedures[] = u"PackageProcedures";
inline constexpr char16_t PackageProcedureParameters[] = u"PackageProcedureParameters";
inline constexpr char16_t Users[] = u"Users";
inline constexpr char16_t Roles[] = u"Roles";
}  // namespace TDBXMetaDataCollectionName

// The column list of a collection; raises TDBXError "Unknown metadata collection: <name>".
const std::vector<TDBXValueType>& TDBXMetaDataCollectionColumns(UnicodeStringView collection);
// An empty table of a collection, with its columns.
std::unique_ptr<TDBXTable> CreateEmptyCollection(UnicodeStringView collection);

// ---- Provider context -------------------------------------------------------------------------

// A name argument of a metadata request: nullopt when the request leaves it out.
using TDBXName = std::optional<UnicodeString>;

// An SQL text with named markers (":NAME") rewritten for positional binding: each marker
// becomes "CAST(? AS text)", so a null argument still has a type the server can resolve.
// Markers are found outside string constants, quoted names, dollar-quoted texts and comments;
// "::" is a cast, not a marker.
struct TDBXPositionalSql {
  UnicodeString Sql;
  std::vector<UnicodeString> Markers;  // marker names in text order, as written
};
TDBXPositionalSql RewriteNamedMarkers(UnicodeStringView sql);

// Where the string constant, quoted name, dollar-quoted text or comment that starts at sql[i]
// ends (the index after it); i when none starts there. An unterminated one runs to the end.
size_t SkipSqlQuotedOrComment(UnicodeStringView sql, size_t i);

// What a metadata reader and writer reach the connection through.
class TDBXProviderContext {
public:
  virtual ~TDBXProviderContext() = default;
  // Runs sql, binding each ":NAME" marker to the value of the parameter of that name (ignoring
  // ASCII case; a name not given binds null), and answers its rows.
  virtual std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                                  const std::vector<UnicodeString>& parameterNames,
                                                  const std::vector<TDBXName>& parameterValues) = 0;
  // Runs a statement without rows; answers the rows it affected.
  virtual Int64 ExecuteStatement(UnicodeStringView sql) = 0;
  virtual UnicodeString GetVendorProperty(UnicodeStringView name) = 0;
  // An empty table for rows a writer collects.
  virtual std::unique_ptr<TDBXTable> CreateTableStorage(UnicodeStringView collectionName,
                                                        std::vector<TDBXValueType> columns);
  // One transaction at a time; Commit and Rollback end the one StartTransaction began.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

// The provider context over a framework connection (not owned; it must outlive the context).
class TDBXDataExpressProviderContext : public TDBXProviderContext {
public:
  explicit TDBXDataExpressProviderContext(TDBXConnection& connection) : FConnection(connection) {}
  ~TDBXDataExpressProviderContext() override;

  std::unique_ptr<TDBXTable> ExecuteQuery(UnicodeStringView sql,
                                          const std::vector<UnicodeString>& parameterNames,
                                          const std::vector<TDBXName>& parameterValues) override;
  Int64 ExecuteStatement(UnicodeStringView sql) override;
  UnicodeString GetVendorProperty(UnicodeStringView name) override;
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;

private:
  TDBXConnection& FConnection;
  std::unique_ptr<TDBXTransaction> FTransaction;
};

// ---- Data types ------------------------------------------------------------------------------

// One data type of a server as a reader describes it (fields in the constructor's order).
struct TDBXDataTypeDescription {
  UnicodeString TypeName;
  Integer DbxDataType = 0;
  Int64 ColumnSize = 0;
  UnicodeString CreateFormat;
  UnicodeString CreateParameters;
  Integer MaximumScale = -1;
  Integer MinimumScale = -1;
  UnicodeString LiteralPrefix;
  UnicodeString LiteralSuffix;
  UnicodeString MaximumVersion;
  UnicodeString MinimumVersion;
  Integer Flags = 0;
};

// Data-type flag bits.
namespace TDBXTypeFlag {
inline constexpr Integer AutoIncrementable = 1;
inline constexpr Integer BestMatch = 2;
inline constexpr Integer FixedLength = 4;
inline constexpr Integer CaseSensitive = 8;
inline constexpr Integer Long = 32;
inline constexpr Integer Nullable = 64;
inline constexpr Integer Searchable = 128;
inline constexpr Integer SearchableWithLike = 256;
inline constexpr Integer Unsigned = 512;
inline constexpr Integer LiteralSupported = 2048;
}  // namespace TDBXTypeFlag

// Data-type descriptions by type name (ignoring ASCII case); a later one replaces an earlier.
class TDBXDataTypeStore {
public:
  void Add(TDBXDataTypeDescription description);
  const TDBXDataTypeDescription* Find(UnicodeStringView typeName) const noexcept;
  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }

private:
  std::vector<TDBXDataTypeDescription> FItems;
};

// ---- Reader and writer bases -----------------------------------------------------------------

// Table kinds a tables request asks for.
namespace TDBXTableTypeFlag {
inline constexpr Integer Table = 1;
inline constexpr Integer View = 2;
inline constexpr Integer SystemTable = 4;
inline constexpr Integer SystemView = 8;
}  // namespace TDBXTableTypeFlag

// The framework's metadata reader. A server's reader supplies the SQL texts; the base runs a
// text through the context with the collection's markers bound (a left-out name as null) and
// answers the rows under the collection's name and column names. A collection whose text is
// empty answers no rows.
class TDBXBaseMetaDataReader : public TObject {
  RTL_CLASS(TDBXBaseMetaDataReader, TObject)
  TDBXBaseMetaDataReader() = default;
  ~TDBXBaseMetaDataReader() override;

  virtual void SetContext(TDBXProviderContext* context) { FContext = context; }
  TDBXProviderContext* Context() const noexcept { return FContext; }

  virtual UnicodeString GetProductName() const { return {}; }
  // The server version the context reports ("ProductVersion"); empty without a context.
  virtual UnicodeString GetVersion() const;
  virtual UnicodeString GetSqlIdentifierQuotePrefix() const { return u"\""; }
  virtual UnicodeString GetSqlIdentifierQuoteSuffix() const { return u"\""; }
  virtual UnicodeString GetSqlIdentifierQuoteChar() const { return u"\""; }
  virtual UnicodeString GetSqlProcedureQuoteChar() const { return u"\""; }
  virtual bool IsLowerCaseIdentifiersSupported() const { return false; }
  virtual bool IsUpperCaseIdentifiersSupported() const { return true; }
  virtual bool IsQuotedIdentifiersSupported() const { return true; }
  virtual bool IsSetRowSizeSupported() const { return false; }
  virtual std::vector<UnicodeString> GetReservedWords() const { return {}; }
  // An identifier as the writer puts it into DDL: enclosed in the quote prefix and suffix
  // (a suffix inside doubled) when the prefix is not empty, else unchanged.
  virtual UnicodeString QuoteIdentifierIfNeeded(UnicodeStringView identifier) const;

  virtual std::vector<TDBXDataTypeDescription> GetDataTypeDescriptions() const { return {}; }
  // Adds each description to the store and to the list.
  virtual void PopulateDataTypes(TDBXDataTypeStore& store,
                                 std::vector<TDBXDataTypeDescription>& list,
                                 const std::vector<TDBXDataTypeDescription>& descriptions) const;
  // GetDataTypeDescriptions through PopulateDataTypes.
  void DataTypes(TDBXDataTypeStore& store, std::vector<TDBXDataTypeDescription>& list) const;

  // SQL texts of the collections; empty in the base.
  virtual UnicodeString GetSqlForSchemas() const { return {}; }
  virtual UnicodeString GetSqlForTables() const { return {}; }
  virtual UnicodeString GetSqlForViews() const { return {}; }
  virtual UnicodeString GetSqlForColumns() const { return {}; }
  virtual UnicodeString GetSqlForIndexes() const { return {}; }
  virtual UnicodeString GetSqlForIndexColumns() const { return {}; }
  virtual UnicodeString GetSqlForForeignKeys() const { return {}; }
  virtual UnicodeString GetSqlForForeignKeyColumns() const { return {}; }
  virtual UnicodeString GetSqlForProcedures() const { return {}; }
  virtual UnicodeString GetSqlForProcedureSources() const { return {}; }
  virtual UnicodeString GetSqlForProcedureParameters() const { return {}; }
  virtual UnicodeString GetSqlForUsers() const { return {}; }

  // Collections. Markers: CATALOG_NAME, SCHEMA_NAME and the collection's own names (see the
  // .cpp for each); tables also TABLES, VIEWS, SYSTEM_TABLES, SYSTEM_VIEWS, bound to "TABLE",
  // "VIEW", "SYSTEM TABLE", "SYSTEM VIEW" when asked for (TDBXTableTypeFlag; 0 asks for
  // tables and views) and null otherwise.
  virtual std::unique_ptr<TDBXTable> FetchCatalogs();
  virtual std::unique_ptr<TDBXTable> FetchSchemas(const TDBXName& catalog);
  virtual std::unique_ptr<TDBXTable> FetchTables(const TDBXName& catalog, const TDBXName& schema,
                                                 const TDBXName& table, Integer tableTypes);
  virtual std::unique_ptr<TDBXTable> FetchViews(const TDBXName& catalog, const TDBXName& schema,
                                                const TDBXName& view);
  virtual std::unique_ptr<TDBXTable> FetchColumns(const TDBXName& catalog, const TDBXName& schema,
                                                  const TDBXName& table);
  virtual std::unique_ptr<TDBXTable> FetchColumnConstraints(const TDBXName& catalog,
                                                            const TDBXName& schema,
                                                            const TDBXName& table);
  virtual std::unique_ptr<TDBXTable> FetchIndexes(const TDBXName& catalog, const TDBXName& schema,
                                                  const TDBXName& table);
  virtual std::unique_ptr<TDBXTable> FetchIndexColumns(const TDBXName& catalog,
                                                       const TDBXName& schema,
                                                       const TDBXName& table,
                                                       const TDBXName& index);
  virtual std::unique_ptr<TDBXTable> FetchForeignKeys(const TDBXName& catalog,
                                                      const TDBXName& schema,
                                                      const TDBXName& table);
  virtual std::unique_ptr<TDBXTable> FetchForeignKeyColumns(
      const TDBXName& catalog, const TDBXName& schema, const TDBXName& table,
      const TDBXName& foreignKey, const TDBXName& primaryCatalog, const TDBXName& primarySchema,
      const TDBXName& primaryTable, const TDBXName& primaryKey);
  virtual std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXName& catalog, const TDBXName& schema,
                                                   const TDBXName& synonym);
  virtual std::unique_ptr<TDBXTable> FetchProcedures(const TDBXName& catalog,
                                                     const TDBXName& schema,
                                                     const TDBXName& procedure,
                                                     const TDBXName& procedureType);
  virtual std::unique_ptr<TDBXTable> FetchProcedureSources(const TDBXName& catalog,
                                                           const TDBXName& schema,
                                                           const TDBXName& procedure);
  virtual std::unique_ptr<TDBXTable> FetchProcedureParameters(const TDBXName& catalog,
                                                              const TDBXName& schema,
                                                              const TDBXName& procedure,
                                                              const TDBXName& parameter);
  virtual std::unique_ptr<TDBXTable> FetchPackages(const TDBXName& catalog, const TDBXName& schema,
                                                   const TDBXName& package);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXName& catalog,
                                                            const TDBXName& schema,
                                                            const TDBXName& package,
                                                            const TDBXName& procedure,
                                                            const TDBXName& procedureType);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(
      const TDBXName& catalog, const TDBXName& schema, const TDBXName& package,
      const TDBXName& procedure, const TDBXName& parameter);
  virtual std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXName& catalog,
                                                         const TDBXName& schema,
                                                         const TDBXName& package);
  virtual std::unique_ptr<TDBXTable> FetchUsers();
  virtual std::unique_ptr<TDBXTable> FetchRoles();

protected:
  // Runs sql with the markers given (an empty text answers the empty collection).
  std::unique_ptr<TDBXTable> RunCollection(
      UnicodeStringView collection, const UnicodeString& sql,
      std::initializer_list<std::pair<const char16_t*, TDBXName>> markers);

private:
  TDBXProviderContext* FContext = nullptr;
};
