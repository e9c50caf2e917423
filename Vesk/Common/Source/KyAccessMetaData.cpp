// Metadata record sets of unit KyAccess: TDataHelper, the record cursor the catalog
// providers fill and read stores with, and TKyMetaData, the base of the catalog providers
// (kind dispatch, fixed result layouts, row copy, WHERE conditions).
#include "KyAccess.h"

#include "RtlSysUtils.h"

#include <iterator>

// Leaves only by throwing, and the base getters further down rely on that: they return TData* but
// have no return statement, so control must not come back to them.
void KyUnsupportedMetaDataKind() { throw Exception(u"Unsupported metadata kind"); }

// ---------------------------------------------------------------------------------------
// TDataHelper
// ---------------------------------------------------------------------------------------

TDataHelper::~TDataHelper() { FreeBuffer(); }

// Drops any earlier buffer with its pending values, then notes the record size it allocated for.
// Buffer and FreeBuffer compare that size with the current one to notice that the layout has
// changed since.
void TDataHelper::AllocBuffer() {
  FreeBuffer();
  FRecBuf = FData->NewRecBuf();
  FRecordSize = FData->RecordSize();
}

void TDataHelper::FreeBuffer() {
  if (FRecBuf && FOwnsValues) {
    // Values InitRecord or SetFieldValue created and no append took over.
    FOwnsValues = false;
    // FreeComplexFields finds the values through the current layout, so it may run only while the
    // record size is still the one the buffer was made for. That is why BuildLayout frees the
    // buffer before it clears the fields.
    if (FData->RecordSize() == FRecordSize) FData->FreeComplexFields(FRecBuf.get(), true);
  }
  FOwnsValues = false;
  FRecBuf.reset();
}

// Every read or write of the record passes through here, so AllocBuffer has to be called first,
// and again after each change of layout.
void* TDataHelper::Buffer() const {
  KY_ASSERT_MSG(FRecBuf != nullptr, "Record buffer not allocated");
  // A buffer of an older layout would be overrun.
  KY_ASSERT_MSG(FData->RecordSize() == FRecordSize, "Record buffer of another layout");
  return FRecBuf.get();
}

// Field numbers start at 1 while the list starts at 0: Index 1 reads item 0, and with five fields
// both 0 and 6 end in ListIndexError.
TFieldDesc* TDataHelper::Field(Integer Index) const {
  TFieldDescs& fields = FData->Fields();
  if (Index < 1 || Index > fields.Count()) ListIndexError(Index);
  return fields.GetItems(Index - 1);
}

// Starts a blank row. Values still pending from a row that was begun but not appended are freed
// first, because CreateComplexFields puts new ones in their place and the old ones could no longer
// be reached.
void TDataHelper::InitRecord() {
  void* buf = Buffer();
  if (FOwnsValues) {
    // The flag falls before the call, so if freeing throws, a later FreeBuffer does not free the
    // same values a second time.
    FOwnsValues = false;
    FData->FreeComplexFields(buf, true);
  }
  FData->InitRecord(buf);
  if (FData->HasComplexFields()) {
    FData->CreateComplexFields(buf, true);
    FOwnsValues = true;
  }
}

// If the store throws, FOwnsValues keeps its state and the helper still frees the values later.
// Only a completed append ends its claim.
void TDataHelper::AppendRecord() {
  FData->AppendRecord(Buffer());
  // The stored record holds the values now.
  FOwnsValues = false;
}

void TDataHelper::PutRecord() {
  FData->PutRecord(Buffer());
  FOwnsValues = false;
}

// Reads the next row into the buffer, after freeing values the helper itself created there. It
// returns false once the data reports its end, so a reader can loop on the result and should use
// the fields only after true.
bool TDataHelper::NextRecord() {
  void* buf = Buffer();
  if (FOwnsValues) {
    FOwnsValues = false;
    FData->FreeComplexFields(buf, true);
  }
  FData->GetNextRecord(buf);
  return !FData->GetEOF();
}

Variant TDataHelper::GetFieldValue(Integer Index) {
  TFieldDesc* field = Field(Index);
  Variant value;
  FData->GetFieldAsVariant(field, Buffer(), value, false);
  return value;
}

// Changes the buffer only; the row reaches the store with AppendRecord or PutRecord.
void TDataHelper::SetFieldValue(Integer Index, const Variant& Value) {
  TFieldDesc* field = Field(Index);
  FData->PutFieldAsVariant(field, Buffer(), Value);
}

// ---------------------------------------------------------------------------------------
// TKyMetaData: construction and dispatch
// ---------------------------------------------------------------------------------------

TKyMetaData::TKyMetaData()
    : FMemData(std::make_unique<TMemData>()), FMemDataHelper(std::make_unique<TDataHelper>(FMemData.get())) {
  // The fields of this store come from BuildLayout, which adds them one by one and then calls
  // InitFields itself.
  FMemData->SetAutoInitFields(false);
}

// Each helper frees its buffer through the data object it points to, so both helpers must go
// before the record set and the memory data.
TKyMetaData::~TKyMetaData() {
  FRecordSetHelper.reset();
  FMemDataHelper.reset();
  FRecordSet.reset();
  FMemData.reset();
}

std::unique_ptr<TKyRecordSet> TKyMetaData::CreateRecordSet() { KyAbstractMethodError(); }

// Creates the record set at the first request and keeps it for later catalog queries; GetMetaData
// closes and rebinds it each time.
TKyRecordSet* TKyMetaData::GetRecordSet() {
  if (!FRecordSet) {
    std::unique_ptr<TKyRecordSet> recordSet = CreateRecordSet();
    KY_ASSERT_MSG(recordSet != nullptr, "CreateRecordSet gave no record set");
    // With this property the open reads the whole result at once instead of stopping after the
    // first block.
    recordSet->SetProp(prFetchAll, true);
    recordSet->SetProp(prFlatBuffers, false);
    // The helper is built before the record set is stored. If building it throws, FRecordSet is
    // still empty and the next call starts afresh, so a stored record set implies that its helper
    // exists too.
    FRecordSetHelper = std::make_unique<TDataHelper>(recordSet.get());
    FRecordSet = std::move(recordSet);
  }
  return FRecordSet.get();
}

// GetRecordSet is called for its side effect: it creates the helper together with the record set.
TDataHelper& TKyMetaData::GetRecordSetHelper() {
  GetRecordSet();
  return *FRecordSetHelper;
}

// Resets the state of the previous query and then dispatches. The connection and transaction are
// set on the record set before a getter runs, so a getter can open it directly.
TData* TKyMetaData::GetMetaData(TKyConnection* Connection, TKyTransaction* Transaction,
                                const UnicodeString& MetaDataKind, const TStringList* Restrictions) {
  TKyRecordSet* recordSet = GetRecordSet();
  // Both buffers are freed while the layouts they were allocated for still stand; closing or
  // rebuilding the data comes after.
  FMemDataHelper->FreeBuffer();
  FRecordSetHelper->FreeBuffer();
  FMemData->Close();
  recordSet->Close();
  recordSet->SetConnection(Connection);
  recordSet->SetTransaction(Transaction);
  // The table of kinds is compared exactly, so the name is normalized here: " Tables " becomes
  // "tables".
  return InternalGetMetaData(LowerCase(Trim(MetaDataKind)), Restrictions);
}

// Expects Kind already trimmed and in lower case. The restrictions are passed on to the getter
// unread.
TData* TKyMetaData::InternalGetMetaData(const UnicodeString& Kind, const TStringList* Restrictions) {
  using TGetter = TData* (TKyMetaData::*)(const TStringList*);
  struct TKind {
    const char16_t* Name;
    TGetter Getter;
  };
  static const TKind kinds[] = {
      {u"tables", &TKyMetaData::GetTables},
      {u"columns", &TKyMetaData::GetColumns},
      {u"procedures", &TKyMetaData::GetProcedures},
      {u"procedureparameters", &TKyMetaData::GetProcedureParameters},
      {u"indexes", &TKyMetaData::GetIndexes},
      {u"indexcolumns", &TKyMetaData::GetIndexColumns},
      {u"constraints", &TKyMetaData::GetConstraints},
      {u"constraintcolumns", &TKyMetaData::GetConstraintColumns},
      {u"databases", &TKyMetaData::GetDatabases},
      {u"datatypes", &TKyMetaData::GetDataTypes},
      {u"users", &TKyMetaData::GetUsers},
      {u"roles", &TKyMetaData::GetRoles},
      {u"userdefinedtypes", &TKyMetaData::GetUDTs},
      {u"packages", &TKyMetaData::GetPackages},
  };
  // A call through a pointer to member still honours virtual dispatch, so where a getter is
  // virtual the override of the server class runs although the table names the base.
  for (const TKind& kind : kinds)
    if (Kind == kind.Name) return (this->*kind.Getter)(Restrictions);
  // Reached for a name that is not in the table, an empty one included.
  KyUnsupportedMetaDataKind();
}

// The server class answers the kinds it supports; the base knows none.
TData* TKyMetaData::GetTables(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetColumns(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetProcedures(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetProcedureParameters(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetIndexes(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetIndexColumns(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetConstraints(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetConstraintColumns(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetDatabases(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetDataTypes(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetUsers(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetRoles(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetUDTs(const TStringList*) { KyUnsupportedMetaDataKind(); }
TData* TKyMetaData::GetPackages(const TStringList*) { KyUnsupportedMetaDataKind(); }

void TKyMetaData::CreateProcedureParametersFields() { KyAbstractMethodError(); }

// ---------------------------------------------------------------------------------------
// Result layouts
// ---------------------------------------------------------------------------------------

void TKyMetaData::AddField(const UnicodeString& Name, Word DataType, Integer Length) {
  // The descriptor stays owned by the local pointer until the list takes it, so an exception in
  // between does not leak it.
  std::unique_ptr<TFieldDesc> field = FMemData->CreateFieldDesc();
  field->FName = Name;
  field->FActualName = Name;
  field->SetDataType(DataType);
  field->FSize = FMemData->GetBufferSize(DataType, Length);
  // Length 0 marks a type without a length of its own; FLength then keeps its initial value.
  // Lengths are narrowed to a Word, so a layout must stay within 65535.
  if (Length > 0) field->FLength = static_cast<Word>(Length);
  TFieldDescs& fields = FMemData->Fields();
  // Numbered from the count before the add: the first field gets 1, the same numbering
  // TDataHelper::Field accepts.
  field->FFieldNo = static_cast<Word>(fields.Count() + 1);
  fields.Add(std::unique_ptr<TObject>(field.release()));
}

void TKyMetaData::BuildLayout(const TLayoutField* Fields, size_t Count) {
  // Rows and pending values of the old layout go before the layout changes.
  FMemDataHelper->FreeBuffer();
  // The helper has no buffer after this method, so AllocBuffer must be called before a row of the
  // new layout can be filled.
  FMemData->Close();
  FMemData->ClearFields();
  for (size_t i = 0; i < Count; ++i) AddField(Fields[i].Name, Fields[i].DataType, Fields[i].Length);
  FMemData->InitFields();
}

// Positions in a layout are the field numbers that callers of CopyRecord pass: here RECNO is 1,
// TABLE_NAME 4 and TABLE_TYPE 5. RECNO has to stay first because CopyRecord writes the row number
// to field 1.
void TKyMetaData::CreateTablesFields() {
  static const TLayoutField layout[] = {
      {u"RECNO", dtInt32, 0},         {u"CATALOG_NAME", dtString, 100}, {u"SCHEMA_NAME", dtString, 100},
      {u"TABLE_NAME", dtString, 100}, {u"TABLE_TYPE", dtInt32, 0},
  };
  BuildLayout(layout, std::size(layout));
}

// Field numbers follow the order of the lines: COLUMN_NAME is 5, COLUMN_DATATYPE 8,
// COLUMN_NULLABLE 14. A field inserted in the middle shifts all later numbers, so new ones belong
// at the end.
void TKyMetaData::CreateColumnsFields() {
  static const TLayoutField layout[] = {
      {u"RECNO", dtInt32, 0},
      {u"CATALOG_NAME", dtString, 100},
      {u"SCHEMA_NAME", dtString, 100},
      {u"TABLE_NAME", dtString, 100},
      {u"COLUMN_NAME", dtString, 100},
      {u"COLUMN_POSITION", dtInt32, 0},
      {u"COLUMN_TYPE", dtInt32, 0},
      {u"COLUMN_DATATYPE", dtInt32, 0},
      {u"COLUMN_TYPENAME", dtString, 50},
      {u"COLUMN_SUBTYPE", dtInt32, 0},
      {u"COLUMN_LENGTH", dtInt32, 0},
      {u"COLUMN_PRECISION", dtInt32, 0},
      {u"COLUMN_SCALE", dtInt32, 0},
      {u"COLUMN_NULLABLE", dtInt32, 0},
  };
  BuildLayout(layout, std::size(layout));
}

void TKyMetaData::CreateProceduresFields() {
  static const TLayoutField layout[] = {
      {u"RECNO", dtInt32, 0},       {u"CATALOG_NAME", dtString, 100}, {u"SCHEMA_NAME", dtString, 100},
      {u"PROC_NAME", dtString, 100}, {u"PROC_TYPE", dtInt32, 0},       {u"IN_PARAMS", dtInt32, 0},
      {u"OUT_PARAMS", dtInt32, 0},
  };
  BuildLayout(layout, std::size(layout));
}

// The two short text fields at the end, SORT_ORDER as field 10 and FILTER as field 11, hold at
// most 1 and 6 characters.
void TKyMetaData::CreateIndexColumnsFields() {
  static const TLayoutField layout[] = {
      {u"RECNO", dtInt32, 0},
      {u"CATALOG_NAME", dtString, 100},
      {u"SCHEMA_NAME", dtString, 100},
      {u"TABLE_NAME", dtString, 100},
      {u"INDEX_NAME", dtString, 100},
      {u"COLUMN_NAME", dtString, 100},
      {u"COLUMN_POSITION", dtInt32, 0},
      {u"PKEY_NAME", dtString, 100},
      {u"INDEX_TYPE", dtInt32, 0},
      {u"SORT_ORDER", dtString, 1},
      {u"FILTER", dtString, 6},
  };
  BuildLayout(layout, std::size(layout));
}

// A layout for objects described by catalog, schema and name alone; the name is field 4.
void TKyMetaData::CreateObjectListFields() {
  static const TLayoutField layout[] = {
      {u"RECNO", dtInt32, 0},
      {u"CATALOG_NAME", dtString, 100},
      {u"SCHEMA_NAME", dtString, 100},
      {u"OBJECT_NAME", dtString, 100},
  };
  BuildLayout(layout, std::size(layout));
}

// ---------------------------------------------------------------------------------------
// Rows and conditions
// ---------------------------------------------------------------------------------------

void TKyMetaData::CopyRecord(const std::vector<Integer>& SourceFieldNos, const std::vector<Integer>& DestFieldNos) {
  // The lists are matched by position: sources {1, 3} with destinations {3, 4} copy field 1 to 3
  // and field 3 to 4. Unequal lists are refused before anything is written.
  if (SourceFieldNos.size() != DestFieldNos.size())
    throw EArgumentException(u"CopyRecord needs as many destination fields as source fields");
  // Both helpers need an allocated buffer, and the source must already hold the row to copy. The
  // result stays in the destination buffer until the caller appends it.
  TDataHelper& source = GetRecordSetHelper();
  for (size_t i = 0; i < SourceFieldNos.size(); ++i)
    FMemDataHelper->SetFieldValue(DestFieldNos[i], source.GetFieldValue(SourceFieldNos[i]));
  // Written after the loop, so the record number replaces whatever a pair may have copied to field
  // 1.
  FMemDataHelper->SetFieldValue(1, Variant(FRecordSet->GetRecordNo()));
}

void TKyMetaData::AddWhere(UnicodeString& WhereClause, const UnicodeString& Name, const UnicodeString& Value,
                           bool AddEmpty) {
  // An empty value means no restriction unless AddEmpty is set; then it becomes an IS NULL
  // condition. The word WHERE is left to the caller.
  if (!AddEmpty && Value.empty()) return;
  TSQLInfo* sqlInfo = GetRecordSet()->GetCommand()->GetSQLInfo();
  const UnicodeString normalized = sqlInfo->NormalizeName(Value, false, true);
  // Normalizing can leave nothing of a value that was not empty, so the test is repeated on the
  // result.
  if (!AddEmpty && normalized.empty()) return;
  // The first condition goes in bare and later ones are joined: an empty clause becomes "A IS
  // NULL", and a second call makes it "A IS NULL AND B IS NULL".
  if (!WhereClause.empty()) WhereClause += u" AND ";
  if (!Value.empty())
    WhereClause += Name + u" " + FOperator + u" " + sqlInfo->StringLiteral(normalized);
  else
    WhereClause += Name + u" IS NULL";
}
