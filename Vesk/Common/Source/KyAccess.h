// The abstract data-access classes that a server layer implements (connection, command,
// record set, transaction, SQL info, metadata). So far this holds the statement kinds that
// the protocol engine already needs; the classes join it.
#pragma once

#include "KyParser.h"
#include "KyTypes.h"
#include "RtlClasses.h"
#include "RtlTypes.h"

#include <memory>
#include <vector>

// Kind of a statement, as the command's classification finds it.
enum TParsedSQLType : Byte {
  qtUnparsed = 0,
  qtUnknown = 1,
  qtSelect = 2,
  qtCursor = 3,
  qtInsert = 4,
  qtUpdate = 5,
  qtDelete = 6,
  qtInsertReturning = 7,
  qtUpdateReturning = 8,
  qtExecuteBlock = 9,
  qtCreate = 10,
  qtDrop = 11,
  qtCallProc = 12,
  qtSelectProc = 13,
  qtSelectInto = 14,
  qtDeleteReturning = 15,
  qtInsertOnConflict = 16,
  qtUpdateOrInsert = 17,
  qtInsertOnConflictReturning = 18
};

// ==== SQL dialect information (KyAccessSQLInfo.cpp) ============================================

// How a server folds unquoted names.
enum TIdentCase { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

// The parts of an object name, as SplitObjectName fills them.
struct TSQLObjectInfo {
  UnicodeString Name;
  UnicodeString Schema;
  UnicodeString Catalog;
  UnicodeString DBLink;
  UnicodeString Synonym;
  Byte Flag = 0;
};

class TKyTablesInfo;

// One table of a query's FROM list. Setting the name or alias tells the owner to rebuild
// its index.
class TKyTableInfo : public TObject {
  RTL_CLASS(TKyTableInfo, TObject)
  explicit TKyTableInfo(TKyTablesInfo* owner) : FOwner(owner) {}
  ~TKyTableInfo() override = default;
  TKyTableInfo(const TKyTableInfo&) = delete;
  TKyTableInfo& operator=(const TKyTableInfo&) = delete;

  TKyTablesInfo* Owner() const noexcept { return FOwner; }
  // Position in the owner's list; -1 until added.
  Integer Index() const noexcept { return FIndex; }
  // As normalised by the parser; may hold schema and catalog, dot-separated.
  const UnicodeString& TableName() const noexcept { return FTableName; }
  void SetTableName(const UnicodeString& value);
  // Empty when the table has no alias.
  const UnicodeString& TableAlias() const noexcept { return FTableAlias; }
  void SetTableAlias(const UnicodeString& value);

protected:
  friend class TKyTablesInfo;
  TKyTablesInfo* FOwner;
  Integer FIndex = -1;
  UnicodeString FTableName;
  UnicodeString FTableAlias;
};

// The class of the entries a TKyTablesInfo creates (a server layer supplies a descendant).
using TTableInfoClass = std::unique_ptr<TKyTableInfo> (*)(TKyTablesInfo* owner);

template <class T>
std::unique_ptr<TKyTableInfo> CreateTableInfoOf(TKyTablesInfo* owner) {
  return std::make_unique<T>(owner);
}

// The tables of a query, in order of addition, with indexes by name and by alias. Lookups
// ignore ASCII case unless CaseSensitive. Owns its entries.
class TKyTablesInfo : public TObject {
  RTL_CLASS(TKyTablesInfo, TObject)
  explicit TKyTablesInfo(TTableInfoClass tableInfoClass = &CreateTableInfoOf<TKyTableInfo>);
  ~TKyTablesInfo() override;
  TKyTablesInfo(const TKyTablesInfo&) = delete;
  TKyTablesInfo& operator=(const TKyTablesInfo&) = delete;

  // A new entry of the list's table-info class, appended.
  TKyTableInfo* Add();
  void Clear();
  Integer GetCount() const noexcept { return static_cast<Integer>(FList.size()); }
  Integer Count() const noexcept { return GetCount(); }
  // EListError "List index out of bounds (<index>)" outside 0 .. Count - 1.
  TKyTableInfo* GetItem(Integer index) const;
  TKyTableInfo* operator[](Integer index) const { return GetItem(index); }
  bool CaseSensitive() const noexcept { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  TTableInfoClass TableInfoClass() const noexcept { return FTableInfoClass; }

  // While updates are open the indexes are not rebuilt and lookups scan the list.
  virtual void BeginUpdate();
  virtual void EndUpdate();

  // Position of the entry, -1 when none.
  Integer IndexByName(UnicodeStringView name) const;
  Integer IndexByAlias(UnicodeStringView alias) const;
  // The first entry whose name equals name and whose alias equals alias (or, unless strict,
  // is empty); nullptr when none.
  TKyTableInfo* FindByNameAndAlias(UnicodeStringView name, UnicodeStringView alias,
                                   bool strictCheckTableAlias) const;

protected:
  friend class TKyTableInfo;
  void TableNameChanged();
  void TableAliasChanged();

private:
  bool SameName(UnicodeStringView a, UnicodeStringView b) const;
  Integer Lookup(const TStringList& index, UnicodeStringView value, bool byAlias) const;

  bool FCaseSensitive = false;
  std::vector<std::unique_ptr<TKyTableInfo>> FList;
  Integer FUpdateCount = 0;
  TTableInfoClass FTableInfoClass;
  TStringList FTableNameList;   // (name, entry), sorted
  TStringList FTableAliasList;  // (alias, entry), sorted
};

// One item of a query's select list. Expr is non-empty exactly for an expression item.
class TKyColumnInfo : public TObject {
  RTL_CLASS(TKyColumnInfo, TObject)
  TKyColumnInfo() = default;
  ~TKyColumnInfo() override = default;

  UnicodeString Name;
  UnicodeString Table;
  UnicodeString Expr;
  UnicodeString Alias;
  Integer TableIndex = -1;
  bool Used = false;
  bool Described = false;
  bool Required = false;
};

// The class of the entries that ParseColumnsInfo appends to a TKyColumnsInfo.
using TColumnInfoClass = std::unique_ptr<TKyColumnInfo> (*)();

template <class T>
std::unique_ptr<TKyColumnInfo> CreateColumnInfoOf() {
  return std::make_unique<T>();
}

// The select-list items of a query; frees its entries.
class TKyColumnsInfo : public TKyObjectList {
  RTL_CLASS(TKyColumnsInfo, TKyObjectList)
  explicit TKyColumnsInfo(TColumnInfoClass columnInfoClass = &CreateColumnInfoOf<TKyColumnInfo>)
      : FColumnInfoClass(columnInfoClass) {}
  ~TKyColumnsInfo() override = default;

  TKyColumnInfo* GetItem(Integer index) const;
  TKyColumnInfo* operator[](Integer index) const { return GetItem(index); }
  // A new entry of the list's column-info class (not yet added).
  std::unique_ptr<TKyColumnInfo> NewItem() const { return FColumnInfoClass(); }
  // Appends an entry the list takes over; answers its index.
  Integer AddItem(std::unique_ptr<TKyColumnInfo> item);

private:
  TColumnInfoClass FColumnInfoClass;
};

class TSQLInfo;
// An SQL-dialect class: creates a TSQLInfo descendant for a tokenizer class.
using TSQLInfoClass = std::unique_ptr<TSQLInfo> (*)(TSQLParserClass parserClass);

// The rules of one SQL dialect: identifier quotes and case folding, quoting, unquoting and
// normalising (dotted) names, splitting object names, string constants, and finding the
// tables of a query's FROM list and the items of its select list.
//
// Quoting is safe for names from outside input: a name counts as quoted only when it is
// enclosed in the quotes and every closing-quote character inside is doubled; any other
// name is enclosed with its closing-quote characters doubled. UnQuote undoes exactly that.
class TSQLInfo : public TObject {
  RTL_CLASS(TSQLInfo, TObject)
  // parserClass may be nullptr; ParseTablesInfo and ParseColumnsInfo then fail an assertion.
  explicit TSQLInfo(TSQLParserClass parserClass) : FParserClass(parserClass) {}
  ~TSQLInfo() override = default;
  TSQLInfo(const TSQLInfo&) = delete;
  TSQLInfo& operator=(const TSQLInfo&) = delete;

  TSQLParserClass ParserClass() const noexcept { return FParserClass; }

  // Called by ParseColumnsInfo right after a column name, with the next lexem; a dialect may
  // consume dialect-specific syntax (a cast) here. Base: nothing.
  virtual void ParseExtColumnName(TSQLParser& parser, Integer& code, UnicodeString& lexem);
  virtual bool FirstCharQuotesNeed(char16_t ch, TIdentCase identCase);
  virtual bool NextCharQuotesNeed(char16_t ch, TIdentCase identCase);
  // AS between a table and its alias.
  virtual bool HasAsLexem();
  // The word with code 133 (ONLY) before a table name.
  virtual bool HasOnlyLexem();
  // Called by ParseTablesInfo after a table name and an optional AS. Base: nothing.
  virtual void ParseExtTableInfo(TSQLParser& parser, Integer& code, UnicodeString& lexem,
                                 UnicodeString& name);
  virtual char16_t LeftQuote();
  virtual char16_t RightQuote();
  virtual TIdentCase IdentCase();
  // Whether a statement classified by this keyword returns a cursor. Base: false.
  virtual bool IsCursorSQLType(Integer code);
  // Whether INSERT/UPDATE ... RETURNING get statement types of their own. Base: false.
  virtual bool DetectReturningSQLType();

  // Value unchanged when it is a properly quoted name in leftQ/rightQ; otherwise
  // leftQ + Value with every rightQ doubled + rightQ.
  virtual UnicodeString Quote(const UnicodeString& value, char16_t leftQ, char16_t rightQ);
  // The name inside a properly quoted value, with doubled closing quotes undone; any other
  // value unchanged.
  virtual UnicodeString UnQuote(const UnicodeString& value);
  // At least two characters, starting with LeftQuote and ending with RightQuote.
  virtual bool IsQuoted(const UnicodeString& value);
  // Whether the name must be quoted to keep its spelling (keywords are not considered).
  virtual bool QuotesNeeded(const UnicodeString& value);
  virtual UnicodeString NormalizeName(const UnicodeString& value, bool quoteNames = false,
                                      bool unQuoteNames = false);
  virtual UnicodeString NormalizeName(const UnicodeString& value, char16_t leftQ, char16_t rightQ,
                                      bool quoteNames, bool unQuoteNames);
  // Name, Schema and Catalog from the last three dot-separated parts (quotes kept).
  virtual void SplitObjectName(const UnicodeString& name, TSQLObjectInfo& info);
  // Adds the tables of the outermost FROM list (never removes).
  virtual void ParseTablesInfo(const UnicodeString& sql, TKyTablesInfo* tablesInfo);
  // Appends one entry per item of the outermost select list.
  virtual void ParseColumnsInfo(const UnicodeString& sql, TKyColumnsInfo* columnsInfo);

  UnicodeString Quote(const UnicodeString& value) { return Quote(value, LeftQuote(), RightQuote()); }
  UnicodeString QuoteIfNeed(const UnicodeString& value) {
    return QuotesNeeded(value) ? Quote(value) : value;
  }
  // True when value is enclosed in leftQ/rightQ and every rightQ inside is doubled.
  static bool IsProperlyQuoted(UnicodeStringView value, char16_t leftQ, char16_t rightQ) noexcept;
  // Every apostrophe doubled, the whole in apostrophes.
  static UnicodeString ToStringConst(UnicodeStringView value);

protected:
  TSQLParserClass FParserClass;

private:
  void ParseTableList(TSQLParser& parser, Integer& code, UnicodeString& lexem, TKyTablesInfo* tablesInfo,
                      bool inBrackets, int nesting);
  UnicodeString NormalizePart(const UnicodeString& value, char16_t leftQ, char16_t rightQ, bool quoteNames,
                              bool unQuoteNames);
};

template <class T>
std::unique_ptr<TSQLInfo> CreateSQLInfoOf(TSQLParserClass parserClass) {
  return std::make_unique<T>(parserClass);
}

// The name from 1-based position index up to the next ";" (or the end), trimmed; index moves
// past that ";" (or to Length + 1). Read while index <= Length.
UnicodeString NextListName(UnicodeStringView list, Integer& index);
