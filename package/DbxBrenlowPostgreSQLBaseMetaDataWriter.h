// The DDL the package writes itself: the script that alters a table (drops what the change
// would break, one ALTER TABLE statement, the column and table renames as statements of their
// own, and a comment line for each index or key the change takes away). Everything else is
// the framework writer's.
#pragma once

#include "DbxMetaDataWriter.h"

#include <map>

// Marks the server kind of the package's writers; it carries nothing.
class TDBXPostgreSQL {};

// Table-alteration kinds of GetAlterTableSupport.
namespace TDBXAlterTableOperation {
inline constexpr Integer RenameTable = 1;
inline constexpr Integer RenameTableTo = 2;
inline constexpr Integer DropColumn = 4;
inline constexpr Integer AddColumn = 8;
inline constexpr Integer AddColumnWithPosition = 16;
inline constexpr Integer SetDefault = 32;
inline constexpr Integer DropDefault = 64;
inline constexpr Integer MakeNullable = 128;
inline constexpr Integer MakeNotNullable = 256;
inline constexpr Integer ChangeColumnType = 512;
inline constexpr Integer MakeAutoIncrement = 1024;
inline constexpr Integer DropAutoIncrement = 2048;
inline constexpr Integer MoveColumn = 4096;
inline constexpr Integer RenameColumn = 8192;
}  // namespace TDBXAlterTableOperation

class TDBXBrenlowPostgreSQLBaseMetaDataWriter : public TDBXBaseMetaDataWriter {
  RTL_CLASS(TDBXBrenlowPostgreSQLBaseMetaDataWriter, TDBXBaseMetaDataWriter)
  TDBXBrenlowPostgreSQLBaseMetaDataWriter() = default;

  // Old column name -> current name. Column names are case-sensitive on the server.
  using TColumnMap = std::map<UnicodeString, UnicodeString>;

  // An index or foreign key the alteration takes away with one of its columns.
  struct TLostConstraint {
    TDBXTableRow Header;      // the index row, or the key's first column row
    UnicodeString Name;       // the index or key name
    UnicodeString Column;     // the first column that was dropped
  };

  // A table item goes to MakeSqlAlterTable; any other item to the framework's writer.
  void MakeSqlAlter(UnicodeString& buffer, const TDBXTableRow& item, TDBXTable* parts) override;

  // The whole script that alters the table of item (its original row names the table as it
  // is) as the column rows in parts say. Run as one transaction, it either makes the whole
  // change or none of it.
  void MakeSqlAlterTable(UnicodeString& buffer, const TDBXTableRow& item, TDBXTable& parts);
  // The ALTER TABLE statement, then the renames; answers True.
  bool MakeSqlFullAlterTable(UnicodeString& buffer, const TDBXTableRow& item, TDBXTable& parts);
  // True when all the bits of alteration are in GetAlterTableSupport.
  bool SupportedTableAlteration(Integer alteration) const;
  void MakeSqlColumnDefinition(UnicodeString& buffer, const TDBXTableRow& column);
  // " DEFAULT " and the default text unchanged: a default value is SQL text. Nothing for an
  // empty one.
  void MakeSqlDefaultValue(UnicodeString& buffer, UnicodeStringView defaultText,
                           UnicodeStringView typeName);
  // The statement that renames a column of a table; answers False (it is a statement of its
  // own).
  bool MakeSqlColumnRename(UnicodeString& buffer, UnicodeStringView newName,
                           UnicodeStringView catalog, UnicodeStringView schema,
                           UnicodeStringView table, UnicodeStringView oldName);
  // The statements that give a table its new name and schema; answers False (they are
  // statements of their own, run after the column renames).
  bool MakeSqlTableRename(UnicodeString& buffer, const TDBXTableRow& oldTable,
                          const TDBXTableRow& newTable);
  // Moves buffer's text from start on to the end of external (created on first use).
  static void AddToExternalStatements(std::unique_ptr<UnicodeString>& external,
                                      UnicodeString& buffer, size_t start);

  TColumnMap ComputeColumnMap(TDBXTable& parts);
  std::unique_ptr<TDBXTable> GetDefaults(const TDBXName& catalog, const TDBXName& schema,
                                         const TDBXName& table);
  std::unique_ptr<TDBXTable> GetIndexes(const TDBXName& catalog, const TDBXName& schema,
                                        const TDBXName& table);
  std::unique_ptr<TDBXTable> GetIndexColumns(const TDBXName& catalog, const TDBXName& schema,
                                             const TDBXName& table);
  // The table's own keys, then the keys of other tables that reference it.
  std::unique_ptr<TDBXTable> GetForeignKeyColumns(const TDBXName& catalog,
                                                  const TDBXName& schema, const TDBXName& table);
  void RemoveForeignKeyGeneratedIndexes(const TDBXTableRow& oldTable, TDBXTable& indexes,
                                        TDBXTable& indexColumns, TDBXTable& foreignKeyColumns);
  // The drops of the default constraints and of the lost foreign keys.
  void DropAllConstraints(UnicodeString& buffer, TDBXTable* defaults,
                          const std::vector<TLostConstraint>& lostForeignKeys);
  void MakeSqlDropConstraint(UnicodeString& buffer, const TDBXTableRow& constraintRow);

  // The indexes and keys of headers/children that lose a column. Headers null: the children
  // are their own headers. k values name a constraint; p1 and p2 (-1 for none) are the
  // column positions of a child row checked against the column map.
  std::vector<TLostConstraint> CreateConstraints(TDBXTable* headers, TDBXTable& children,
                                                 Integer k, const TDBXTableRow& oldTable,
                                                 const TColumnMap& columnMap, Integer p1,
                                                 Integer p2);
  std::vector<TLostConstraint> CreateIndices(TDBXTable& indexes, TDBXTable& indexColumns,
                                             const TDBXTableRow& oldTable,
                                             const TColumnMap& columnMap);
  std::vector<TLostConstraint> CreateForeignKeys(TDBXTable& foreignKeyColumns,
                                                 const TDBXTableRow& oldTable,
                                                 const TColumnMap& columnMap);
  // The comment line for a constraint that cannot stay.
  void MakeSqlLostConstraint(UnicodeString& buffer, const TLostConstraint& lost);

  // The column at position p of child, when its table (the k values before p) is the old
  // table: empty when the map has it, else its name. Empty when the table is another one.
  static UnicodeString MapColumn(const TDBXTableRow& child, Integer p, Integer k,
                                 const TDBXTableRow& oldTable, const TColumnMap& columnMap);
  // True when the first count values of a and b are equal.
  static bool SameConstraint(const TDBXTableRow& a, const TDBXTableRow& b, Integer count);
  // True when, for each of count positions, the row's value or the table's is null or empty,
  // or they are equal.
  static bool Compare(const TDBXTableRow& table, Integer tableStart, const TDBXTableRow& row,
                      Integer rowStart, Integer count);
};
