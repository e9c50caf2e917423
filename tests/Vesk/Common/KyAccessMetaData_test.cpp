// Metadata record sets: result layouts, kind dispatch, WHERE conditions, row copies and the
// record cursor over a store.
#include "KyAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs TKyMetaData and TDataHelper against fakes that need no server. A request enters
// GetMetaData, is matched by kind name to an operation such as GetTables, and that operation
// builds a field layout in the memory store, opens the store and the catalog record set, allocates
// both helper buffers and copies row by row. The catalog rows come from a plain vector, and the
// fake command only moves a state variable. Other tests call the layout builders, AddWhere and the
// data helper directly. The order matters throughout: fields first, then opening, then buffers,
// because a buffer fits only the layout it was allocated for.
class TFakeCommand : public TKyCommand {
public:
  using TKyCommand::ParseSQL;
  using TKyCommand::ParseSQLType;

  TSQLParserClass GetParserClass() override { return TSQLParserClassRef; }
  void Prepare() override { State = csPrepared; }
  bool GetPrepared() override { return State >= csPrepared; }
  // Marks the command as one that yields a cursor; the rows themselves come from the record set's
  // FetchBlock, so nothing is run here.
  void Execute() override {
    State = csExecuted;
    FCommandType = ctCursor;
  }
  TCursorState GetCursorState() override { return State; }
  void SetCursorState(TCursorState value) override { State = value; }
  UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs*, const UnicodeString&) override { return sql; }

  TCursorState State = csInactive;
};

// A catalog query's answer: rows (NAME, KIND) served in blocks of 25.
class TCatalogRecordSet : public TKyRecordSet {
public:
  TCatalogRecordSet() { SetProp(prFetchRows, 25); }
  // Closes while this class is still whole: once the base destructor runs, virtual calls no longer
  // reach the overrides here.
  ~TCatalogRecordSet() override { Close(); }

  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }

  struct TRow {
    std::string Name;
    Integer Kind;
  };
  std::vector<TRow> Rows;
  // Counts openings, so that a test can tell a repeated query from an answer reused from the first
  // one.
  int Opens = 0;

protected:
  // FServed goes back to 0 before the base call, so that a block fetched during opening starts at
  // the first row. Without the reset a second open would find FServed equal to Rows.size() and
  // serve nothing.
  void InternalOpen(bool DisableInitFields) override {
    ++Opens;
    FServed = 0;
    TKyRecordSet::InternalOpen(DisableInitFields);
  }
  // The order of the calls fixes the field numbers, NAME 1 and KIND 2, which GetTables passes to
  // CopyRecord.
  void CreateFieldDescs() override {
    Add(u"NAME", dtString, 20);
    Add(u"KIND", dtInt32, 0);
  }
  // Fills one block from Rows, continuing at FServed, and reports through RowsObtained how many
  // items hold a row. With three rows and a block of 25 items it reports 3, and the other 22 items
  // stay unused.
  void FetchBlock(TBlockHeader* Block, bool, Integer& RowsObtained) override {
    RowsObtained = 0;
    TFieldDesc* name = FindField(u"NAME");
    TFieldDesc* kind = FindField(u"KIND");
    while (RowsObtained < Block->ItemCount && FServed < Rows.size()) {
      void* rec = TBlockManager::GetRecordPtr(BlockMan->GetItem(Block, RowsObtained));
      // The record is initialised before its fields are put, since the block's memory holds no
      // valid record until then.
      InitRecord(rec);
      PutFieldAsVariant(name, rec, Variant(Rows[FServed].Name));
      PutFieldAsVariant(kind, rec, Variant(Rows[FServed].Kind));
      ++FServed;
      ++RowsObtained;
    }
    // The end is marked together with the last row, so exactly 25 rows need no extra empty fetch.
    // An empty vector is marked at once, as 0 equals 0. The cast holds because the CreateCommand
    // overrides here install a TFakeCommand or a class derived from it.
    if (FServed == Rows.size()) static_cast<TFakeCommand*>(GetCommand())->State = csFetched;
  }

private:
  // Builds one descriptor by hand: the type and length give the buffer size, and the list takes
  // the finished descriptor over.
  void Add(const UnicodeString& n, Word type, Integer length) {
    std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
    f->FName = n;
    f->SetDataType(type);
    f->FSize = GetBufferSize(type, length);
    f->FLength = static_cast<Word>(length);
    // Read before the descriptor joins the list, so the numbers start at 1 while list indexes
    // start at 0.
    f->FFieldNo = static_cast<Word>(FFields->Count() + 1);
    FFields->Add(std::unique_ptr<TObject>(f.release()));
  }
  size_t FServed = 0;
};

// A catalog provider over TCatalogRecordSet; records which operation a kind reached.
class TFakeMetaData : public TKyMetaData {
public:
  using TKyMetaData::AddField;
  using TKyMetaData::CopyRecord;
  using TKyMetaData::CreateColumnsFields;
  using TKyMetaData::CreateIndexColumnsFields;
  using TKyMetaData::CreateObjectListFields;
  using TKyMetaData::CreateProceduresFields;
  using TKyMetaData::CreateTablesFields;

  // The downcast relies on CreateRecordSet returning a TCatalogRecordSet or a descendant; an
  // override that returns another class would break it.
  TCatalogRecordSet* Catalog() { return static_cast<TCatalogRecordSet*>(GetRecordSet()); }
  void SetOperator(const UnicodeString& op) { FOperator = op; }

  // Stays empty until an operation runs, which lets the bad-kind test prove that none was reached.
  UnicodeString Called;
  const TStringList* SeenRestrictions = nullptr;

protected:
  std::unique_ptr<TKyRecordSet> CreateRecordSet() override { return std::make_unique<TCatalogRecordSet>(); }

  // Tables: the typical provider, copying the catalog rows into the tables layout.
  TData* GetTables(const TStringList* Restrictions) override {
    Called = u"GetTables";
    SeenRestrictions = Restrictions;
    // The layout is rebuilt on each call and before opening, so a repeated call starts with no
    // rows from the previous answer.
    CreateTablesFields();
    FMemData->Open();
    FRecordSet->Open();
    FMemDataHelper->AllocBuffer();
    FRecordSetHelper->AllocBuffer();
    while (FRecordSetHelper->NextRecord()) {
      // Starting each record afresh keeps the fields that CopyRecord does not fill null, and keeps
      // values of the previous row out of this one.
      FMemDataHelper->InitRecord();
      // Source fields 1 and 2, NAME and KIND, go to target fields 4 and 5, TABLE_NAME and
      // TABLE_TYPE. Field 1, RECNO, is set by CopyRecord itself, and fields 2 and 3 stay null.
      CopyRecord({1, 2}, {4, 5});
      FMemDataHelper->AppendRecord();
    }
    // The provider keeps ownership of the store; the caller gets a plain pointer, and the next
    // call refills the same object.
    return FMemData.get();
  }
// Defines an operation that notes its own name and returns the store untouched. The name is made
// from the macro argument, so KY_RECORD(GetUDTs) sets Called to "GetUDTs" and cannot drift from
// the method it defines.
#define KY_RECORD(Op)                                 \
  TData* Op(const TStringList*) override {           \
    Called = FromLatin1(#Op);                         \
    return FMemData.get();                            \
  }
  KY_RECORD(GetColumns)
  KY_RECORD(GetProcedures)
  KY_RECORD(GetProcedureParameters)
  KY_RECORD(GetIndexes)
  KY_RECORD(GetIndexColumns)
  KY_RECORD(GetConstraints)
  KY_RECORD(GetConstraintColumns)
  KY_RECORD(GetDatabases)
  KY_RECORD(GetDataTypes)
  KY_RECORD(GetUsers)
  KY_RECORD(GetRoles)
  KY_RECORD(GetUDTs)
  KY_RECORD(GetPackages)
#undef KY_RECORD
};

// A provider that supplies only the record set: every kind is unsupported.
class TBareMetaData : public TKyMetaData {
protected:
  std::unique_ptr<TKyRecordSet> CreateRecordSet() override { return std::make_unique<TCatalogRecordSet>(); }
};

// ---- Layouts -----------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  // A builder taken by member pointer, so one test body can run each layout; TFakeMetaData's using
  // declarations make the builders reachable.
  void (TFakeMetaData::*build)();
  std::vector<std::pair<const char16_t*, Integer>> fields;  // name and string length (0: dtInt32)
};

class KyMetaDataLayout : public ::testing::TestWithParam<LayoutCase> {};

// Building a layout must replace the old fields, not add to them: Tables has to end with 5 fields
// after two builds, not 10.
TEST_P(KyMetaDataLayout, BuiltTwiceGivesOneFieldSet) {
  const auto& c = GetParam();
  TFakeMetaData md;
  (md.*c.build)();
  const Integer firstSize = md.GetMemData()->RecordSize();
  (md.*c.build)();

  TMemData* store = md.GetMemData();
  // A fatal check, because the loop below indexes the store's fields by the expected count.
  ASSERT_EQ(store->Fields().Count(), static_cast<Integer>(c.fields.size()));
  Integer dataSize = 0;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    TFieldDesc* f = store->Fields().GetItems(static_cast<Integer>(i));
    const auto& [name, length] = c.fields[i];
    EXPECT_EQ(f->FName, name);
    EXPECT_EQ(f->FActualName, name);
    EXPECT_EQ(f->FFieldNo, i + 1);
    EXPECT_EQ(f->FDataType, length ? dtString : dtInt32) << ToUtf8(f->FName);
    EXPECT_EQ(f->FLength, length);
    // A string field takes its length plus 3 bytes, so length 100 gives 103 and length 1 gives 4;
    // an integer field takes 4.
    EXPECT_EQ(f->FSize, length ? length + 3 : 4);
    // Fields lie end to end in list order. For Tables the offsets are 0, 4, 107, 210 and 313, and
    // the data size after the last field is 317.
    EXPECT_EQ(f->FOffset, dataSize);
    dataSize += f->FSize;
  }
  EXPECT_EQ(store->Fields().GetItems(0)->FName, u"RECNO");
  EXPECT_EQ(store->DataSize(), dataSize);
  EXPECT_EQ(store->RecordSize(), firstSize);
  // The block manager cuts blocks by its own copy of the record size, so that copy has to follow
  // each rebuild or records would overlap.
  EXPECT_EQ(store->BlockMan->RecordSize, store->RecordSize());
  // The fields were made by hand, so automatic field creation has to be off for the layout to
  // survive opening.
  EXPECT_FALSE(store->GetAutoInitFields());
}

// The position in each list is the field number that CopyRecord and the data helper use, starting
// at 1: COLUMN_NAME is field 5 of Columns. Inserting a field in the middle therefore shifts the
// numbers after it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KyMetaDataLayout,
    ::testing::Values(
        LayoutCase{"Tables",
                   &TFakeMetaData::CreateTablesFields,
                   {{u"RECNO", 0}, {u"CATALOG_NAME", 100}, {u"SCHEMA_NAME", 100}, {u"TABLE_NAME", 100},
                    {u"TABLE_TYPE", 0}}},
        LayoutCase{"Columns",
                   &TFakeMetaData::CreateColumnsFields,
                   {{u"RECNO", 0},
                    {u"CATALOG_NAME", 100},
                    {u"SCHEMA_NAME", 100},
                    {u"TABLE_NAME", 100},
                    {u"COLUMN_NAME", 100},
                    {u"COLUMN_POSITION", 0},
                    {u"COLUMN_TYPE", 0},
                    {u"COLUMN_DATATYPE", 0},
                    {u"COLUMN_TYPENAME", 50},
                    {u"COLUMN_SUBTYPE", 0},
                    {u"COLUMN_LENGTH", 0},
                    {u"COLUMN_PRECISION", 0},
                    {u"COLUMN_SCALE", 0},
                    {u"COLUMN_NULLABLE", 0}}},
        LayoutCase{"Procedures",
                   &TFakeMetaData::CreateProceduresFields,
                   {{u"RECNO", 0},
                    {u"CATALOG_NAME", 100},
                    {u"SCHEMA_NAME", 100},
                    {u"PROC_NAME", 100},
                    {u"PROC_TYPE", 0},
                    {u"IN_PARAMS", 0},
                    {u"OUT_PARAMS", 0}}},
        LayoutCase{"IndexColumns",
                   &TFakeMetaData::CreateIndexColumnsFields,
                   {{u"RECNO", 0},
                    {u"CATALOG_NAME", 100},
                    {u"SCHEMA_NAME", 100},
                    {u"TABLE_NAME", 100},
                    {u"INDEX_NAME", 100},
                    {u"COLUMN_NAME", 100},
                    {u"COLUMN_POSITION", 0},
                    {u"PKEY_NAME", 100},
                    {u"INDEX_TYPE", 0},
                    {u"SORT_ORDER", 1},
                    {u"FILTER", 6}}},
        LayoutCase{"ObjectList",
                   &TFakeMetaData::CreateObjectListFields,
                   {{u"RECNO", 0}, {u"CATALOG_NAME", 100}, {u"SCHEMA_NAME", 100}, {u"OBJECT_NAME", 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KyMetaDataLayout, RebuildingDropsTheRowsOfTheOldLayout) {
  TFakeMetaData md;
  md.CreateObjectListFields();
  TMemData* store = md.GetMemData();
  store->Open();
  TDataHelper& h = md.GetMemDataHelper();
  h.AllocBuffer();
  h.InitRecord();
  // Field 4 is OBJECT_NAME, the last field of this layout.
  h.SetFieldValue(4, Variant(u"x"));
  h.AppendRecord();
  ASSERT_EQ(store->GetRecordCount(), 1);
  // The store is still open and holds a row here. Its data takes 313 bytes in the old layout and
  // 317 in the new one, so a row that survived would be read at wrong offsets.
  md.CreateTablesFields();
  EXPECT_EQ(store->GetRecordCount(), 0);
  // The blocks themselves must be gone, not just the count, as they were cut for the old record
  // size.
  EXPECT_EQ(store->BlockMan->FirstBlock, nullptr);
  EXPECT_EQ(store->Fields().Count(), 5);
}

// ---- Kind names --------------------------------------------------------------------------

struct KindCase {
  const char16_t* kind;
  // Compared with Called, so it has to be spelled exactly as the method name.
  const char16_t* operation;
};

class KyMetaDataKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(KyMetaDataKind, SelectsItsOperation) {
  TFakeMetaData md;
  TStringList restrictions;
  EXPECT_NE(md.GetMetaData(nullptr, nullptr, GetParam().kind, &restrictions), nullptr);
  EXPECT_EQ(md.Called, GetParam().operation);
}

// Matching ignores letter case and strips surrounding blanks, tabs and line breaks. The kind
// UserDefinedTypes leads to GetUDTs, so kind and method names do not follow one pattern.
INSTANTIATE_TEST_SUITE_P(
    Names, KyMetaDataKind,
    ::testing::Values(KindCase{u"tables", u"GetTables"}, KindCase{u"Tables", u"GetTables"},
                      KindCase{u"TABLES", u"GetTables"}, KindCase{u"  tables  ", u"GetTables"},
                      KindCase{u"\ttAbLeS\r\n", u"GetTables"}, KindCase{u"columns", u"GetColumns"},
                      KindCase{u"procedures", u"GetProcedures"},
                      KindCase{u"ProcedureParameters", u"GetProcedureParameters"},
                      KindCase{u"indexes", u"GetIndexes"}, KindCase{u"IndexColumns", u"GetIndexColumns"},
                      KindCase{u"constraints", u"GetConstraints"},
                      KindCase{u"ConstraintColumns", u"GetConstraintColumns"},
                      KindCase{u"databases", u"GetDatabases"}, KindCase{u"DataTypes", u"GetDataTypes"},
                      KindCase{u"users", u"GetUsers"}, KindCase{u"roles", u"GetRoles"},
                      KindCase{u"UserDefinedTypes", u"GetUDTs"}, KindCase{u" PACKAGES", u"GetPackages"}));

class KyMetaDataBadKind : public ::testing::TestWithParam<const char16_t*> {};

TEST_P(KyMetaDataBadKind, IsUnsupported) {
  TFakeMetaData md;
  try {
    md.GetMetaData(nullptr, nullptr, GetParam(), nullptr);
    // FAIL returns from the test body, so the check after the try block runs only when the
    // exception was raised.
    FAIL() << "accepted " << ToUtf8(GetParam());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Unsupported metadata kind");
  }
  EXPECT_TRUE(md.Called.empty());
}

// Near misses: only outer whitespace is forgiven, so "tab les" and "tables;" are refused, and so
// are the prefix "table" and "udts", which resembles a method name but is no kind. Empty and blank
// names raise the same error.
INSTANTIATE_TEST_SUITE_P(Names, KyMetaDataBadKind,
                         ::testing::Values(u"views", u"", u"   ", u"table", u"tab les", u"tables;",
                                           u"sequences", u"udts"));

// These fourteen kinds are known names, yet the base operations behind them raise the same error
// as an unknown name. A provider thus supports just what it overrides.
TEST(KyMetaDataKind, ABaseWithoutOperationsSupportsNone) {
  TBareMetaData md;
  for (const char16_t* kind :
       {u"tables", u"columns", u"procedures", u"procedureparameters", u"indexes", u"indexcolumns",
        u"constraints", u"constraintcolumns", u"databases", u"datatypes", u"users", u"roles",
        u"userdefinedtypes", u"packages"}) {
    try {
      md.GetMetaData(nullptr, nullptr, kind, nullptr);
      FAIL() << ToUtf8(kind);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Unsupported metadata kind") << ToUtf8(kind);
    }
  }
}

TEST(KyMetaDataKind, RecordSetReadsEverythingWithoutFlatBuffers) {
  TFakeMetaData md;
  EXPECT_TRUE(md.GetRecordSet()->GetFetchAll());
  EXPECT_FALSE(md.GetRecordSet()->GetFlatBuffers());
  EXPECT_EQ(md.GetOperator(), u"=");
}

// ---- Rows --------------------------------------------------------------------------------

TEST(KyMetaDataRows, TablesCopiesEachCatalogRowWithItsNumber) {
  TFakeMetaData md;
  md.Catalog()->Rows = {{"orders", 1}, {"it's", 2}, {"lines", 1}};
  // The second round repeats the request on the same provider and must again give 3 rows, not 6.
  for (int round = 0; round < 2; ++round) {
    TData* answer = md.GetMetaData(nullptr, nullptr, u"Tables", nullptr);
    ASSERT_EQ(answer, md.GetMemData());
    EXPECT_EQ(answer->Fields().Count(), 5);
    EXPECT_EQ(answer->GetRecordCount(), 3);
    // A second helper with its own buffer reads the store, so the provider's working record is not
    // disturbed.
    TDataHelper reader(answer);
    reader.AllocBuffer();
    // The reading position belongs to the store and not to the helper, so it has to be rewound
    // before the new reader starts.
    answer->SetToBegin();
    for (Integer n = 1; n <= 3; ++n) {
      ASSERT_TRUE(reader.NextRecord());
      EXPECT_EQ(reader.GetFieldValue(1).AsInteger(), n);
      EXPECT_TRUE(reader.GetFieldValue(2).IsNull());
      EXPECT_EQ(reader.GetFieldValue(4).AsAnsiString(), md.Catalog()->Rows[n - 1].Name);
      EXPECT_EQ(reader.GetFieldValue(5).AsInteger(), md.Catalog()->Rows[n - 1].Kind);
    }
    EXPECT_FALSE(reader.NextRecord());
  }
  // Two openings for two requests: the second answer was read from the catalog again.
  EXPECT_EQ(md.Catalog()->Opens, 2);
}

TEST(KyMetaDataRows, CopyRecordWithNoFieldsStillSetsRecno) {
  TFakeMetaData md;
  md.Catalog()->Rows = {{"a", 1}, {"b", 2}};
  md.CreateObjectListFields();
  md.GetMemData()->Open();
  md.Catalog()->Open();
  TDataHelper& src = md.GetRecordSetHelper();
  TDataHelper& dst = md.GetMemDataHelper();
  src.AllocBuffer();
  dst.AllocBuffer();
  ASSERT_TRUE(src.NextRecord());
  // The catalog now stands on its second row, while nothing has been appended to the target. RECNO
  // 2 below can therefore come only from the source's row number.
  ASSERT_TRUE(src.NextRecord());
  dst.InitRecord();
  md.CopyRecord({}, {});
  EXPECT_EQ(dst.GetFieldValue(1).AsInteger(), 2);
  EXPECT_TRUE(dst.GetFieldValue(4).IsNull());
  // The two lists pair up by position, so lists of different lengths are refused.
  EXPECT_THROW(md.CopyRecord({1}, {}), EArgumentException);
}

// ---- WHERE conditions --------------------------------------------------------------------

struct WhereCase {
  const char16_t* before;
  const char16_t* name;
  const char16_t* value;
  // Decides what an empty value means: true adds an IS NULL test, false leaves the text as it was.
  bool addEmpty;
  const char16_t* after;
};

class KyMetaDataWhere : public ::testing::TestWithParam<WhereCase> {};

TEST_P(KyMetaDataWhere, Appends) {
  const auto& c = GetParam();
  TFakeMetaData md;
  UnicodeString where = c.before;
  md.AddWhere(where, c.name, c.value, c.addEmpty);
  EXPECT_EQ(where, c.after) << ToUtf8(where);
}

// A condition is joined with AND only when the text already holds one. Quotes are removed before
// the empty test, so a quoted empty name with addEmpty false adds nothing. Each apostrophe inside
// the value is then doubled: the four in x' OR '1'='1 become eight, and the whole stays one
// constant. A dot does not split the value.
INSTANTIATE_TEST_SUITE_P(
    Texts, KyMetaDataWhere,
    ::testing::Values(
        WhereCase{u"", u"TABLE_SCHEMA", u"public", false, u"TABLE_SCHEMA = 'public'"},
        WhereCase{u"TABLE_SCHEMA = 'public'", u"TABLE_SCHEMA", u"", false, u"TABLE_SCHEMA = 'public'"},
        WhereCase{u"TABLE_SCHEMA = 'public'", u"TABLE_SCHEMA", u"", true,
                  u"TABLE_SCHEMA = 'public' AND TABLE_SCHEMA IS NULL"},
        WhereCase{u"", u"TABLE_NAME", u"", true, u"TABLE_NAME IS NULL"},
        WhereCase{u"A = 'x'", u"TABLE_NAME", u"orders", false, u"A = 'x' AND TABLE_NAME = 'orders'"},
        // A quoted identifier loses its quotes; its text keeps its case.
        WhereCase{u"", u"TABLE_NAME", u"\"My Orders\"", false, u"TABLE_NAME = 'My Orders'"},
        WhereCase{u"", u"TABLE_NAME", u"\"a\"\"b\"", false, u"TABLE_NAME = 'a\"b'"},
        WhereCase{u"", u"TABLE_NAME", u"\"\"", false, u""},
        // Apostrophes never end the constant.
        WhereCase{u"", u"TABLE_NAME", u"o'brien", false, u"TABLE_NAME = 'o''brien'"},
        WhereCase{u"", u"TABLE_NAME", u"x' OR '1'='1", false, u"TABLE_NAME = 'x'' OR ''1''=''1'"},
        WhereCase{u"", u"TABLE_NAME", u"\"it's\"", false, u"TABLE_NAME = 'it''s'"},
        WhereCase{u"", u"TABLE_NAME", u"'", false, u"TABLE_NAME = ''''"},
        WhereCase{u"", u"TABLE_NAME", u"s.t", false, u"TABLE_NAME = 's.t'"}));

// The operator goes between name and literal as it stands, and the percent sign passes through
// unchanged.
TEST(KyMetaDataWhere, UsesTheProvidersOperator) {
  TFakeMetaData md;
  md.SetOperator(u"LIKE");
  UnicodeString where;
  md.AddWhere(where, u"TABLE_NAME", u"ord%");
  EXPECT_EQ(where, u"TABLE_NAME LIKE 'ord%'");
}

// A dialect in which a server setting can make a backslash an escape: its literals double
// both apostrophes and backslashes in the escape form, which reads the same either way.
class TEscapingSQLInfo : public TSQLInfo {
public:
  using TSQLInfo::TSQLInfo;
  UnicodeString StringLiteral(UnicodeStringView value) override {
    UnicodeString s = u"E'";
    for (char16_t c : value) {
      // Writes the character once here and once below, so x\' becomes x\\''. Working on single
      // UTF-16 units is enough, since neither character can be half of a surrogate pair.
      if (c == u'\'' || c == u'\\') s += c;
      s += c;
    }
    return s + u"'";
  }
};

class TEscapingCommand : public TFakeCommand {
public:
  // The link by which the dialect reaches AddWhere: the provider's record set creates this
  // command, and the command names the class that writes literals.
  TSQLInfoClass GetSQLInfoClass() override { return &CreateSQLInfoOf<TEscapingSQLInfo>; }
};

class TEscapingRecordSet : public TCatalogRecordSet {
public:
  void CreateCommand() override { SetCommand(std::make_unique<TEscapingCommand>()); }
};

class TEscapingMetaData : public TFakeMetaData {
protected:
  std::unique_ptr<TKyRecordSet> CreateRecordSet() override { return std::make_unique<TEscapingRecordSet>(); }
};

TEST(KyMetaDataWhere, LiteralsComeFromTheDialect) {
  // The text is x, a backslash, an apostrophe and the rest. If only the apostrophe were doubled, a
  // server that reads backslash escapes would take the first one as escaped and end the constant
  // at the second.
  const UnicodeString hostile = u"x\\' OR 1=1 --";
  TEscapingMetaData md;
  UnicodeString where;
  md.AddWhere(where, u"TABLE_NAME", hostile);
  EXPECT_EQ(where, u"TABLE_NAME = E'x\\\\'' OR 1=1 --'") << ToUtf8(where);

  // The base dialect keeps the standard form: a backslash is an ordinary character there.
  TFakeMetaData plain;
  where.clear();
  plain.AddWhere(where, u"TABLE_NAME", hostile);
  EXPECT_EQ(where, u"TABLE_NAME = 'x\\'' OR 1=1 --'") << ToUtf8(where);
}

// ---- TDataHelper -------------------------------------------------------------------------

class KyDataHelper : public ::testing::Test {
protected:
  // Automatic fields are switched off first, then the fields are added, and InitFields lays them
  // out before the store opens. ID becomes field 1 and B field 2.
  void SetUp() override {
    Store.SetAutoInitFields(false);
    Add(u"ID", dtInt32);
    Add(u"B", dtBlob);
    Store.InitFields();
    Store.Open();
  }
  void Add(const UnicodeString& name, Word type) {
    std::unique_ptr<TFieldDesc> f = Store.CreateFieldDesc();
    f->FName = name;
    f->SetDataType(type);
    f->FSize = Store.GetBufferSize(type, 0);
    f->FFieldNo = static_cast<Word>(Store.Fields().Count() + 1);
    Store.Fields().Add(std::unique_ptr<TObject>(f.release()));
  }
  // List index 1 is field 2, the blob. Share takes a reference of its own, so each blob held by a
  // test raises the count by one beside the record's.
  TSharedRef<TBlob> BlobOf(TDataHelper& h) {
    return TSharedRef<TBlob>::Share(Store.GetBlob(Store.Fields().GetItems(1), h.GetRecBuf()));
  }
  TMemData Store;
};

TEST_F(KyDataHelper, NextRecordIsFalseAtTheEnd) {
  TDataHelper h(&Store);
  h.AllocBuffer();
  for (Integer n = 1; n <= 2; ++n) {
    h.InitRecord();
    h.SetFieldValue(1, Variant(n * 10));
    h.AppendRecord();
  }
  Store.SetToBegin();
  ASSERT_TRUE(h.NextRecord());
  EXPECT_EQ(h.GetFieldValue(1).AsInteger(), 10);
  ASSERT_TRUE(h.NextRecord());
  EXPECT_EQ(h.GetFieldValue(1).AsInteger(), 20);
  EXPECT_FALSE(h.NextRecord());
  // Asked again past the end, the helper keeps answering false and does not wrap round to the
  // first record.
  EXPECT_FALSE(h.NextRecord());
  EXPECT_THROW(h.GetFieldValue(3), EListError);
  // Field numbers start at 1, so 0 is as invalid as 3 in this store of two fields.
  EXPECT_THROW(h.GetFieldValue(0), EListError);
}

TEST_F(KyDataHelper, ValuesBelongToTheAppendedRecord) {
  TDataHelper h(&Store);
  h.AllocBuffer();
  h.InitRecord();
  TSharedRef<TBlob> blob = BlobOf(h);
  ASSERT_TRUE(blob);
  blob->SetAsAnsiString("kept");
  h.AppendRecord();
  // Appending passed the record's references to the store, so freeing the buffer must not release
  // them again. The count stays 2 until Close drops the stored record.
  h.FreeBuffer();
  EXPECT_EQ(blob->RefCount(), 2);  // the record's and ours
  Store.Close();
  EXPECT_EQ(blob->RefCount(), 1);
}

TEST_F(KyDataHelper, ValuesNeverAppendedAreReleased) {
  TDataHelper h(&Store);
  h.AllocBuffer();
  h.InitRecord();
  TSharedRef<TBlob> first = BlobOf(h);
  h.InitRecord();  // a second start drops the first record's values
  EXPECT_EQ(first->RefCount(), 1);
  TSharedRef<TBlob> second = BlobOf(h);
  // Nothing was appended, so the buffer still owns the second blob and has to release it here.
  h.FreeBuffer();
  EXPECT_EQ(second->RefCount(), 1);
}

TEST_F(KyDataHelper, ABufferOfAnotherLayoutIsRefused) {
  TDataHelper h(&Store);
  EXPECT_THROW(h.InitRecord(), EAssertionFailed);  // no buffer yet
  h.AllocBuffer();
  Store.Close();
  Add(u"C", dtInt32);
  Store.InitFields();
  // The buffer was allocated for two fields and the layout now has three. Initialising it as the
  // new record would write past its end, hence the refusal until AllocBuffer is called again.
  EXPECT_THROW(h.InitRecord(), EAssertionFailed);
}

}  // namespace
