// The abstract data-access classes that a server layer implements (connection, command,
// record set, transaction, SQL info, metadata). So far this holds the statement kinds that
// the protocol engine already needs and the SQL dialect information; the other classes
// join it, each in a section "// ==== <subject> (<implementation file>) ====" of its own.
#pragma once

#include "KyParser.h"
#include "KyProps.h"
#include "KyTypes.h"
#include "KyVio.h"
#include "MemData.h"
#include "RtlClasses.h"
#include "RtlSync.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#include <functional>
#include <memory>
#include <vector>

// ==== Statement kinds ==========================================================================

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
  // Value as a string literal of this dialect, for SQL the system writes from outside input
  // (catalog restrictions). Base: ToStringConst, which is safe only where a backslash is an
  // ordinary character; a dialect in which a setting can make it an escape answers a form
  // that is safe whatever the setting.
  virtual UnicodeString StringLiteral(UnicodeStringView value);

protected:
  // An unquoted name as the server folds it under IdentCase (NormalizeName). Base: the
  // locale-aware upper or lower case.
  virtual UnicodeString FoldUnquotedName(const UnicodeString& value);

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

// ==== Access-class basics (KyAccessConnection.cpp) ==========================================
//
// Parameters, transaction, connection and command below are the bases a server layer
// derives from. Operations it must supply raise EAbstractError "Abstract Error" in the base
// (the tokenizer class and the transaction's start, commit and rollback fail the "Must be
// overrided" assertion instead). C++ constructors and destructors cannot reach overrides,
// so what the base builds from a server class (the internal transaction, the dialect
// object) is created on first use, and a server layer's destructor disconnects itself (see
// TKyConnection).

class TKyConnection;
class TKyCommand;
class TKyTransaction;
class TKyRecordSet;
class TKyFieldDesc;
class WideStringBuilder;

enum TParamDirection : Byte { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };
enum TCommandType : Byte { ctUnknown = 0, ctStatement = 1, ctCursor = 2 };
enum TCursorState : Byte {
  csInactive = 0,
  csOpen = 1,
  csParsed = 2,
  csPrepared = 3,
  csBound = 4,
  csExecuteFetchAll = 5,
  csExecuting = 6,
  csExecuted = 7,
  csFetching = 8,
  csFetchingAll = 9,
  csFetched = 10
};
enum TTimeKind : Byte { tkLocal = 0, tkUTC = 1 };
enum TSortType : Byte { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };

// EAbstractError "Abstract Error": a base operation that the server layer must supply.
[[noreturn]] void KyAbstractMethodError();
// Exception "Operation is not supported by the database".
[[noreturn]] void KyNotSupportedError();

// ==== Parameters (KyAccessParams.cpp) =======================================================

class TParamDesc;
// A parameter-descriptor class: its virtual constructor.
using TParamDescClass = std::unique_ptr<TParamDesc> (*)();

template <class T>
std::unique_ptr<TParamDesc> CreateParamDescOf() {
  return std::make_unique<T>();
}

// One statement parameter: name, data type, direction, size, precision, scale and value.
// The value is one Variant (array size 0 or 1) or, for a batch, an item array of
// GetArraySize() Variants, one per row, addressed from 0. A scalar parameter answers its one
// value for every row; writing a row above 0 of it is an index error.
//
// Object parameters (IsObjectValue: blob, memo, wide memo, object) carry shared objects. A
// scalar one owns exactly one reference, in FParamObject, which its value refers to; an item
// array owns one reference per item that refers to an object. Objects given with SetObject
// (or in the value of SetValue) stay the caller's. A descriptor class that widens
// IsObjectValue calls FreeBuffer in its own destructor.
//
// Index errors raise ERangeError "Array index out of range".
class TParamDesc : public TObject {
  RTL_CLASS(TParamDesc, TObject)
  TParamDesc();
  ~TParamDesc() override;
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  // With an array size of 2 or more: a new item array of empty Variants.
  virtual void AllocBuffer();
  // FreeObject; then an item array is dropped, leaving an empty, null value.
  virtual void FreeBuffer();
  virtual bool GetItemNull(Integer index) const;
  // Only true does something: the row becomes null (a blob item is cleared, another object
  // is released).
  virtual void SetItemNull(Integer index, bool value);
  virtual TSharedObject* GetItemObject(Integer index) const;
  // The row refers to value or, for nil, becomes Null. An object parameter takes a
  // reference of its own and drops the one it held on the row's previous object; any other
  // parameter leaves the references to the caller.
  virtual void SetItemObject(Integer index, TSharedObject* value);
  virtual Variant GetItemValue(Integer index) const;
  // A copy of value; for an object parameter a Variant that refers to an object goes the way
  // of SetItemObject. A scalar is null afterwards exactly when value is Empty, Null or a
  // reference to no object.
  virtual void SetItemValue(Integer index, const Variant& value);
  // Copies name, data type, subtype, direction, size and the null, bound, ConvertEOL and
  // national flags (not precision, scale, value or array size).
  virtual void Assign(const TParamDesc& source);
  // Back to one row; an object value keeps its object with its content cleared.
  virtual void Clear();
  virtual Integer GetMinDefaultSize() const;
  // The connection's prMaxStringSize (0: no limit).
  virtual Integer GetMaxStringSize(TKyConnection* connection) const;
  // A changed type frees the objects of the old type; an item array keeps its row count
  // with empty rows.
  virtual void SetDataType(Word value);
  virtual void SetSubDataType(Word value);
  virtual void SetParamType(TParamDirection value);
  // A changed row count drops the old value or rows.
  virtual void SetArraySize(Integer value);
  // Changing the size of an item array empties its rows.
  virtual void SetSize(Integer value);
  // The value; for an item array a Variant array (varArray | varVariant) with copies of the
  // rows.
  virtual Variant GetValue() const;
  // A scalar value (a Variant array included); null when Empty or Null. On an item array
  // the rows, with their objects, give way to the one value.
  virtual void SetValue(const Variant& value);
  // The rows of a batch; the parameter takes them over, with the object references of an
  // object parameter. One row makes a scalar value; none an empty one.
  virtual void SetValueArr(TVariantArray items);
  virtual void SetObjectArr(TVariantArray items);
  // The Variant of a row (of the scalar value below 2 rows); valid until the rows change.
  virtual Variant* GetItemPtr(Integer index);
  // For an object parameter: every value gets an object (a new TBlob, UTF-16 for a wide
  // memo) unless it has one; a text or byte value already there becomes its content.
  virtual void CheckObject();
  // For an object parameter: drops the references the parameter owns.
  virtual void FreeObject();
  virtual bool IsObjectValue() const;
  // The object the scalar value refers to, nil when none.
  virtual TSharedObject* GetObject() const;
  // The scalar value refers to value; no reference is added.
  virtual void SetObject(TSharedObject* value);
  virtual bool GetNull() const;
  // Records the flag; a value that refers to an object stays. A server layer may also set
  // the value.
  virtual void SetNull(bool value);
  virtual void SetIsBound(bool value);
  virtual bool GetNational() const;
  virtual void SetNational(bool value);
  virtual bool NeedAssignScalarValues() const;
  virtual bool NeedAssignObjectValues() const;

  TKyCommand* GetCommand() const noexcept { return FCommand; }
  const UnicodeString& GetName() const noexcept { return FName; }
  void SetName(const UnicodeString& value) { FName = value; }
  Word GetDataType() const noexcept { return FDataType; }
  Word GetSubDataType() const noexcept { return FSubDataType; }
  TParamDirection GetParamType() const noexcept { return FParamType; }
  Integer GetSize() const noexcept { return FSize; }
  Integer GetPrecision() const noexcept { return FPrecision; }
  void SetPrecision(Integer value) noexcept { FPrecision = value; }
  Integer GetScale() const noexcept { return FScale; }
  void SetScale(Integer value) noexcept { FScale = value; }
  bool GetIsBound() const noexcept { return FIsBound; }
  bool GetConvertEOL() const noexcept { return FConvertEOL; }
  void SetConvertEOL(bool value) noexcept { FConvertEOL = value; }
  Integer GetArraySize() const noexcept { return FArraySize; }
  // The object a scalar object parameter owns (CheckObject), nil when none.
  TSharedObject* GetParamObject() const noexcept { return FParamObject; }
  // Whether the value is an item array (2 or more rows).
  bool HasItemArray() const noexcept { return FItems != nullptr; }

protected:
  friend class TKyCommand;

  // ERangeError "Array index out of range" for a row the value does not have.
  void CheckIndex(Integer index, bool forWrite) const;
  // The Variant of a row, after the read check.
  const Variant& ItemRef(Integer index) const;
  void TakeItems(TVariantArray items);

  TKyCommand* FCommand = nullptr;
  UnicodeString FName;
  Word FDataType = 0;
  Word FSubDataType = 0;
  TParamDirection FParamType = pdUnknown;
  Integer FSize = 0;
  Integer FPrecision = 0;
  Integer FScale = 0;
  Variant FData;  // the scalar value; Empty while there is an item array
  bool FIsNull = true;
  bool FIsBound = true;
  bool FConvertEOL = false;
  bool FNational = false;
  TSharedObject* FParamObject = nullptr;  // one reference owned
  Integer FArraySize = 1;
  std::unique_ptr<TVariantArray> FItems;  // the rows, exactly when FArraySize >= 2
};

// The parameters of a command, in order; frees its descriptors.
class TParamDescs : public TKyObjectList {
  RTL_CLASS(TParamDescs, TKyObjectList)
  TParamDescs() = default;
  ~TParamDescs() override = default;

  TParamDesc* GetItems(Integer index) const { return static_cast<TParamDesc*>(Items(index)); }
  // The first descriptor whose name equals name ignoring ASCII case; -1 when none.
  Integer IndexByName(UnicodeStringView name) const;
  TParamDesc* FindParam(UnicodeStringView name) const;
};

// One parameter marker of a command's text to execute.
class TVeParamInfo : public TCollectionItem {
  RTL_CLASS(TVeParamInfo, TCollectionItem)
  TVeParamInfo() = default;
  ~TVeParamInfo() override = default;

  // Copies all eight fields from another TVeParamInfo.
  void Assign(const TPersistent* source) override;

  TKyFieldDesc* FieldDesc = nullptr;  // not owned
  bool Old = false;
  UnicodeString ParamName;
  TParamDirection ParamType = pdUnknown;
  TParamDesc* ParamRef = nullptr;  // not owned; may be nil
  WideStringBuilder* SB = nullptr;  // not owned; attached by the server layer
  Integer StartPosition = 0;        // 1-based
  Integer EndPosition = 0;          // 1-based, just after the marker
};

class TVeParamsInfo : public TCollection {
  RTL_CLASS(TVeParamsInfo, TCollection)
  TVeParamsInfo() : TCollection(TCollection::FactoryOf<TVeParamInfo>()) {}
  ~TVeParamsInfo() override = default;

  TVeParamInfo* Add() { return static_cast<TVeParamInfo*>(TCollection::Add()); }
  TVeParamInfo* GetItem(Integer index) const { return static_cast<TVeParamInfo*>(TCollection::GetItem(index)); }
  TVeParamInfo* operator[](Integer index) const { return GetItem(index); }
  // Copies value's fields onto the entry at index.
  void SetItem(Integer index, const TVeParamInfo& value) { GetItem(index)->Assign(&value); }
};

// ==== Abstract transaction (KyAccessTransaction.cpp) ========================================

// Connections of a transaction; the list does not own them.
class TKyConnections : public TList {
  RTL_CLASS(TKyConnections, TList)
  TKyConnections() = default;
  ~TKyConnections() override = default;

  TKyConnection* GetItems(Integer index) const { return static_cast<TKyConnection*>(Get(index)); }
};

using TKyTransactionClass = std::unique_ptr<TKyTransaction> (*)();

template <class T>
std::unique_ptr<TKyTransaction> CreateTransactionOf() {
  return std::make_unique<T>();
}

// Base of a server transaction: its connections, the active flag (kept by the server
// layer), the isolation level of the next start, and the lock a batch holds.
class TKyTransaction : public TObject {
  RTL_CLASS(TKyTransaction, TObject)
  TKyTransaction();
  ~TKyTransaction() override;
  TKyTransaction(const TKyTransaction&) = delete;
  TKyTransaction& operator=(const TKyTransaction&) = delete;

  // False when the connection is listed already.
  virtual bool AddConnection(TKyConnection* connection);
  // False when the connection is not listed.
  virtual bool RemoveConnection(TKyConnection* connection);
  // prIsolationLevel; any other id fails the unknown-property assertion.
  virtual bool SetProp(Integer prop, const Variant& value);
  virtual bool GetProp(Integer prop, Variant& value);
  virtual bool GetInTransaction();
  virtual bool DetectInTransaction();
  // Takes over Source's active flag; an active one is not this object's own.
  virtual void AssignConnect(TKyTransaction* source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual Integer GetMultiTransactionID();
  virtual void CommitRetaining();
  virtual void RollbackRetaining();
  virtual void Savepoint(const UnicodeString& name);
  virtual void ReleaseSavepoint(const UnicodeString& name);
  virtual void RollbackToSavepoint(const UnicodeString& name);
  // Inactive, without a word to the server.
  virtual void Reset();
  virtual bool CanRestoreAfterFailover();

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  // Exception "Can't perform operation on inactive transaction" unless in a transaction.
  void CheckActive();

  TKyConnections& GetConnections() noexcept { return FConnections; }
  TKyIsolationLevel GetIsolationLevel() const noexcept { return FIsolationLevel; }
  void SetIsolationLevel(TKyIsolationLevel value) noexcept { FIsolationLevel = value; }
  bool GetReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool value) noexcept { FReadOnly = value; }
  bool GetNativeTransaction() const noexcept { return FNativeTransaction; }

protected:
  TCriticalSection FLock;
  bool FActive = false;
  TKyConnections FConnections;
  TKyIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
};

// ==== Abstract connection (KyAccessConnection.cpp) ==========================================

// The error event: may clear fail (the caller then does not raise e) and ask for a
// reconnect; attempt counts the reconnects tried so far.
using TErrorProc = std::function<void(const Exception& e, bool& fail, bool& reconnect, Integer reconnectAttempt)>;
using TKyNotifyProc = std::function<void()>;
using TBoolProc = std::function<void(bool value)>;

using TKyCommandClass = std::unique_ptr<TKyCommand> (*)();
using TKyRecordSetClass = std::unique_ptr<TKyRecordSet> (*)();

template <class T>
std::unique_ptr<TKyCommand> CreateCommandOf() {
  return std::make_unique<T>();
}
template <class T>
std::unique_ptr<TKyRecordSet> CreateRecordSetOf() {
  return std::make_unique<T>();
}

// Base of a server connection: credentials, server name, isolation level, TLS settings and
// numeric options; the internal transaction; commands and record sets of the server
// layer's classes with one spare of each; the error event and its reconnect loop.
//
// A server layer's destructor calls its own Disconnect and then FreeOwnedObjects, so that
// the spare objects and the internal transaction go while the whole connection still
// exists; the base destructor only frees what is left.
class TKyConnection : public TObject {
  RTL_CLASS(TKyConnection, TObject)
  TKyConnection();
  ~TKyConnection() override;
  TKyConnection(const TKyConnection&) = delete;
  TKyConnection& operator=(const TKyConnection&) = delete;

  // A dialect object of the command class's SQL-info and tokenizer classes.
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual TKyCommandClass GetInternalCommandClass();
  virtual bool CheckCommand(TKyCommand* command);
  virtual void InitCommandProp(TKyCommand* command);
  virtual bool CheckRecordSet(TKyRecordSet* recordSet);
  virtual void InitRecordSetProp(TKyRecordSet* recordSet);
  virtual TKyCommandClass GetCommandClass();
  virtual TKyRecordSetClass GetRecordSetClass();
  virtual TKyTransactionClass GetTransactionClass();
  // The error event with the reconnect loop. Afterwards fail says whether the caller must
  // raise e, and GetReconnected whether it may run the failed operation once more. After a
  // reconnect that failed, or one that lost an open transaction (which is then reset),
  // fail is always true and GetReconnected false. An exception of the handler or of a
  // reconnect notification reaches the caller, once the connection's state is whole (a
  // transaction lost with the old session is reset then too).
  virtual void DoError(const Exception& e, bool& fail);
  // The server layer opens the link, then calls this (marks the link valid).
  virtual void Connect(const UnicodeString& connectString);
  // Must do nothing when not connected.
  virtual void Disconnect();
  virtual void Ping();
  // Copies server, user name, password, the numeric-mapping, GUID and time options, the
  // error event and the TLS settings.
  virtual void Assign(const TKyConnection& source);
  virtual void AssignConnect(TKyConnection* source);
  // Created from GetTransactionClass on first use, with this connection in its list.
  virtual TKyTransaction* GetInternalTransaction();
  virtual void SetIsolationLevel(TKyIsolationLevel value);
  virtual void SetUsername(const UnicodeString& value);
  virtual void SetPassword(const UnicodeString& value);
  virtual void SetServer(const UnicodeString& value);
  virtual bool CheckIsValid();
  virtual UnicodeString GetServerVersion();
  virtual UnicodeString GetServerVersionFull();
  virtual UnicodeString GetClientVersion();
  virtual bool CanChangeDatabase();
  virtual bool SetProp(Integer prop, const Variant& value);
  virtual bool GetProp(Integer prop, Variant& value);

  // Created by CreateSQLInfo on first use.
  TSQLInfo* GetSQLInfo();
  // New objects bound to this connection; the caller owns them.
  std::unique_ptr<TKyCommand> CreateCommand();
  std::unique_ptr<TKyRecordSet> CreateRecordSet();
  // The spare command (when CheckCommand accepts it) or a new one.
  std::unique_ptr<TKyCommand> GetCommand();
  // Keeps command as the spare unless there is one (then frees it); command is nil after.
  void ReleaseCommand(std::unique_ptr<TKyCommand>& command);
  std::unique_ptr<TKyRecordSet> GetRecordSet();
  // Closes the record set first; when that raises, it is freed and the exception passes on.
  void ReleaseRecordSet(std::unique_ptr<TKyRecordSet>& recordSet);
  // Runs one statement on a spare command.
  void ExecuteSQL(const UnicodeString& sql);

  bool GetConnected() const noexcept { return FConnected; }
  const UnicodeString& GetUsername() const noexcept { return FUsername; }
  const UnicodeString& GetPassword() const noexcept { return FPassword; }
  const UnicodeString& GetServer() const noexcept { return FServer; }
  TKyIsolationLevel GetIsolationLevel() const noexcept { return FIsolationLevel; }
  bool GetAutoCommit() const noexcept { return FAutoCommit; }
  bool GetIsValid() const noexcept { return FIsValid; }
  bool GetNativeConnection() const noexcept { return FNativeConnection; }
  TObject* GetComponent() const noexcept { return FComponent; }
  void SetComponent(TObject* value) noexcept { FComponent = value; }
  bool GetEnableBCD() const noexcept { return FEnableBCD; }
  bool GetEnableFMTBCD() const noexcept { return FEnableFMTBCD; }
  bool GetUuidWithBraces() const noexcept { return FUuidWithBraces; }
  TTimeKind GetTimeKind() const noexcept { return FTimeKind; }
  TSortType GetDefaultSortType() const noexcept { return FDefaultSortType; }
  bool GetInProcessError() const noexcept { return FInProcessError; }
  bool GetReconnected() const noexcept { return FReconnected; }
  void SetReconnected(bool value) noexcept { FReconnected = value; }
  TSSLOptions& GetSSLOptions() noexcept { return FSSLOptions; }
  const TSSLOptions& GetSSLOptions() const noexcept { return FSSLOptions; }

  const TErrorProc& GetOnError() const noexcept { return FOnError; }
  void SetOnError(TErrorProc value) { FOnError = std::move(value); }
  // After a reconnect of the loop succeeded / after the loop gave up on a failed one.
  const TKyNotifyProc& GetOnReconnectSuccess() const noexcept { return FOnReconnectSuccess; }
  void SetOnReconnectSuccess(TKyNotifyProc value) { FOnReconnectSuccess = std::move(value); }
  const TKyNotifyProc& GetOnReconnectError() const noexcept { return FOnReconnectError; }
  void SetOnReconnectError(TKyNotifyProc value) { FOnReconnectError = std::move(value); }

  // A loop whose handler keeps asking gives up after this many reconnects.
  static constexpr Integer MaxReconnectAttempts = 100;

protected:
  // Frees the internal transaction, the dialect object and the spare command and record
  // set. Safe to call more than once.
  void FreeOwnedObjects() noexcept;

  TErrorProc FOnError;
  TKyNotifyProc FOnReconnectSuccess;
  TKyNotifyProc FOnReconnectError;
  std::unique_ptr<TSQLInfo> FSQLinfo;
  std::unique_ptr<TKyCommand> FCommand;
  std::unique_ptr<TKyRecordSet> FRecordSet;
  TCriticalSection FCommandLock;
  std::unique_ptr<TKyTransaction> FInternalTransaction;
  bool FConnected = false;
  bool FNativeConnection = true;
  UnicodeString FUsername;
  UnicodeString FPassword;
  UnicodeString FServer;
  bool FAutoCommit = false;
  bool FIsValid = true;
  TObject* FComponent = nullptr;
  TKyIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  bool FUuidWithBraces = true;
  TTimeKind FTimeKind = tkLocal;
  bool FInProcessError = false;
  bool FReconnected = false;
  TSortType FDefaultSortType = stCaseSensitive;
  TSSLOptions FSSLOptions;

private:
  bool FInternalTransactionFreed = false;
};

// ==== Abstract command (KyAccessCommand.cpp) ================================================

// A server cursor that a command hands out or takes over.
class TKyCursor : public TSharedObject {
  RTL_CLASS(TKyCursor, TSharedObject)
  TKyCursor() = default;

  virtual bool CanFetch();

protected:
  ~TKyCursor() override = default;
};

// Base of a server statement: the SQL text as given and as executed, parameters and marker
// positions, the statement kind, and the batch (array) execution with its transaction or
// savepoint frame.
//
// A class that replaces one form of ParseSQL or ParseSQLType brings the other into scope
// (using TKyCommand::ParseSQL;).
class TKyCommand : public TObject {
  RTL_CLASS(TKyCommand, TObject)
  TKyCommand();
  ~TKyCommand() override;
  TKyCommand(const TKyCommand&) = delete;
  TKyCommand& operator=(const TKyCommand&) = delete;

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  // Once: a command of the connection's command class that runs the pieces of a batch.
  virtual void CreateBatchCommand();
  virtual UnicodeString GetBatchSQL(Integer iters, Integer offset);
  // Rows per piece of a batch of iters rows.
  virtual Integer GetBatchIters(Integer iters);
  virtual bool NeedBatchTransaction();
  virtual bool NeedBatchSavepoint();
  virtual void InternalExecuteBatch(Integer iters, Integer offset);
  virtual TTableInfoClass GetTableInfoClass();
  virtual TSQLInfoClass GetSQLInfoClass();
  // The tokenizer class; the base fails the "Must be overrided" assertion.
  virtual TSQLParserClass GetParserClass();
  virtual TParamDescClass GetParamDescClass();
  virtual void Prepare();
  virtual void Unprepare();
  virtual bool GetPrepared();
  virtual void Execute();
  // Runs rows offset .. offset + iters - 1 of the parameters. When the server layer splits
  // the rows (or asks for it) the batch gets a transaction of its own, or inside an open one
  // a savepoint "SAVEPOINT_BU_<16 hex digits>", which a failure rolls back to.
  virtual void ExecuteBatch(Integer iters, Integer offset);
  virtual void Close();
  virtual void SetConnection(TKyConnection* value);
  virtual void SetTransaction(TKyTransaction* value);
  virtual TKyTransaction* GetTransaction();
  virtual TCursorState GetCursorState();
  virtual void SetCursorState(TCursorState value);
  // Parses the parameter markers unless prDisableParamScan is on.
  virtual void SetSQL(const UnicodeString& value);
  // Rewrites the markers of sql: empties the marker positions; with prScanParams on builds
  // params from the markers (AddParam), else takes the existing ones by position; records
  // each marker (AddParamPosition); sets the statement kind; answers the text to execute.
  virtual UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs* params, const UnicodeString& renamePrefix);
  virtual TParsedSQLType ParseSQLType();
  // Sets and answers the kind of sql from its first keyword.
  virtual TParsedSQLType ParseSQLType(const UnicodeString& sql);
  virtual bool IsValidBatchSQL();
  virtual UnicodeString CreateProcCall(const UnicodeString& name, bool needDescribe, bool isQuery);
  virtual bool ForceCreateSPParams();
  // Data types a batch row may carry: 0 to 33.
  virtual bool IsAllowedArrayType(Word dataType);
  // A new descriptor of GetParamDescClass, appended to the parameters.
  virtual TParamDesc* AddParam();
  virtual TKyCursor* GetCursor();
  virtual void SetCursor(TKyCursor* value);
  virtual bool SetProp(Integer prop, const Variant& value);
  virtual bool GetProp(Integer prop, Variant& value);
  virtual void BreakExec();

  // The connection's dialect object, or without a connection one of the command's own.
  TSQLInfo* GetSQLInfo();
  TKyConnection* GetConnection() const noexcept { return FConnection; }
  // FSQL := ParseSQL(FUserSQL, params, "").
  void ParseSQL();
  void AddParamPosition(const UnicodeString& name, Integer startPosition, Integer endPosition, TParamDesc* paramRef);
  TKyCommand* GetBatchCommand() const noexcept { return FBatchCommand.get(); }
  TKyCommand* GetBatchOwner() const noexcept { return FBatchOwner; }
  void ClearParams() { FParams.Clear(); }

  TParamDescs& GetParams() noexcept { return FParams; }
  TVeParamsInfo& GetParamsInfo() noexcept { return FParamsInfo; }
  const UnicodeString& GetSQL() const noexcept { return FSQL; }
  const UnicodeString& GetUserSQL() const noexcept { return FUserSQL; }
  TParsedSQLType GetParsedSQLType() const noexcept { return FParsedSQLType; }
  TCommandType GetCommandType() const noexcept { return FCommandType; }
  // The record set puts the type back after unpreparing a fully read statement.
  void SetCommandType(TCommandType value) noexcept { FCommandType = value; }
  TObject* GetComponent() const noexcept { return FComponent; }
  void SetComponent(TObject* value) noexcept { FComponent = value; }
  const TBoolProc& GetAfterExecute() const noexcept { return FAfterExecute; }
  void SetAfterExecute(TBoolProc value) { FAfterExecute = std::move(value); }
  bool GetTrimFixedChar() const noexcept { return FTrimFixedChar; }
  void SetTrimFixedChar(bool value) noexcept { FTrimFixedChar = value; }
  bool GetScanParams() const noexcept { return FScanParams; }
  bool GetDisableParamScan() const noexcept { return FDisableParamScan; }
  // prBatchIters and prBatchOffset as set.
  Integer BatchIters() const noexcept { return FBatchIters; }
  Integer BatchOffset() const noexcept { return FBatchOffset; }
  Integer GetLastBatchIters() const noexcept { return FLastBatchIters; }
  Integer GetParamsProcessed() const noexcept { return FParamsProcessed; }
  // "SAVEPOINT_BU_" and this object's address as 16 upper-case hexadecimal digits.
  UnicodeString BatchSavepointName() const;

protected:
  std::unique_ptr<TSQLInfo> FSQLInfo;
  TKyCommand* FBatchOwner = nullptr;
  std::unique_ptr<TKyCommand> FBatchCommand;
  TObject* FComponent = nullptr;
  TKyConnection* FConnection = nullptr;
  TCommandType FCommandType = ctUnknown;
  UnicodeString FSQL;
  UnicodeString FUserSQL;
  TParsedSQLType FParsedSQLType = qtUnparsed;
  TParamDescs FParams;
  TVeParamsInfo FParamsInfo;
  TBoolProc FAfterExecute;
  bool FScanParams = true;
  bool FDisableParamScan = false;
  bool FTrimFixedChar = false;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  Integer FBatchIters = 1;
  Integer FBatchOffset = 0;
  Integer FLastBatchIters = 0;
  Integer FParamsProcessed = 0;
};

// ==== Record set with block fetch (KyAccessRecordSet.cpp) ===================================

// A column of a server record set, with what the server layer learns about it from the row
// description and the extended field information.
class TKyFieldDesc : public TFieldDesc {
  RTL_CLASS(TKyFieldDesc, TFieldDesc)
  explicit TKyFieldDesc(TRecordSetClass RecordSetClass) : TFieldDesc(RecordSetClass) {}
  ~TKyFieldDesc() override = default;

  Word FDBType = 0;       // the server's type code
  Integer FDBLength = 0;  // server-side length
  Integer FDBScale = 0;   // server-side scale
  bool FIsNational = false;
  TKyTableInfo* FTableInfo = nullptr;  // entry of the record set's tables; not owned; may be nil
  UnicodeString FDefaultExpr;
};

// Class-level operations of TKyRecordSet: its descriptors are TKyFieldDesc. A server
// layer's record-set class derives from it.
class TKyRecordSetDataClass : public TDataClass {
public:
  const TFieldDescClass& GetFieldDescType() const override;
  static const TKyRecordSetDataClass& Instance();
};

// The record store of a server statement. It owns the command that runs the statement and
// reads the rows into blocks of FFetchRows record items, which the server layer's FetchBlock
// fills directly (no row is copied). Two modes:
//  - read everything (prFetchAll): opening reads every row, one new block per fetch;
//  - forward-only (prUniDirectional): opening reads the first block; each later block is
//    read into the same block once the reader has passed its last row, so at most one block
//    of rows is held. Record numbers keep counting across blocks. A record set switched to
//    forward-only while open releases the blocks read before at its next fetch.
//
// The command is created on first use (GetCommand) through the virtual CreateCommand, which
// the server layer supplies; a server layer's destructor calls Close() itself (TData).
// FFetchRows must be 1 to 65535 (one block holds at most 65535 rows): other values are
// refused by SetProp, and a fetch with such a value fails before anything is read.
class TKyRecordSet : public TMemData {
  RTL_CLASS(TKyRecordSet, TMemData)
  TKyRecordSet();
  ~TKyRecordSet() override;
  TKyRecordSet(const TKyRecordSet&) = delete;
  TKyRecordSet& operator=(const TKyRecordSet&) = delete;

  static constexpr Integer MaxFetchRows = 65535;

  // ---- Command and binding ----------------------------------------------------------------
  // The server layer creates its command here and hands it to SetCommand.
  virtual void CreateCommand();
  virtual void SetCommand(std::unique_ptr<TKyCommand> value);
  // The command, created by CreateCommand on first use.
  TKyCommand* GetCommand();
  // The command's connection and owner object (nil without a command).
  TKyConnection* GetConnection() const;
  TObject* GetComponent() const;
  // The statement's tables, of the command's table-entry class; created on first use.
  TKyTablesInfo* GetTablesInfo();
  virtual void SetConnection(TKyConnection* value);
  virtual void SetTransaction(TKyTransaction* value);
  virtual void SetSQL(const UnicodeString& value);
  // Whether the statement returns rows (the command's type is ctCursor).
  virtual bool RowsReturn();
  void SetTrimFixedChar(bool Value) override;
  const TDataClass& DataClass() const override { return TKyRecordSetDataClass::Instance(); }
  // prUniDirectional, prFetchRows, prFetchAll, prLongStrings, prFlatBuffers,
  // prExtendedFieldsInfo; any other id fails the unknown-property assertion.
  virtual bool SetProp(Integer Prop, const Variant& Value);
  virtual bool GetProp(Integer Prop, Variant& Value);
  // EArgumentException unless 1 <= Value <= MaxFetchRows.
  static void CheckFetchRows(Integer Value);

  // ---- Preparing and opening --------------------------------------------------------------
  // Prepares the command and, for a statement that returns rows, builds the fields; a
  // failure there undoes the preparation.
  void Prepare() override;
  virtual void ExecCommand(Integer Iters = 1, Integer Offset = 0);
  virtual void ExecFetch(bool DisableInitFields);
  void CheckFieldDescs() { InitFields(); }

  // ---- Fetching ---------------------------------------------------------------------------
  // Reads the next block; true when rows were stored.
  bool Fetch(bool FetchBack = false) override;
  // Reads blocks until none brings rows.
  virtual void FetchAll();
  // The reader's step; fetches when the stored rows run out.
  void GetNextRecord(void* RecBuf) override;

  bool GetUniDirectional() const noexcept { return FUniDirectional; }
  Integer GetFetchRows() const noexcept { return FFetchRows; }
  bool GetFetchAll() const noexcept { return FFetchAll; }
  bool GetNoCountData() const noexcept { return FNoCountData; }
  Integer GetLastRowsObtained() const noexcept { return FLastRowsObtained; }
  bool GetLongStrings() const noexcept { return FLongStrings; }
  bool GetFlatBuffers() const noexcept { return FFlatBuffers; }
  bool GetExtendedFieldsInfo() const noexcept { return FExtendedFieldsInfo; }

protected:
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool DisableInitFields) override;
  void InternalClose() override;

  // ---- Hooks of the block fetch (the server layer supplies FetchBlock) ---------------------
  virtual bool NeedInitFieldsOnPrepare();
  // Stores at most Block->ItemCount rows into slots 0, 1, ... of Block, each straight into
  // the slot's record area, and answers their number; sets the command's cursor state to
  // csFetched when no rows follow. The base stores nothing.
  virtual void FetchBlock(TBlockHeader* Block, bool FetchBack, Integer& RowsObtained);
  virtual void ProcessFetchedBlock(TBlockHeader* Block, bool FetchBack);
  // Sees the error of a failed fetch (after the block was released) before it passes on.
  virtual void ProcessFetchedException(const std::exception& E);
  virtual bool InternalFetch(bool FetchBack);
  // Clears the complex-value slots of every slot of a block that FetchBlock is to fill.
  virtual void InitBlock(TBlockHeader* Block);
  virtual void InitFetchedBlock(TBlockHeader* Block, Integer Count, bool FetchBack);
  virtual void DoBeforeFetch(bool& Cancel);
  virtual void DoAfterFetch();
  virtual bool NeedInitFieldsOnFetch();
  virtual bool NeedUnPrepareAfterFetch();

  // Links slots 0 .. Count - 1 of Block as records after LastItem and frees the rest.
  void CreateBlockStruct(TBlockHeader* Block, Integer Count, bool FetchBack);
  // Releases the values of every slot of Block.
  void ClearBlock(TBlockHeader* Block);

  std::unique_ptr<TKyCommand> FCommand;
  std::unique_ptr<TKyTablesInfo> FTablesInfo;
  bool FUniDirectional = false;
  Integer FFetchRows = 0;
  bool FFetchAll = false;
  bool FNoCountData = false;
  Integer FLastRowsObtained = 0;
  bool FLongStrings = true;
  bool FFlatBuffers = true;
  bool FExtendedFieldsInfo = false;

private:
  // Takes the slots of Block out of the block manager's free list.
  void UnlinkFreeSlots(TBlockHeader* Block);
  // Releases Block (its values and its memory) and resets the record list when no block is
  // left; the record count stays.
  void ReleaseBlock(TBlockHeader* Block);
  void ResetListKeepCount();
};

// ==== Metadata record sets (KyAccessMetaData.cpp) ===========================================

// A record cursor over any store: one record buffer, filled, appended, read and written
// field by field (1-based field numbers) with Variants. Allocate the buffer after the
// store's layout is final (a buffer of another layout is refused).
class TDataHelper {
public:
  explicit TDataHelper(TData* Data) : FData(Data) {}
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;
  ~TDataHelper();

  // A new buffer of the store's present record size (any previous one is freed).
  void AllocBuffer();
  // Frees the buffer. Values that InitRecord or SetFieldValue created belong to the record
  // once AppendRecord stored it; values never appended are released here.
  void FreeBuffer();
  // All fields null, complex values created.
  void InitRecord();
  void AppendRecord();
  // Writes the buffer into the store's current record, which takes over its values.
  void PutRecord();
  // Reads the store's next record into the buffer; false once the store is at its end.
  // The buffer then shares the stored record's values.
  bool NextRecord();
  Variant GetFieldValue(Integer Index);
  void SetFieldValue(Integer Index, const Variant& Value);

  TData* GetData() const noexcept { return FData; }
  void* GetRecBuf() const noexcept { return FRecBuf.get(); }

private:
  TFieldDesc* Field(Integer Index) const;
  void* Buffer() const;

  TData* FData;  // not owned
  TRecBufPtr FRecBuf;
  Integer FRecordSize = 0;   // of the layout the buffer was allocated for
  bool FOwnsValues = false;  // the buffer holds values of its own (InitRecord, no append yet)
};

// Base of the catalog providers: for a kind name and restrictions it answers a store with
// one row per catalog object, either the server record set of the catalog query itself or
// the result store FMemData, filled row by row in one of the fixed layouts below (each
// starting with RECNO, the source row's record number).
//
// The server record set is created on first use (GetRecordSet) through the virtual
// CreateRecordSet, which the server class supplies.
class TKyMetaData : public TObject {
  RTL_CLASS(TKyMetaData, TObject)
  TKyMetaData();
  ~TKyMetaData() override;
  TKyMetaData(const TKyMetaData&) = delete;
  TKyMetaData& operator=(const TKyMetaData&) = delete;

  // Closes the previous answer's stores, binds the record set and dispatches on the kind
  // name trimmed and lower-cased. Exception "Unsupported metadata kind" for a kind without
  // an operation.
  TData* GetMetaData(TKyConnection* Connection, TKyTransaction* Transaction,
                     const UnicodeString& MetaDataKind, const TStringList* Restrictions);

  TMemData* GetMemData() const noexcept { return FMemData.get(); }
  TKyRecordSet* GetRecordSet();
  TDataHelper& GetMemDataHelper() noexcept { return *FMemDataHelper; }
  TDataHelper& GetRecordSetHelper();
  const UnicodeString& GetOperator() const noexcept { return FOperator; }

  // Appends to WhereClause the condition Name <operator> 'value' (value normalised by the
  // record set's dialect, quotes of a quoted identifier removed, written as that dialect's
  // StringLiteral); an empty value gives nothing, or with AddEmpty "Name IS NULL".
  void AddWhere(UnicodeString& WhereClause, const UnicodeString& Name, const UnicodeString& Value,
                bool AddEmpty = false);

protected:
  virtual std::unique_ptr<TKyRecordSet> CreateRecordSet();
  // Kind is lower case without surrounding blanks.
  virtual TData* InternalGetMetaData(const UnicodeString& Kind, const TStringList* Restrictions);

  virtual void CreateTablesFields();
  virtual TData* GetTables(const TStringList* Restrictions);
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(const TStringList* Restrictions);
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(const TStringList* Restrictions);
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(const TStringList* Restrictions);
  virtual TData* GetIndexes(const TStringList* Restrictions);
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(const TStringList* Restrictions);
  virtual TData* GetConstraints(const TStringList* Restrictions);
  virtual TData* GetConstraintColumns(const TStringList* Restrictions);
  virtual TData* GetDatabases(const TStringList* Restrictions);
  virtual TData* GetDataTypes(const TStringList* Restrictions);
  virtual TData* GetUsers(const TStringList* Restrictions);
  virtual TData* GetRoles(const TStringList* Restrictions);
  virtual TData* GetUDTs(const TStringList* Restrictions);
  virtual TData* GetPackages(const TStringList* Restrictions);
  virtual void CreateObjectListFields();

  // Appends a field to the result store's list (call InitFields on the store afterwards).
  void AddField(const UnicodeString& Name, Word DataType, Integer Length = 0);
  // Copies the fields SourceFieldNos of the record set helper's record into the fields
  // DestFieldNos of the result helper's record, and RECNO (field 1) from the record set's
  // current record number. Both lists hold 1-based numbers and have the same length.
  void CopyRecord(const std::vector<Integer>& SourceFieldNos, const std::vector<Integer>& DestFieldNos);

  std::unique_ptr<TMemData> FMemData;
  std::unique_ptr<TKyRecordSet> FRecordSet;
  std::unique_ptr<TDataHelper> FMemDataHelper;
  std::unique_ptr<TDataHelper> FRecordSetHelper;
  UnicodeString FOperator = u"=";

private:
  struct TLayoutField {
    const char16_t* Name;
    Word DataType;
    Integer Length;
  };
  void BuildLayout(const TLayoutField* Fields, size_t Count);
};

// Exception "Unsupported metadata kind".
[[noreturn]] void KyUnsupportedMetaDataKind();
