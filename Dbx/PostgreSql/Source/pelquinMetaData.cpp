// The PostgreSQL metadata object of the driver interface and its companion: restriction
// lists per framework call, the catalog queries compared with LIKE, and their rows in the
// framework's layouts with the types described as the driver's cursor describes them.
#include "pelquin.h"

#include "KyProps.h"
#include "PgParser.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>

namespace {

// The type and size conversions of the server cursor: GUID and large-object columns, and
// precisions of texts and memos as the framework reads them.
class TPgTypeCursor : public TMemSQLCursor {
  RTL_CLASS(TPgTypeCursor, TMemSQLCursor)
  TPgTypeCursor(Cardinal ideVer, bool useUnicode, bool clrHost)
      : TMemSQLCursor(ideVer), FUseUnicode(useUnicode), FCLRHost(clrHost) {}

  using TMemSQLCursor::FromDataType;
  // The using declaration above keeps the base's other FromDataType overloads visible, which this
  // override would otherwise hide. GUID and large-object types are settled here, and other types
  // fall through to the base.
  void FromDataType(Word dataType, Integer length, Integer scale, Word& type, Word& subType) override {
    if (dataType == dtGuid) {
      type = FUseUnicode ? fldWIDESTRING : fldZSTRING;
      subType = fldstGUID;
      return;
    }
    if (dataType == dtPgLargeObject) {
      type = fldBLOB;
      subType = fldstBINARY;
      return;
    }
    TMemSQLCursor::FromDataType(dataType, length, scale, type, subType);
  }

  // A GUID field takes its length from FLength when it has a parent field and from FSize
  // otherwise. The result doubles for wide strings: a size of 38 gives 76 with FUseUnicode set and
  // 38 without.
  Integer GetColLength(TFieldDesc* field) override {
    if (field->FDataType == dtGuid) {
      const Integer length = field->FParentField ? field->FLength : field->FSize;
      return FUseUnicode ? length * 2 : length;
    }
    return TMemSQLCursor::GetColLength(field);
  }

  Integer GetColPrecision(TFieldDesc* field) override {
    switch (field->FDataType) {
      case dtString:
      case dtWideString: {
        // The cap comes before the subtraction below. Outside a CLR host a length of 101 gives
        // 100, and 40000 is first cut to 32767 and then gives 32766; a CLR host gets 101 and
        // 32767.
        const Integer length = std::min(GetColLength(field), 32767);
        return FCLRHost ? length : length - 1;
      }
      case dtBlob:
      case dtMemo:
      case dtWideMemo:
        // A zero length is answered with 65535 before the cap below can see it, so it does not
        // come out as precision 0.
        if (field->FLength == 0) return 65535;
        // Lengths up to 32766 pass unchanged and longer ones stop at 32767, so 40000 gives 32767.
        return field->FLength > 32766 ? 32767 : field->FLength;
      default: return TMemSQLCursor::GetColPrecision(field);
    }
  }

private:
  // Selects the wide string type for GUID columns and doubles their length.
  bool FUseUnicode;
  // When set, string precision equals the capped length instead of being one less.
  bool FCLRHost;
};

// Null becomes an empty text, so the callers below need one empty() test to decide whether a
// restriction line is added.
UnicodeString TextOf(const WideChar* text) { return text ? UnicodeString(text) : UnicodeString(); }

// A null list reads like an empty restriction, and trimming makes a value of blanks count as none.
UnicodeString Restriction(const TStringList* restrictions, const char16_t* name) {
  return restrictions ? Trim(restrictions->Values(name)) : UnicodeString();
}

// The value is compared in lower case, so the "BRIEF" that getObjectList sends matches. A brief
// request gets the short object-list layout instead of the full one.
bool IsBrief(const TStringList* restrictions) {
  return LowerCase(Restriction(restrictions, u"DBX_FORMAT")) == u"brief";
}

// Null and unassigned values read as 0, so the conversion is not attempted on them. Comparisons
// such as "equals 1" then treat a missing value as false.
Integer IntOf(const Variant& value) { return value.IsNull() || value.IsEmpty() ? 0 : value.AsInteger(); }

}  // namespace

// ==== TPgConnection ==============================================================================

std::unique_ptr<TKySQLMetaData> TPgConnection::GetMetaData() { return std::make_unique<TPgMetaData>(this); }

// ==== TPgMetaData ================================================================================

TPgMetaData::TPgMetaData(TPgConnection* connection)
    : TKySQLMetaData(connection), FPgConnection(connection), FIMetaData(std::make_unique<TPgDbxMetaData>(connection)) {}

TPgMetaData::~TPgMetaData() {
  // The cursor may read the companion's store.
  FMemCursor.reset();
  // The explicit resets fix the order of destruction, whatever order the members are declared in.
  FIMetaData.reset();
}

std::unique_ptr<TParser> TPgMetaData::CreateParser() { return std::make_unique<TPgParser>(); }

// The four options handled here are one-byte flags written straight into the caller's buffer;
// other options go to the base.
Word TPgMetaData::GetOption(Integer id, void* buffer, Integer length, Integer& outLength) noexcept {
  switch (id) {
    case eMetaSupportsTransaction:
    case eMetaProcSupportsCursor:
    case eMetaProcSupportsCursors:
    case eMetaSupportsTransactions: {
      // Checked before the write, so a null or empty buffer is left alone and outLength keeps the
      // caller's value.
      if (!buffer || length < 1) return dbxrBufferTooSmall;
      // The two singular options answer 1 and the two plural ones 0. The names differ by one
      // letter, so take care when editing the list.
      const unsigned char value = id == eMetaSupportsTransaction || id == eMetaProcSupportsCursor ? 1 : 0;
      std::memcpy(buffer, &value, 1);
      outLength = 1;
      return dbxrSuccess;
    }
    default: return TKySQLMetaData::GetOption(id, buffer, length, outLength);
  }
}

// A schema equal to the login name, ignoring case, is replaced by the connection's schema. With
// user "app", FSchemaName "APP" and connection schema "public" the result is "public", while
// "sales" is returned as it stands. It throws when there is no live connection, so the noexcept
// methods call it inside their try blocks.
UnicodeString TPgMetaData::GetSchema() {
  CheckConnection();
  if (!SameText(FSchemaName, FPgConnection->UserName())) return FSchemaName;
  return FPgConnection->SchemaName();
}

// Both failures are raised as exceptions, which callers turn into result codes. Answer calls this
// as well as GetSchema, because requests such as databases and users do not ask for a schema.
void TPgMetaData::CheckConnection() const {
  TKySQLConnection* connection = GetSQLConnection();
  if (!connection) throw Exception(UnicodeString(u"The metadata object's connection is closed"));
  // The catalog queries need the server: the older generation may ask before connecting.
  if (!connection->GetCoreConnection()->GetConnected())
    throw Exception(UnicodeString(u"The metadata object's connection is not connected"));
}

// Shared path of the catalog requests: the NAME=value lines become a list, the companion fills its
// store, and FMemCursor is pointed at that store. The cursor handed out stays owned by FMemCursor,
// so the caller must not free it, and a later answer reuses both cursor and store.
Word TPgMetaData::Answer(const UnicodeString& kind, const std::vector<UnicodeString>& restrictions,
                         TMemSQLCursor*& cursor) {
  // Cleared first, so a failure leaves the caller with a null cursor and not an old pointer.
  cursor = nullptr;
  try {
    CheckConnection();
    TStringList list;
    for (const UnicodeString& line : restrictions) list.Add(line);
    TData* data = FIMetaData->Run(kind, &list);
    // The cast relies on the companion returning its in-memory store. The overrides below for the
    // kinds requested here end in FinishResult, which returns FMemData; a new kind must do the
    // same.
    FMemCursor->SetData(static_cast<TMemData*>(data));
    cursor = FMemCursor.get();
    return dbxrSuccess;
  } catch (...) {
    // The exception in flight becomes a result code chosen through GetError, because the calling
    // interface methods are noexcept.
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

// Same handover as Answer, but with the bare layout of the kind: no connection check and no query,
// so it succeeds with zero rows.
Word TPgMetaData::AnswerEmpty(const UnicodeString& kind, TMemSQLCursor*& cursor) {
  cursor = nullptr;
  try {
    FMemCursor->SetData(static_cast<TMemData*>(FIMetaData->EmptyResult(kind)));
    cursor = FMemCursor.get();
    return dbxrSuccess;
  } catch (...) {
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

Word TPgMetaData::getObjectList(Integer objectType, TMemSQLCursor*& cursor) noexcept {
  // GetSchema and the building of the restriction lines can throw before Answer's own try is
  // entered. Without this outer one the exception would leave a noexcept method and end the
  // process.
  try {
    const UnicodeString brief = u"DBX_FORMAT=BRIEF";
    switch (objectType) {
      case eObjTypeDatabase: return Answer(u"databases", {brief}, cursor);
      // Plain data types are narrowed by DATATYPE_TYPE and not by schema; the user-defined ones
      // below are narrowed by schema and not by type.
      case eObjTypeDataType: return Answer(u"datatypes", {brief, u"DATATYPE_TYPE=b"}, cursor);
      case eObjTypeTable: return Answer(u"tables", {brief, u"TABLE_TYPE=TABLE", u"TABLE_SCHEMA=" + GetSchema()}, cursor);
      case eObjTypeView: return Answer(u"tables", {brief, u"TABLE_TYPE=VIEW", u"TABLE_SCHEMA=" + GetSchema()}, cursor);
      case eObjTypeProcedure: return Answer(u"procedures", {brief, u"PROCEDURE_SCHEMA=" + GetSchema()}, cursor);
      case eObjTypeUser: return Answer(u"users", {brief}, cursor);
      case eObjTypeUDT: return Answer(u"datatypes", {brief, u"DATATYPE_SCHEMA=" + GetSchema()}, cursor);
      // An object type without a case here is not an error. The kind "objects" matches no branch
      // in EmptyResult and so yields an empty object list.
      default: return AnswerEmpty(u"objects", cursor);
    }
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

Word TPgMetaData::getTables(const WideChar* tableName, Cardinal tableType, TMemSQLCursor*& cursor) noexcept {
  try {
    std::vector<UnicodeString> lines{u"TABLE_SCHEMA=" + GetSchema()};
    // An absent name adds no TABLE_NAME line, which leaves the request open to the tables of the
    // whole schema.
    if (const UnicodeString name = TextOf(tableName); !name.empty()) lines.push_back(u"TABLE_NAME=" + name);
    // Zero means the caller named no type and is read as a request for tables, without views.
    const Cardinal flags = tableType == 0 ? eSQLTable : tableType;
    const bool tables = (flags & eSQLTable) != 0;
    const bool views = (flags & eSQLView) != 0;
    // Flags naming neither tables nor views get an empty answer instead of an unfiltered query.
    if (!tables && !views) return AnswerEmpty(u"tables", cursor);
    // A type line is added when one of the two is wanted. With both flags set neither line is
    // added, and no type filter applies.
    if (tables && !views) lines.push_back(u"TABLE_TYPE=TABLE");
    if (views && !tables) lines.push_back(u"TABLE_TYPE=VIEW");
    return Answer(u"tables", lines, cursor);
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

Word TPgMetaData::getProcedures(const WideChar* procedureName, Cardinal procedureType,
                                TMemSQLCursor*& cursor) noexcept {
  try {
    std::vector<UnicodeString> lines{u"PROCEDURE_SCHEMA=" + GetSchema()};
    if (const UnicodeString name = TextOf(procedureName); !name.empty()) lines.push_back(u"PROCEDURE_NAME=" + name);
    const Cardinal flags = procedureType == 0 ? eSQLProcedure : procedureType;
    // The flags decide whether there is an answer at all. They do not separate procedures from
    // functions: either flag runs the same query with the same restrictions.
    if ((flags & (eSQLProcedure | eSQLFunction)) == 0) return AnswerEmpty(u"procedures", cursor);
    return Answer(u"procedures", lines, cursor);
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

// The unnamed argument, the column type, is ignored; schema, table and column name are the
// filters.
Word TPgMetaData::getColumns(const WideChar* tableName, const WideChar* columnName, Cardinal,
                             TMemSQLCursor*& cursor) noexcept {
  try {
    std::vector<UnicodeString> lines{u"TABLE_SCHEMA=" + GetSchema()};
    if (const UnicodeString name = TextOf(tableName); !name.empty()) lines.push_back(u"TABLE_NAME=" + name);
    if (const UnicodeString name = TextOf(columnName); !name.empty()) lines.push_back(u"COLUMN_NAME=" + name);
    return Answer(u"columns", lines, cursor);
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

// The parameter name is ignored, so the parameters of the whole routine are returned. Without a
// routine name the companion answers with no rows.
Word TPgMetaData::getProcedureParams(const WideChar* procedureName, const WideChar*,
                                     TMemSQLCursor*& cursor) noexcept {
  try {
    std::vector<UnicodeString> lines{u"PROCEDURE_SCHEMA=" + GetSchema()};
    if (const UnicodeString name = TextOf(procedureName); !name.empty()) lines.push_back(u"PROCEDURE_NAME=" + name);
    return Answer(u"procedureparameters", lines, cursor);
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

Word TPgMetaData::getIndices(const WideChar* tableName, Cardinal indexType, TMemSQLCursor*& cursor) noexcept {
  try {
    std::vector<UnicodeString> lines{u"TABLE_SCHEMA=" + GetSchema()};
    if (const UnicodeString name = TextOf(tableName); !name.empty()) lines.push_back(u"TABLE_NAME=" + name);
    // Tested by equality and not as a bit, so a mask that combines the primary key with other
    // kinds takes the other branch.
    if (indexType == eSQLPrimaryKey) {
      // The primary key alone, not every unique index.
      lines.push_back(u"UNIQUE=1");
      lines.push_back(u"PRIMARY_KEY=1");
    } else {
      // Both 0 and 7 are read as 3; other values are used as given.
      const Cardinal flags = indexType == 0 || indexType == 7 ? 3 : indexType;
      // A missing flag filters out its kind: without eSQLNonUnique the unique indexes remain, and
      // without eSQLUnique the non-unique ones. With both flags present no UNIQUE line is added.
      if ((flags & eSQLNonUnique) == 0) lines.push_back(u"UNIQUE=1");
      if ((flags & eSQLUnique) == 0) lines.push_back(u"UNIQUE=0");
    }
    return Answer(u"indexcolumns", lines, cursor);
  } catch (...) {
    cursor = nullptr;
    return AnswerCurrentException([this](const std::exception& error) { return GetError(error); });
  }
}

// ==== TPgDbxMetaData =============================================================================

TPgDbxMetaData::TPgDbxMetaData(TPgConnection* connection) : FSQLConnection(connection) {
  // The catalog queries compare with this operator, so a restriction may be a pattern such as
  // cust%.
  FOperator = u"LIKE";
  // One scratch descriptor, overwritten by each call of Describe and not tied to a row or a
  // result.
  FFieldDesc = GetRecordSet()->CreateFieldDesc();
  Variant unicode;
  connection->GetCoreConnection()->GetProp(prUseUnicode, unicode);
  // This cursor serves type conversion in Describe and is not the one handed to callers. The
  // Unicode setting is read once here, so a later change of the property does not reach it.
  FCursor = std::make_unique<TPgTypeCursor>(connection->IdeVer(), unicode.AsBoolean(), connection->CLRHostApp());
  FCursor->SetEnableLargeint(connection->EnableLargeint());
}

TPgDbxMetaData::~TPgDbxMetaData() = default;

// Entry point for a live query: the inherited GetMetaData is given the kind and restrictions, and
// the overrides below shape the rows into FMemData.
TData* TPgDbxMetaData::Run(const UnicodeString& kind, const TStringList* restrictions) {
  TPgSQLConnection& core = FSQLConnection->PgCore();
  // The answer is copied into the result store: the record set leaves the connection after
  // each call, so a connection freed before this object is never reached again.
  struct TUnbind {
    TKyRecordSet* RecordSet;
    // Runs on return and on an exception alike, after the result pointer has been computed. That
    // pointer refers to FMemData, so closing the record set does not touch the answer.
    ~TUnbind() {
      try {
        // A destructor that throws ends the process, so errors from this cleanup are swallowed. An
        // exception already on its way out of the query stays the one the caller sees.
        RecordSet->Close();
        RecordSet->SetTransaction(nullptr);
        RecordSet->SetConnection(nullptr);
      } catch (...) {
      }
    }
  } unbind{GetRecordSet()};
  return GetMetaData(&core, core.GetInternalTransaction(), kind, restrictions);
}

// Picks the column layout by kind and opens it without rows. Kinds without a layout of their own,
// such as "databases", "datatypes" and "users", get the object list.
TData* TPgDbxMetaData::EmptyResult(const UnicodeString& kind) {
  if (kind == u"tables")
    CreateTablesFields();
  else if (kind == u"columns")
    CreateColumnsFields();
  else if (kind == u"procedures")
    CreateProceduresFields();
  else if (kind == u"procedureparameters")
    CreateProcedureParametersFields();
  else if (kind == u"indexcolumns")
    CreateIndexColumnsFields();
  else
    CreateObjectListFields();
  StartResult();
  return FinishResult();
}

// Call it after a Create...Fields method, since the store opens with the fields defined by then,
// and before writing rows, which need the record buffer. FinishResult is its counterpart.
void TPgDbxMetaData::StartResult() {
  FMemData->Open();
  FMemDataHelper->AllocBuffer();
}

// Releases the record buffer and rewinds the store, so the reader starts at the first row. The
// returned pointer is still owned by FMemData.
TData* TPgDbxMetaData::FinishResult() {
  FMemDataHelper->FreeBuffer();
  FMemData->SetToBegin();
  return FMemData.get();
}

// Copies the query's rows into the store. The two lists hold column numbers counted from 1 and are
// paired by position, so they must be equally long: {1, 2} with {2, 3} puts source column 1 into
// column 2 and column 2 into column 3. The fill callback then adds the derived columns.
template <class Fill>
void TPgDbxMetaData::CopyRows(const std::vector<Integer>& source, const std::vector<Integer>& dest, Fill&& fill) {
  TDataHelper& rows = GetRecordSetHelper();
  rows.AllocBuffer();
  FRecordSet->SetToBegin();
  while (rows.NextRecord()) {
    FMemDataHelper->InitRecord();
    CopyRecord(source, dest);
    // Runs between the copy and the append, while the new record is still in the buffer and the
    // source row is still current; a value set after AppendRecord would miss this row.
    fill(rows);
    FMemDataHelper->AppendRecord();
  }
  rows.FreeBuffer();
  FRecordSet->Close();
}

TData* TPgDbxMetaData::CopyToObjectList(const std::vector<Integer>& columns) {
  CreateObjectListFields();
  StartResult();
  // A single source column is a bare name and goes to column 4, the place the third column takes
  // in the three-column form. Callers pass one or three columns; another count would not match the
  // second list.
  const std::vector<Integer> dest = columns.size() == 1 ? std::vector<Integer>{4} : std::vector<Integer>{2, 3, 4};
  CopyRows(columns, dest, [](TDataHelper&) {});
  return FinishResult();
}

// Translates a core type into the framework's type, subtype, length, precision and scale by
// loading the scratch field and asking the type cursor, so metadata and cursors describe a column
// by the same rules.
void TPgDbxMetaData::Describe(Word dataType, Word subType, Integer length, Integer scale, Cardinal size, bool fixed,
                              Word& type, Word& subTypeOut, Integer& colLength, Integer& precision,
                              Integer& colScale) {
  TFieldDesc& field = *FFieldDesc;
  field.SetDataType(dataType);
  field.SetSubDataType(subType);
  // The field holds a 16-bit word, so the value is clamped before the cast: 70000 becomes 65535,
  // where a bare cast would wrap to 4464, and a negative length becomes 0.
  field.FLength = static_cast<Word>(std::clamp(length, 0, 65535));
  field.FScale = static_cast<Word>(std::clamp(scale, 0, 65535));
  field.FSize = static_cast<Integer>(size);
  field.FFixed = fixed;
  try {
    FCursor->FromDataType(&field, type, subTypeOut);
    colLength = FCursor->GetColLength(&field);
    precision = FCursor->GetColPrecision(&field);
    colScale = FCursor->GetColScale(&field);
  } catch (const std::exception&) {
    // A type the framework has no form for: described as unknown rather than failing the
    // whole answer.
    type = fldUNKNOWN;
    // The outputs are reset together, because the exception may come after some of them were
    // already assigned.
    subTypeOut = 0;
    colLength = 0;
    precision = 0;
    colScale = 0;
  }
}

TData* TPgDbxMetaData::GetTables(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"tables");
  // The base runs the catalog query and leaves its rows in the record set, from which the object
  // list or CopyRows below reads them.
  TPgSQLMetaData::GetTables(Restrictions);
  if (IsBrief(Restrictions)) return CopyToObjectList({1, 2, 3});
  CreateTablesFields();
  StartResult();
  CopyRows({1, 2, 3}, {2, 3, 4}, [this](TDataHelper& row) {
    const Variant type = row.GetFieldValue(5);
    // Source column 5 holds the type text. "TABLE" gives 1; another text, or a null, gives 2.
    const bool table = !type.IsNull() && !type.IsEmpty() && type.AsString() == u"TABLE";
    FMemDataHelper->SetFieldValue(5, Variant(Integer{table ? 1 : 2}));
  });
  return FinishResult();
}

TData* TPgDbxMetaData::GetColumns(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"columns");
  TPgSQLMetaData::GetColumns(Restrictions);
  TPgSQLConnection& core = FSQLConnection->PgCore();
  TPgSQLTypes* types = core.GetTypes();
  // The connection option has the opposite sense of the argument that DetectDataType takes, hence
  // the negation.
  const bool oidAsInt = !FSQLConnection->OIDAsLargeObject();
  const bool unknownAsString = FSQLConnection->UnknownAsString();
  const bool fmtBCD = FSQLConnection->EnableBCD();
  CreateColumnsFields();
  StartResult();
  // The types are worked out in three steps per row: type OID and modifier give length and scale,
  // these give the core's data type, and Describe turns that into the framework's values. The
  // lists are not a plain shift by one, as source column 12 lands in column 14.
  CopyRows({1, 2, 3, 5, 6, 12}, {2, 3, 4, 5, 6, 14}, [&](TDataHelper& row) {
    const Variant defaultValue = row.GetFieldValue(13);
    // A column with a default value is marked 8, one without is marked 0.
    FMemDataHelper->SetFieldValue(7, Variant(Integer{defaultValue.IsNull() || defaultValue.IsEmpty() ? 0 : 8}));
    const Integer typeOID = IntOf(row.GetFieldValue(7));
    // The cast keeps the bit pattern, so PostgreSQL's -1 for "no modifier" arrives as 4294967295.
    const auto modifier = static_cast<Cardinal>(IntOf(row.GetFieldValue(11)));
    Cardinal dbLength = 0;
    Integer scale = 0;
    types->DecodeTypeLength(typeOID, modifier, dbLength, scale);
    Word dataType = 0;
    Word subDataType = 0;
    Integer length = 0;
    Cardinal size = 0;
    bool fixed = false;
    TObjectType* objectType = nullptr;
    types->DetectDataType(typeOID, dataType, subDataType, static_cast<Integer>(dbLength), length, scale, size, fixed,
                          objectType, true, true, oidAsInt, false, fmtBCD, false, unknownAsString, false);
    Word type = 0;
    Word subType = 0;
    Integer colLength = 0;
    Integer precision = 0;
    Integer colScale = 0;
    Describe(dataType, subDataType, length, scale, size, fixed, type, subType, colLength, precision, colScale);
    FMemDataHelper->SetFieldValue(8, Variant(Integer{type}));
    FMemDataHelper->SetFieldValue(10, Variant(Integer{subType}));
    FMemDataHelper->SetFieldValue(11, Variant(colLength));
    FMemDataHelper->SetFieldValue(12, Variant(precision));
    FMemDataHelper->SetFieldValue(13, Variant(colScale));
  });
  return FinishResult();
}

TData* TPgDbxMetaData::GetProcedures(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"procedures");
  TPgSQLMetaData::GetProcedures(Restrictions);
  if (IsBrief(Restrictions)) return CopyToObjectList({1, 2, 3});
  CreateProceduresFields();
  StartResult();
  CopyRows({1, 2, 3}, {2, 3, 4}, [this](TDataHelper&) {
    // These three values are constants and do not depend on the source row, so a function and a
    // procedure look the same here.
    FMemDataHelper->SetFieldValue(5, Variant(Integer{2}));
    FMemDataHelper->SetFieldValue(6, Variant(Integer{0}));
    FMemDataHelper->SetFieldValue(7, Variant(Integer{0}));
  });
  return FinishResult();
}

// The old buffer, data and fields must go before a new layout is built, since the store is reused
// between requests. The order of the fields fixes the numbers GetProcedureParameters writes to,
// from REC_NO as 1 to PARAM_NULLABLE as 14; inserting a field shifts those after it.
void TPgDbxMetaData::CreateProcedureParametersFields() {
  FMemDataHelper->FreeBuffer();
  FMemData->Close();
  FMemData->ClearFields();
  AddField(u"REC_NO", dtInt32);
  AddField(u"PROCEDURE_CATALOG", dtString, 100);
  AddField(u"PROCEDURE_SCHEMA", dtString, 100);
  AddField(u"PROCEDURE_NAME", dtString, 100);
  AddField(u"PARAM_NAME", dtString, 100);
  AddField(u"PARAM_POSITION", dtInt32);
  AddField(u"PARAM_TYPE", dtInt32);
  AddField(u"PARAM_DATATYPE", dtInt32);
  AddField(u"PARAM_TYPENAME", dtString, 100);
  AddField(u"PARAM_SUBTYPE", dtInt32);
  AddField(u"PARAM_LENGTH", dtInt32);
  AddField(u"PARAM_PRECISION", dtInt32);
  AddField(u"PARAM_SCALE", dtInt32);
  AddField(u"PARAM_NULLABLE", dtInt32);
  FMemData->InitFields();
}

// Unlike its siblings this does not call the base's catalog query. It lets a command look up the
// routine and turns the resulting parameter descriptions into rows. Catalog, schema and name in
// the rows come from the connection and the restrictions, normalized, not from the server's
// answer.
TData* TPgDbxMetaData::GetProcedureParameters(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"procedureparameters");
  TPgSQLConnection& core = FSQLConnection->PgCore();
  TSQLInfo* sqlInfo = GetRecordSet()->GetCommand()->GetSQLInfo();
  const UnicodeString schemaText = Restriction(Restrictions, u"PROCEDURE_SCHEMA");
  const UnicodeString nameText = Restriction(Restrictions, u"PROCEDURE_NAME");
  const UnicodeString schema = sqlInfo->NormalizeName(schemaText, false, true);
  const UnicodeString name = sqlInfo->NormalizeName(nameText, false, true);
  Variant database;
  core.GetProp(prDatabase, database);
  const UnicodeString catalog = sqlInfo->NormalizeName(Trim(database.AsString()), false, true);

  CreateProcedureParametersFields();
  StartResult();
  // Without a routine name there is nothing to look up, so the result has the full layout and no
  // rows.
  if (!nameText.empty()) {
    auto command = std::make_unique<TPgSQLCommand>();
    command->SetConnection(&core);
    // BCD follows the PostgreSQL connection's own setting, which "EnableBCD" sets.
    command->SetProp(prOIDAsInt, Variant(!FSQLConnection->OIDAsLargeObject()));
    // A routine that cannot be looked up is reported, not answered as one without
    // parameters.
    command->InitProcParams(schemaText.empty() ? nameText : schemaText + u"." + nameText, 1);
    TParamDescs& params = command->GetParams();
    Integer position = 0;
    for (Integer i = 0; i < params.Count(); ++i) {
      TParamDesc* p = params.GetItems(i);
      const Word dataType = p->GetDataType();
      const bool text = dataType == dtString || dataType == dtWideString;
      Word type = 0;
      Word subType = 0;
      Integer colLength = 0;
      Integer precision = 0;
      Integer colScale = 0;
      // Text parameters are described with a length of 4000, because PostgreSQL keeps no declared
      // length for routine arguments. A negative size is raised to 0 first, as the unsigned cast
      // would turn -1 into 4294967295.
      Describe(dataType, p->GetSubDataType(), text ? 4000 : 0, 0, static_cast<Cardinal>(std::max(p->GetSize(), 0)),
               false, type, subType, colLength, precision, colScale);
      FMemDataHelper->InitRecord();
      FMemDataHelper->SetFieldValue(1, Variant(i + 1));
      FMemDataHelper->SetFieldValue(2, Variant(catalog));
      FMemDataHelper->SetFieldValue(3, Variant(schema));
      FMemDataHelper->SetFieldValue(4, Variant(name));
      FMemDataHelper->SetFieldValue(5, Variant(p->GetName()));
      // A result parameter has position 0 and does not advance the counter: a result followed by
      // two arguments gives 0, 1, 2, while REC_NO runs 1, 2, 3.
      FMemDataHelper->SetFieldValue(6, Variant(p->GetParamType() == pdResult ? 0 : ++position));
      FMemDataHelper->SetFieldValue(7, Variant(Integer{p->GetParamType()}));
      FMemDataHelper->SetFieldValue(8, Variant(Integer{type}));
      FMemDataHelper->SetFieldValue(10, Variant(Integer{subType}));
      FMemDataHelper->SetFieldValue(11, Variant(colLength));
      // Precision and scale are written as 0, whatever Describe worked out.
      FMemDataHelper->SetFieldValue(12, Variant(Integer{0}));
      FMemDataHelper->SetFieldValue(13, Variant(Integer{0}));
      // PostgreSQL has no NOT NULL for routine arguments, so parameters are reported as nullable.
      FMemDataHelper->SetFieldValue(14, Variant(Integer{1}));
      FMemDataHelper->AppendRecord();
    }
  }
  return FinishResult();
}

TData* TPgDbxMetaData::GetIndexColumns(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"indexcolumns");
  TPgSQLMetaData::GetIndexColumns(Restrictions);
  CreateIndexColumnsFields();
  StartResult();
  CopyRows({1, 2, 3, 7, 9, 10}, {2, 3, 4, 5, 6, 7}, [this](TDataHelper& row) {
    // A 1 in source column 12 gives 2; another value, or a null read as 0, gives 1.
    FMemDataHelper->SetFieldValue(9, Variant(Integer{IntOf(row.GetFieldValue(12)) == 1 ? 2 : 1}));
    // A 1 in source column 11 gives "D"; a null falls to "A" with the other values.
    FMemDataHelper->SetFieldValue(10, Variant(UnicodeString(IntOf(row.GetFieldValue(11)) == 1 ? u"D" : u"A")));
  });
  return FinishResult();
}

TData* TPgDbxMetaData::GetDataTypes(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"datatypes");
  TPgSQLMetaData::GetDataTypes(Restrictions);
  // Data types have no full layout here, so the object list is returned whether or not DBX_FORMAT
  // asks for the brief form.
  return CopyToObjectList({1, 2, 3});
}

TData* TPgDbxMetaData::GetDatabases(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"databases");
  TPgSQLMetaData::GetDatabases(Restrictions);
  // The query supplies one name column, which CopyToObjectList places in column 4, leaving columns
  // 2 and 3 unwritten.
  return CopyToObjectList({1});
}

TData* TPgDbxMetaData::GetUsers(const TStringList* Restrictions) {
  if (!Restrictions) return EmptyResult(u"users");
  TPgSQLMetaData::GetUsers(Restrictions);
  // Built like the database list: a single name per row, in the object-list layout.
  return CopyToObjectList({1});
}
