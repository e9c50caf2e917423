// A host of the older framework generation: it loads libharlix41.so with dlopen, calls the
// entry point getSQLDriverPostgreSQL and from there reaches every object only through the
// method tables of the interface references it is handed, slot by slot, against the test
// server: the driver's references and version option, connect, transactions, commands with
// parameters, a cursor walked through all of its slots, a held cursor refusing execute, the
// metadata object's catalog answers read through the cursor table and the trace records of
// the trace callback.
#include "Dbx30Slots.h"
#include "PgTestEnv.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dbx30;

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string A(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}
std::u16string Env(const char* name) { return U(PgEnv(name) ? PgEnv(name) : ""); }

using TGetDriver = Int(Text, Text, Ref*);

class TLibrary {
public:
  TLibrary() {
    FHandle = dlopen(HARLIX_DRIVER_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    FGet = reinterpret_cast<TGetDriver*>(dlsym(FHandle, "getSQLDriverPostgreSQL"));
    if (!FGet) throw std::runtime_error("the library does not export getSQLDriverPostgreSQL");
  }
  ~TLibrary() { dlclose(FHandle); }
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  Ref Driver() const {
    Ref driver = reinterpret_cast<Ref>(0x1);
    EXPECT_EQ(FGet(u"", u"", &driver), 0);
    return driver;
  }

private:
  void* FHandle = nullptr;
  TGetDriver* FGet = nullptr;
};

// The error text of a reference whose table has getErrorMessageLen and getErrorMessage at
// these slots; nothing may be written past what the length told.
std::u16string ErrorOf(Ref r, int lengthSlot, int messageSlot) {
  Word length = 0xFFFF;
  EXPECT_EQ(Slot<Word(Ref, Word*)>(r, lengthSlot)(r, &length), 0);
  std::vector<char16_t> buffer(length + 2u, u'#');
  EXPECT_EQ(Slot<Word(Ref, void*)>(r, messageSlot)(r, buffer.data()), 0);
  EXPECT_EQ(buffer[length], 0);
  EXPECT_EQ(buffer[length + 1u], u'#');
  return std::u16string(buffer.data());
}

Word SetOption(Ref r, int slot, Int id, const void* value) {
  return Slot<Word(Ref, Int, intptr_t)>(r, slot)(r, id, reinterpret_cast<intptr_t>(value));
}

class Dbx30Host : public testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    Driver = Lib.Driver();
    ASSERT_NE(Driver, nullptr);
    ASSERT_EQ(SetOption(Driver, kDrvSetOption, kDrvVersion, "3.0"), 0);
  }
  void TearDown() override {
    if (Driver) {
      EXPECT_EQ(Release(Driver), 0);
    }
  }

  // A connection reference: option 10 names host and port, the server text is the database.
  Ref Connection(bool connect = true, const char16_t* user = u"harlix_scram", const char16_t* password = u"pw_scram") {
    Ref c = reinterpret_cast<Ref>(0x1);
    EXPECT_EQ(Slot<Word(Ref, Ref*)>(Driver, kDrvGetConnectionIntf)(Driver, &c), 0);
    const std::u16string host = Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_NOSSL_PORT");
    EXPECT_EQ(SetOption(c, kConSetOption, 10, host.c_str()), 0);
    if (connect) {
      const std::u16string database = Env("HARLIX_PG_DB");
      const Word result = Connect(c, database.c_str(), user, password);
      EXPECT_EQ(result, 0) << A(ErrorOf(c, kConGetErrorMessageLen, kConGetErrorMessage));
    }
    return c;
  }
  static Word Connect(Ref c, Text server, Text user, Text password) {
    return Slot<Word(Ref, Text, Text, Text)>(c, kConConnect)(c, server, user, password);
  }
  static Ref Command(Ref c) {
    Ref command = reinterpret_cast<Ref>(0x1);
    EXPECT_EQ(Slot<Word(Ref, Ref*)>(c, kConGetCommandIntf)(c, &command), 0);
    return command;
  }
  static Word Prepare(Ref command, Text sql) { return Slot<Word(Ref, Text)>(command, kCmdPrepare)(command, sql); }
  static Word Execute(Ref command, Ref& cursor) {
    return Slot<Word(Ref, Ref*)>(command, kCmdExecute)(command, &cursor);
  }
  static Word ExecuteImmediate(Ref command, Text sql, Ref& cursor) {
    return Slot<Word(Ref, Text, Ref*)>(command, kCmdExecuteImmediate)(command, sql, &cursor);
  }
  static Word Next(Ref cursor) { return Slot<Word(Ref)>(cursor, kCurNext)(cursor); }
  template <class T>
  static T Get(Ref cursor, int slot, Word column, Int expectedBlank = 0) {
    T value{};
    Int blank = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, slot)(cursor, column, &value, &blank), 0);
    EXPECT_EQ(blank, expectedBlank);
    return value;
  }

  TLibrary Lib;
  Ref Driver = nullptr;
};

TEST(Dbx30Driver, TwoGetsGiveOneDriverWithTwoReferencesAndReleasingBothFreesIt) {
  TLibrary lib;
  Ref first = lib.Driver();
  Ref second = lib.Driver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(AddRef(first), 3);
  EXPECT_EQ(Release(first), 2);
  EXPECT_EQ(Release(first), 1);
  EXPECT_EQ(Release(second), 0);
  // A new driver with a count of its own.
  Ref third = lib.Driver();
  EXPECT_EQ(AddRef(third), 2);
  EXPECT_EQ(Release(third), 1);
  EXPECT_EQ(Release(third), 0);
}

TEST(Dbx30Driver, VersionOptions) {
  TLibrary lib;
  Ref driver = lib.Driver();
  EXPECT_EQ(SetOption(driver, kDrvSetOption, kDrvVersion, "4.0"), 28);
  EXPECT_EQ(SetOption(driver, kDrvSetOption, kDrvVersion, "3.0"), 0);
  EXPECT_EQ(SetOption(driver, kDrvSetOption, 77, "3.0"), 5);
  char version[16];
  std::memset(version, '#', sizeof version);
  int16_t length = 0;
  EXPECT_EQ(Slot<Word(Ref, Int, void*, int16_t, int16_t*)>(driver, kDrvGetOption)(driver, kDrvVersion, version,
                                                                                 sizeof version, &length),
            0);
  EXPECT_STREQ(version, "3.0");
  EXPECT_EQ(length, 3);
  EXPECT_EQ(Release(driver), 0);
}

TEST_F(Dbx30Host, ConnectionSlots) {
  Ref c = Connection(false);
  EXPECT_EQ(Slot<Word(Ref)>(c, kConConnectDefault)(c), 5);
  // A refused login keeps its message on the connection.
  const std::u16string database = Env("HARLIX_PG_DB");
  EXPECT_EQ(Connect(c, database.c_str(), u"harlix_scram", u"wrong"), 12);
  EXPECT_NE(ErrorOf(c, kConGetErrorMessageLen, kConGetErrorMessage).find(u"harlix_scram"), std::u16string::npos);
  ASSERT_EQ(Connect(c, database.c_str(), u"harlix_scram", u"pw_scram"), 0);

  char16_t name[64];
  int16_t length = 0;
  EXPECT_EQ(Slot<Word(Ref, Int, void*, int16_t, int16_t*)>(c, kConGetOption)(c, 11, name, sizeof name, &length), 0);
  EXPECT_EQ(std::u16string(name), database);

  // A transaction rolled back leaves nothing behind.
  const unsigned char desc[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Ref command = Command(c);
  Ref cursor = nullptr;
  ASSERT_EQ(ExecuteImmediate(command, u"CREATE TABLE IF NOT EXISTS dbx30_rollback (i int)", cursor), 0);
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConBeginTransaction)(c, desc), 0);
  ASSERT_EQ(ExecuteImmediate(command, u"INSERT INTO dbx30_rollback VALUES (1)", cursor), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConRollback)(c, desc), 0);
  ASSERT_EQ(ExecuteImmediate(command, u"SELECT count(*)::int4 FROM dbx30_rollback", cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 1), 0);
  EXPECT_EQ(Release(cursor), 0);
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConBeginTransaction)(c, desc), 0);
  ASSERT_EQ(ExecuteImmediate(command, u"DELETE FROM dbx30_rollback", cursor), 0);
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConCommit)(c, desc), 0);

  EXPECT_EQ(Release(command), 0);
  EXPECT_EQ(Slot<Word(Ref)>(c, kConDisconnect)(c), 0);
  EXPECT_EQ(Release(c), 0);
}

TEST_F(Dbx30Host, CommandSlotsWithParameters) {
  Ref c = Connection();
  Ref command = Command(c);
  Ref cursor = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(ExecuteImmediate(command, u"CREATE TEMP TABLE dbx30_params (i int4, s varchar(20), d float8)", cursor), 0);
  EXPECT_EQ(cursor, nullptr);

  EXPECT_EQ(SetOption(command, kCmdSetOption, 0, reinterpret_cast<const void*>(10)), 0);  // rows per fetch
  ASSERT_EQ(Prepare(command, u"  INSERT INTO dbx30_params VALUES (?, ?, ?)  "), 0)
      << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  Int count = -1, outLength = 0;
  EXPECT_EQ(Slot<Word(Ref, Int, void*, Int, Int*)>(command, kCmdGetOption)(command, 4, &count, sizeof count, &outLength), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(outLength, 4);

  auto setParameter = Slot<Word(Ref, Word, Word, Int, Word, Word, Int, Int, uint32_t, void*, Int)>(command, kCmdSetParameter);
  int32_t i = 42;
  char s[] = "forty-two";
  double d = 4.25;
  EXPECT_EQ(setParameter(command, 1, 0, 1, 6, 0, 0, 0, sizeof i, &i, 0), 0);
  EXPECT_EQ(setParameter(command, 2, 0, 1, 1, 0, 0, 0, sizeof s, s, 0), 0);
  EXPECT_EQ(setParameter(command, 3, 0, 1, 7, 0, 0, 0, sizeof d, &d, 0), 0);
  ASSERT_EQ(Execute(command, cursor), 0) << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  EXPECT_EQ(cursor, nullptr);
  uint32_t rows = 0;
  EXPECT_EQ(Slot<Word(Ref, uint32_t*)>(command, kCmdGetRowsAffected)(command, &rows), 0);
  EXPECT_EQ(rows, 1u);
  // A null value through the indicator.
  EXPECT_EQ(setParameter(command, 2, 0, 1, 1, 0, 0, 0, 0, nullptr, 1), 0);
  ASSERT_EQ(Execute(command, cursor), 0) << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  EXPECT_EQ(Slot<Word(Ref, uint32_t*)>(command, kCmdGetRowsAffected)(command, &rows), 0);
  EXPECT_EQ(rows, 1u);

  Int blank = 0;
  EXPECT_EQ(Slot<Word(Ref, Word, Word, void*, Int, Int*)>(command, kCmdGetParameter)(command, 4, 0, &i, 4, &blank), 8);

  ASSERT_EQ(ExecuteImmediate(command, u"SELECT s, i, d FROM dbx30_params ORDER BY s NULLS LAST", cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  Word type = 0, subType = 0;
  ASSERT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 1, &type, &subType), 0);
  const int getter = type == 26 ? kCurGetWideString : kCurGetString;
  char16_t text[32] = {};
  Int textBlank = 7;
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, getter)(cursor, 1, text, &textBlank), 0);
  EXPECT_EQ(textBlank, 0);
  if (type == 26)
    EXPECT_EQ(std::u16string(text), u"forty-two");
  else
    EXPECT_STREQ(reinterpret_cast<const char*>(text), "forty-two");
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 2), 42);
  EXPECT_EQ(Get<double>(cursor, kCurGetDouble, 3), 4.25);
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, getter)(cursor, 1, text, &textBlank), 0);
  EXPECT_NE(textBlank, 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 2), 42);
  EXPECT_EQ(Next(cursor), 10);
  EXPECT_EQ(Release(cursor), 0);

  Ref next = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(Slot<Word(Ref, Ref*)>(command, kCmdGetNextCursor)(command, &next), 100);
  EXPECT_EQ(next, nullptr);

  // A failure keeps its message on the command.
  EXPECT_EQ(Prepare(command, u"SELEC 1"), 0);
  EXPECT_EQ(Execute(command, cursor), 65535);
  EXPECT_NE(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage).find(u"syntax error"), std::u16string::npos);
  EXPECT_EQ(Slot<Word(Ref)>(command, kCmdClose)(command), 0);

  EXPECT_EQ(Release(command), 0);
  EXPECT_EQ(Release(c), 0);
}

TEST_F(Dbx30Host, CursorSlots) {
  Ref c = Connection();
  Ref command = Command(c);
  Ref cursor = nullptr;
  ASSERT_EQ(ExecuteImmediate(command,
                             u"SELECT 7::int2 AS s, 70000::int4 AS l, 9000000000::int8 AS b, 2.5::float8 AS d, "
                             u"DATE '2024-01-02' AS dt, TIME '12:00:00' AS tm, "
                             u"TIMESTAMP '2024-01-02 12:30:00' AS ts, NULL::int4 AS z",
                             cursor),
            0)
      << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  ASSERT_NE(cursor, nullptr);

  Ref unknown = nullptr;
  EXPECT_EQ(QueryInterface(cursor, kIUnknown, &unknown), 0);
  EXPECT_EQ(unknown, cursor);
  EXPECT_EQ(Release(unknown), 1);

  EXPECT_EQ(SetOption(cursor, kCurSetOption, 0, nullptr), 0);
  Word count = 0;
  EXPECT_EQ(Slot<Word(Ref, Word*)>(cursor, kCurGetColumnCount)(cursor, &count), 0);
  ASSERT_EQ(count, 8);

  struct TColumn {
    const char16_t* Name;
    Word Type;
  };
  // The older generation's types: 64-bit integers as BCD without the Largeint option.
  const TColumn columns[] = {{u"s", 5}, {u"l", 6}, {u"b", 8}, {u"d", 7}, {u"dt", 2}, {u"tm", 10}, {u"ts", 24}, {u"z", 6}};
  for (Word col = 1; col <= count; ++col) {
    SCOPED_TRACE(col);
    Word nameLength = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, Word*)>(cursor, kCurGetColumnNameLength)(cursor, col, &nameLength), 0);
    std::vector<char16_t> name(nameLength + 1u, u'#');
    EXPECT_EQ(Slot<Word(Ref, Word, void*)>(cursor, kCurGetColumnName)(cursor, col, name.data()), 0);
    EXPECT_EQ(std::u16string(name.data()), columns[col - 1].Name);
    Word type = 0, subType = 0xFFFF;
    EXPECT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, col, &type, &subType), 0);
    EXPECT_EQ(type, columns[col - 1].Type);
    uint32_t length = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, uint32_t*)>(cursor, kCurGetColumnLength)(cursor, col, &length), 0);
    EXPECT_GT(length, 0u);
    int16_t precision = -9, scale = -9;
    EXPECT_EQ(Slot<Word(Ref, Word, int16_t*)>(cursor, kCurGetColumnPrecision)(cursor, col, &precision), 0);
    EXPECT_EQ(Slot<Word(Ref, Word, int16_t*)>(cursor, kCurGetColumnScale)(cursor, col, &scale), 0);
    EXPECT_NE(precision, -9);
    EXPECT_NE(scale, -9);
    Int flag = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsNullable)(cursor, col, &flag), 0);
    EXPECT_NE(flag, 7);
    flag = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsAutoIncrement)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsReadOnly)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsSearchable)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsBlobSizeExact)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, -1);
  }

  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int16_t>(cursor, kCurGetShort, 1), 7);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 2), 70000);
  const auto bcd = Get<std::array<unsigned char, 34>>(cursor, kCurGetBcd, 3);
  EXPECT_EQ(bcd[0], 10) << "precision of 9000000000";
  EXPECT_EQ(Get<double>(cursor, kCurGetDouble, 4), 2.5);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetDate, 5), 738887);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetTime, 6), 43200000);
  const auto ts = Get<std::array<uint16_t, 8>>(cursor, kCurGetTimeStamp, 7);
  EXPECT_EQ(ts[0], 2024);
  EXPECT_EQ(ts[3], 12);
  EXPECT_EQ(ts[4], 30);
  Get<int32_t>(cursor, kCurGetLong, 8, -1);

  // The remaining getters on one row of texts, bytes and a blob.
  EXPECT_EQ(Next(cursor), 10);
  EXPECT_EQ(Release(cursor), 0);
  ASSERT_EQ(ExecuteImmediate(command,
                             u"SELECT 'abc'::varchar(10) AS v, 9000000000::int8 AS b, "
                             u"'\\x0102'::bytea AS by",
                             cursor),
            0)
      << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  Word type = 0, subType = 0;
  ASSERT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 1, &type, &subType), 0);
  if (type == 26) {
    const auto w = Get<std::array<char16_t, 12>>(cursor, kCurGetWideString, 1);
    EXPECT_EQ(std::u16string(w.data()), u"abc");
  } else {
    const auto s = Get<std::array<char, 12>>(cursor, kCurGetString, 1);
    EXPECT_STREQ(s.data(), "abc");
  }
  // A 64-bit integer read as one: the getter of its own width writes what it is given.
  std::array<unsigned char, 40> wide{};
  Int blank = 7;
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, kCurGetInt64)(cursor, 2, wide.data(), &blank), 0);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 3, &type, &subType), 0);
  if (type == 3) {
    uint32_t size = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, uint32_t*, Int*)>(cursor, kCurGetBlobSize)(cursor, 3, &size, &blank), 0);
    EXPECT_EQ(size, 2u);
    unsigned char bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*, uint32_t)>(cursor, kCurGetBlob)(cursor, 3, bytes, &blank, size), 0);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 9);
  } else {
    std::array<unsigned char, 64> bytes{};
    EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, kCurGetBytes)(cursor, 3, bytes.data(), &blank), 0);
  }

  // A failing getter keeps its message on the cursor.
  int16_t out = 0;
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, kCurGetShort)(cursor, 99, &out, &blank), 65535);
  EXPECT_FALSE(ErrorOf(cursor, kCurGetErrorMessageLen, kCurGetErrorMessage).empty());
  Int objectType[8] = {3};
  Int outLength = 0;
  EXPECT_EQ(Slot<Word(Ref, Int, void*, Int, Int*)>(cursor, kCurGetOption)(cursor, 1, objectType, sizeof objectType,
                                                                        &outLength),
            0);
  EXPECT_EQ(Release(cursor), 0);
  EXPECT_EQ(Release(command), 0);
  EXPECT_EQ(Release(c), 0);
}

TEST_F(Dbx30Host, AHeldCursorMakesPrepareAndExecuteAnswerFailureUntilReleased) {
  Ref c = Connection();
  Ref command = Command(c);
  ASSERT_EQ(Prepare(command, u"SELECT 1::int4"), 0);
  Ref cursor = nullptr;
  ASSERT_EQ(Execute(command, cursor), 0);
  ASSERT_NE(cursor, nullptr);

  Ref again = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(Execute(command, again), 65535);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(ExecuteImmediate(command, u"SELECT 2", again), 65535);
  EXPECT_EQ(Prepare(command, u"SELECT 2"), 65535);
  // The refusal keeps no message of its own.
  EXPECT_EQ(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage), u"");
  // The held cursor still reads its rows.
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 1), 1);

  EXPECT_EQ(Release(cursor), 0);
  ASSERT_EQ(Execute(command, cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 1), 1);

  // The framework may let go of command and connection first: the cursor keeps them.
  EXPECT_EQ(Release(command), 1);
  EXPECT_EQ(Release(c), 1);
  EXPECT_EQ(Next(cursor), 10);
  EXPECT_EQ(Release(cursor), 0);
}

// ---- Metadata ------------------------------------------------------------------------------------

// A schema of this process (other processes run the same tests at the same time) with
// my_table and myxtable, a view, unique, non-unique and descending indexes, a composite index
// whose key order is not the table's column order (note DESC, qty over columns qty, note), and
// a function with two IN and one OUT parameter.
class Dbx30MetaData : public Dbx30Host {
protected:
  static std::u16string Schema() { return U("hx30md_" + std::to_string(::getpid())); }

  void SetUp() override {
    Dbx30Host::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    C = Connection(true, u"harlix_trust", u"");
    const std::u16string s = Schema();
    for (const std::u16string& sql :
         {u"DROP SCHEMA IF EXISTS " + s + u" CASCADE", u"CREATE SCHEMA " + s,
          u"CREATE TABLE " + s + u".my_table (id int PRIMARY KEY, code varchar(20) NOT NULL, qty int DEFAULT 0, note text)",
          u"CREATE UNIQUE INDEX my_table_code_ux ON " + s + u".my_table (code)",
          u"CREATE INDEX my_table_note_ix ON " + s + u".my_table (note DESC, qty)",
          u"CREATE TABLE " + s + u".myxtable (id int)",
          u"CREATE VIEW " + s + u".my_view AS SELECT id FROM " + s + u".my_table",
          u"CREATE FUNCTION " + s + u".io2(a int, b text, OUT s int) AS 'SELECT a + length(b)' LANGUAGE sql"})
      Run(sql);
    Md = reinterpret_cast<Ref>(0x1);
    ASSERT_EQ(Slot<Word(Ref, Ref*)>(C, kConGetMetaDataIntf)(C, &Md), 0);
    ASSERT_NE(Md, nullptr);
    ASSERT_EQ(SetOption(Md, kMdSetOption, 1, s.c_str()), 0);
  }
  void TearDown() override {
    if (Md) {
      EXPECT_EQ(Release(Md), 0);
    }
    if (C) {
      Run(u"DROP SCHEMA IF EXISTS " + Schema() + u" CASCADE");
      EXPECT_EQ(Release(C), 0);
    }
    Dbx30Host::TearDown();
  }

  void Run(const std::u16string& sql) {
    Ref command = Command(C);
    Ref cursor = nullptr;
    EXPECT_EQ(ExecuteImmediate(command, sql.c_str(), cursor), 0)
        << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(Release(command), 0);
  }

  // The value of a column of the current row through the getter its described type names;
  // "<null>" for a blank value.
  static std::string Cell(Ref cursor, Word column) {
    Word type = 0, subType = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, column, &type, &subType), 0);
    std::array<unsigned char, 4096> buffer{};
    Int blank = 7;
    auto get = [&](int slot) {
      EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, slot)(cursor, column, buffer.data(), &blank), 0);
    };
    std::string text;
    switch (type) {
      case 1:  // fldZSTRING
        get(kCurGetString);
        text = reinterpret_cast<const char*>(buffer.data());
        break;
      case 26:  // fldWIDESTRING
        get(kCurGetWideString);
        text = A(reinterpret_cast<const char16_t*>(buffer.data()));
        break;
      case 5: {  // fldINT16
        get(kCurGetShort);
        int16_t v;
        std::memcpy(&v, buffer.data(), sizeof v);
        text = std::to_string(v);
        break;
      }
      case 6: {  // fldINT32
        get(kCurGetLong);
        int32_t v;
        std::memcpy(&v, buffer.data(), sizeof v);
        text = std::to_string(v);
        break;
      }
      default: return "type " + std::to_string(type);
    }
    EXPECT_TRUE(blank == 0 || blank == -1) << blank;
    return blank == 0 ? text : "<null>";
  }

  // The rows of a cursor reference, the columns given joined with '|'; the reference is
  // released.
  static std::vector<std::string> Rows(Ref cursor, const std::vector<Word>& columns) {
    std::vector<std::string> rows;
    if (!cursor) return rows;
    for (Word result = Next(cursor); result == 0; result = Next(cursor)) {
      std::string row;
      for (Word column : columns) row += (row.empty() ? "" : "|") + Cell(cursor, column);
      rows.push_back(row);
    }
    Release(cursor);
    return rows;
  }

  static std::vector<std::string> ColumnNames(Ref cursor) {
    Word count = 0;
    EXPECT_EQ(Slot<Word(Ref, Word*)>(cursor, kCurGetColumnCount)(cursor, &count), 0);
    std::vector<std::string> names;
    for (Word column = 1; column <= count; ++column) {
      std::array<char16_t, 258> name{};
      EXPECT_EQ(Slot<Word(Ref, Word, void*)>(cursor, kCurGetColumnName)(cursor, column, name.data()), 0);
      names.push_back(A(name.data()));
    }
    return names;
  }

  std::u16string MdError() { return ErrorOf(Md, kMdGetErrorMessageLen, kMdGetErrorMessage); }

  Ref C = nullptr;
  Ref Md = nullptr;
};

using TAsk = std::function<Word(Ref md, Ref* cursor)>;

TEST_F(Dbx30MetaData, EachCatalogSlotAnswersItsRowsThroughTheCursorTable) {
  using TTables = Word(Ref, Text, uint32_t, Ref*);
  using TColumns = Word(Ref, Text, Text, uint32_t, Ref*);
  using TParams = Word(Ref, Text, Text, Ref*);
  using TList = Word(Ref, Int, Ref*);
  const std::string s = A(Schema());
  struct TCase {
    const char* Name;
    TAsk Ask;
    std::vector<Word> Columns;
    std::vector<std::string> Rows;
  };
  const std::vector<TCase> cases = {
      {"tables (no flags count as tables)", [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetTables)(md, nullptr, 0, c); },
       {3, 4, 5}, {s + "|my_table|1", s + "|myxtable|1"}},
      {"a name is a LIKE pattern: _ matches x too",
       [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetTables)(md, u"my_table", 1, c); }, {4}, {"my_table", "myxtable"}},
      {"views", [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetTables)(md, nullptr, 2, c); }, {4, 5},
       {"my_view|2"}},
      {"columns: position, default, nullable (myxtable matches the pattern too)",
       [](Ref md, Ref* c) { return Slot<TColumns>(md, kMdGetColumns)(md, u"my_table", nullptr, 0, c); },
       {4, 5, 6, 7, 14},
       {"my_table|id|1|0|0", "my_table|code|2|0|0", "my_table|qty|3|8|1", "my_table|note|4|0|1", "myxtable|id|1|0|1"}},
      {"one column by name", [](Ref md, Ref* c) { return Slot<TColumns>(md, kMdGetColumns)(md, u"my_table", u"code", 0, c); },
       {5, 6}, {"code|2"}},
      {"every index: primary key first, key order, descending D",
       [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetIndices)(md, u"my_table", 0, c); }, {5, 6, 9, 10},
       {"my_table_pkey|id|2|A", "my_table_code_ux|code|2|A", "my_table_note_ix|note|1|D", "my_table_note_ix|qty|1|A"}},
      {"non-unique indexes", [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetIndices)(md, u"my_table", 1, c); },
       {5, 6}, {"my_table_note_ix|note", "my_table_note_ix|qty"}},
      {"the primary key only", [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetIndices)(md, u"my_table", 4, c); },
       {5, 6}, {"my_table_pkey|id"}},
      {"procedures", [](Ref md, Ref* c) { return Slot<TTables>(md, kMdGetProcedures)(md, u"io2", 0, c); }, {3, 4, 5},
       {s + "|io2|2"}},
      {"procedure parameters: two IN, one OUT",
       [](Ref md, Ref* c) { return Slot<TParams>(md, kMdGetProcedureParams)(md, u"io2", nullptr, c); }, {5, 6, 7, 8},
       {"a|1|1|6", "b|2|1|3", "s|3|2|6"}},
      {"object list of tables", [](Ref md, Ref* c) { return Slot<TList>(md, kMdGetObjectList)(md, 2, c); }, {3, 4},
       {s + "|my_table", s + "|myxtable"}},
      {"object list of views", [](Ref md, Ref* c) { return Slot<TList>(md, kMdGetObjectList)(md, 3, c); }, {4},
       {"my_view"}},
      {"object list of roles: none", [](Ref md, Ref* c) { return Slot<TList>(md, kMdGetObjectList)(md, 7, c); }, {4}, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Ref cursor = reinterpret_cast<Ref>(0x1);
    ASSERT_EQ(t.Ask(Md, &cursor), 0) << A(MdError());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(cursor, t.Columns), t.Rows);
  }
}

TEST_F(Dbx30MetaData, LayoutsDataTypesAndUsers) {
  Ref cursor = nullptr;
  ASSERT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(Md, kMdGetTables)(Md, u"my_view", 2, &cursor), 0) << A(MdError());
  EXPECT_EQ(ColumnNames(cursor),
            (std::vector<std::string>{"RECNO", "CATALOG_NAME", "SCHEMA_NAME", "TABLE_NAME", "TABLE_TYPE"}));
  Word type = 0, subType = 0;
  EXPECT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 1, &type, &subType), 0);
  EXPECT_EQ(type, 6);  // RECNO: a 32-bit integer
  EXPECT_EQ(Rows(cursor, {1, 2}), (std::vector<std::string>{"1|" + A(Env("HARLIX_PG_DB"))}));

  ASSERT_EQ(Slot<Word(Ref, Text, Text, Ref*)>(Md, kMdGetProcedureParams)(Md, u"io2", nullptr, &cursor), 0);
  EXPECT_EQ(ColumnNames(cursor),
            (std::vector<std::string>{"REC_NO", "PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME",
                                      "PARAM_NAME", "PARAM_POSITION", "PARAM_TYPE", "PARAM_DATATYPE",
                                      "PARAM_TYPENAME", "PARAM_SUBTYPE", "PARAM_LENGTH", "PARAM_PRECISION",
                                      "PARAM_SCALE", "PARAM_NULLABLE"}));
  Release(cursor);

  auto objects = [&](Int kind) {
    Ref c = nullptr;
    EXPECT_EQ(Slot<Word(Ref, Int, Ref*)>(Md, kMdGetObjectList)(Md, kind, &c), 0) << A(MdError());
    return Rows(c, {4});
  };
  const std::vector<std::string> types = objects(1);
  EXPECT_NE(std::find(types.begin(), types.end(), "int4"), types.end());
  const std::vector<std::string> users = objects(6);
  EXPECT_NE(std::find(users.begin(), users.end(), "harlix_scram"), users.end());
  const std::vector<std::string> databases = objects(0);
  EXPECT_NE(std::find(databases.begin(), databases.end(), A(Env("HARLIX_PG_DB"))), databases.end());
}

TEST_F(Dbx30MetaData, OptionsGoToTheMetadataObject) {
  using TGetOption = Word(Ref, Int, void*, Int, Int*);
  std::array<char16_t, 64> name{};
  Int length = 0;
  ASSERT_EQ(Slot<TGetOption>(Md, kMdGetOption)(Md, 1, name.data(), sizeof name, &length), 0);
  EXPECT_EQ(std::u16string(name.data()), Schema());
  EXPECT_EQ(length, static_cast<Int>(Schema().size() * 2));
  // Too small for the name and its terminator.
  EXPECT_EQ(Slot<TGetOption>(Md, kMdGetOption)(Md, 1, name.data(), static_cast<Int>(Schema().size() * 2), &length), 14);
  unsigned char flag = 7;
  ASSERT_EQ(Slot<TGetOption>(Md, kMdGetOption)(Md, 5, &flag, 1, &length), 0);  // transactions
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(length, 1);
  ASSERT_EQ(Slot<TGetOption>(Md, kMdGetOption)(Md, 14, &flag, 1, &length), 0);  // cursors of procedures
  EXPECT_EQ(flag, 0);

  // Another schema: the tables of this one are gone from the answer.
  ASSERT_EQ(SetOption(Md, kMdSetOption, 1, u"pg_catalog"), 0);
  Ref cursor = nullptr;
  ASSERT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(Md, kMdGetTables)(Md, u"my_table", 0, &cursor), 0);
  EXPECT_TRUE(Rows(cursor, {4}).empty());
}

TEST_F(Dbx30MetaData, AFailedLookupAnswersItsCodeAndMessage) {
  Ref cursor = reinterpret_cast<Ref>(0x1);
  EXPECT_EQ(Slot<Word(Ref, Text, Text, Ref*)>(Md, kMdGetProcedureParams)(Md, u"no_such_routine", nullptr, &cursor),
            65535);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_NE(A(MdError()).find("no_such_routine"), std::string::npos) << A(MdError());
  // The object answers again afterwards.
  ASSERT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(Md, kMdGetTables)(Md, u"my_view", 2, &cursor), 0);
  EXPECT_EQ(Rows(cursor, {4}), (std::vector<std::string>{"my_view"}));
}

TEST_F(Dbx30MetaData, TheCursorReferenceCountsAndHoldsItsMetadataObject) {
  using TTables = Word(Ref, Text, uint32_t, Ref*);
  Ref first = nullptr;
  ASSERT_EQ(Slot<TTables>(Md, kMdGetTables)(Md, u"my_view", 2, &first), 0);
  EXPECT_EQ(QueryInterface(first, kIUnknown, &first), 0);  // one more reference
  EXPECT_EQ(Release(first), 1);
  // A second answer while the first is held: the one cursor reads the new answer, and
  // releasing the older reference does not close it under the newer one.
  Ref second = nullptr;
  ASSERT_EQ(Slot<TTables>(Md, kMdGetTables)(Md, u"myxtable", 1, &second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Release(first), 1);
  ASSERT_EQ(Next(second), 0);
  EXPECT_EQ(Cell(second, 4), "myxtable");

  // The framework may let go of metadata object and connection first: the cursor keeps them.
  EXPECT_EQ(Release(Md), 1);
  Md = nullptr;
  EXPECT_EQ(Next(second), 10);
  EXPECT_EQ(Release(second), 0);
}

// ---- Trace records -------------------------------------------------------------------------------

struct TTraced {
  Int Kind;
  Int Category;
  Int ClientData;
  uint16_t TotalMsgLen;
  std::u16string Text;
  bool Terminated;
};
std::vector<TTraced> gTraced;

Int TraceCallback(Int kind, void* info) {
  const auto* record = static_cast<const TraceDesc*>(info);
  bool terminated = false;
  for (char16_t ch : record->Text) terminated = terminated || ch == 0;
  gTraced.push_back({kind, record->Category, record->ClientData, record->TotalMsgLen,
                     terminated ? std::u16string(record->Text) : std::u16string(), terminated});
  return 0;
}

TEST_F(Dbx30Host, TraceRecordsOfThreeHundredAndTwoThousandCharacters) {
  gTraced.clear();
  Ref c = Connection(false);
  EXPECT_EQ(SetOption(c, kConSetOption, 9, reinterpret_cast<const void*>(&TraceCallback)), 0);
  EXPECT_EQ(SetOption(c, kConSetOption, 12, reinterpret_cast<const void*>(0x3030)), 0);
  const std::u16string database = Env("HARLIX_PG_DB");
  ASSERT_EQ(Connect(c, database.c_str(), u"harlix_scram", u"pw_scram"), 0);
  Ref command = Command(c);
  Ref cursor = nullptr;
  // "Notice: " and the message: 300 and 2000 characters.
  for (int length : {300 - 8, 2000 - 8}) {
    const std::u16string sql = u"DO $$BEGIN RAISE NOTICE '%', repeat('n', " + U(std::to_string(length)) + u"); END$$";
    ASSERT_EQ(ExecuteImmediate(command, sql.c_str(), cursor), 0)
        << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  }
  std::vector<TTraced> notices;
  bool connectSeen = false;
  for (const TTraced& t : gTraced) {
    EXPECT_EQ(t.Kind, kCbTrace);
    EXPECT_EQ(t.ClientData, 0x3030);
    EXPECT_EQ(t.TotalMsgLen, 1024);
    EXPECT_TRUE(t.Terminated);
    if (t.Text.rfind(u"Notice: ", 0) == 0) notices.push_back(t);
    if (t.Text.rfind(u"Connect", 0) == 0) connectSeen = true;
    EXPECT_EQ(t.Text.find(u"pw_scram"), std::u16string::npos);
  }
  EXPECT_TRUE(connectSeen);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Text, u"Notice: " + std::u16string(300 - 8, u'n'));
  EXPECT_EQ(notices[1].Text, (u"Notice: " + std::u16string(2000 - 8, u'n')).substr(0, 512));
  EXPECT_EQ(Release(command), 0);
  EXPECT_EQ(Release(c), 0);
}


// Option 7 (stored procedure): the text is a routine's name; output values come back through
// getParameter in their own form.
TEST_F(Dbx30Host, StoredProcedureModeCallsRoutinesByNameAndReadsOutputsBack) {
  Ref c = Connection(true, u"harlix_trust", u"");  // may create a schema
  Ref plain = Command(c);
  const std::u16string s = u"hx30proc_" + U(std::to_string(::getpid()));
  Ref cursor = nullptr;
  for (const std::u16string& sql :
       {u"DROP SCHEMA IF EXISTS " + s + u" CASCADE", u"CREATE SCHEMA " + s,
        u"CREATE FUNCTION " + s + u".sp_f(a int, OUT doubled int, OUT label text) LANGUAGE plpgsql AS "
        u"$$BEGIN doubled := a * 2; label := 'n=' || a; END$$",
        u"CREATE PROCEDURE " + s + u".sp_p(INOUT x int) LANGUAGE plpgsql AS $$BEGIN x := x + 1; END$$"})
    ASSERT_EQ(ExecuteImmediate(plain, sql.c_str(), cursor), 0)
        << A(sql) << A(ErrorOf(plain, kCmdGetErrorMessageLen, kCmdGetErrorMessage));

  Ref command = Command(c);
  Int flag = -1, outLength = 0;
  auto getOption = Slot<Word(Ref, Int, void*, Int, Int*)>(command, kCmdGetOption);
  EXPECT_EQ(getOption(command, 7, &flag, sizeof flag, &outLength), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(SetOption(command, kCmdSetOption, 7, reinterpret_cast<const void*>(1)), 0);
  EXPECT_EQ(getOption(command, 7, &flag, sizeof flag, &outLength), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(outLength, 4);

  auto setParameter = Slot<Word(Ref, Word, Word, Int, Word, Word, Int, Int, uint32_t, void*, Int)>(command, kCmdSetParameter);
  auto getParameter = Slot<Word(Ref, Word, Word, void*, Int, Int*)>(command, kCmdGetParameter);
  const auto error = [&] { return A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage)); };
  ASSERT_EQ(Prepare(command, (s + u".sp_f").c_str()), 0) << error();
  int32_t a = 21, doubled = 0;
  char label[8] = {};
  ASSERT_EQ(setParameter(command, 1, 0, 1, 6, 0, 0, 0, sizeof a, &a, 0), 0);
  ASSERT_EQ(setParameter(command, 2, 0, 2, 6, 0, 0, 0, sizeof doubled, &doubled, 0), 0);
  ASSERT_EQ(setParameter(command, 3, 0, 2, 1, 0, 0, 0, sizeof label, label, 0), 0);
  cursor = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(Execute(command, cursor), 0) << error();
  EXPECT_EQ(cursor, nullptr);
  Int blank = 7;
  ASSERT_EQ(getParameter(command, 2, 0, &doubled, sizeof doubled, &blank), 0) << error();
  EXPECT_EQ(blank, 0);
  EXPECT_EQ(doubled, 42);
  std::array<char, 12> text{};
  text.fill('#');
  ASSERT_EQ(getParameter(command, 3, 0, text.data(), 8, &blank), 0) << error();
  EXPECT_STREQ(text.data(), "n=21");
  // Too small a buffer: 14, and nothing written into it.
  int16_t small = 0x5A5A;
  EXPECT_EQ(getParameter(command, 2, 0, &small, sizeof small, &blank), 14);
  EXPECT_EQ(small, 0x5A5A);
  EXPECT_EQ(getParameter(command, 3, 0, text.data(), 4, &blank), 14);
  EXPECT_EQ(getParameter(command, 4, 0, &doubled, 4, &blank), 8);

  // A procedure's in/out parameter.
  ASSERT_EQ(Prepare(command, (s + u".sp_p").c_str()), 0) << error();
  int32_t x = 7;
  ASSERT_EQ(setParameter(command, 1, 0, 3, 6, 0, 0, 0, sizeof x, &x, 0), 0);
  ASSERT_EQ(Execute(command, cursor), 0) << error();
  x = 0;
  ASSERT_EQ(getParameter(command, 1, 0, &x, sizeof x, &blank), 0) << error();
  EXPECT_EQ(x, 8);

  // A routine that does not exist is an error, with its name in the message.
  ASSERT_EQ(Prepare(command, (s + u".no_such").c_str()), 0) << error();
  EXPECT_EQ(Execute(command, cursor), 65535);
  EXPECT_NE(error().find("no_such"), std::string::npos) << error();

  EXPECT_EQ(Release(command), 0);
  ASSERT_EQ(ExecuteImmediate(plain, (u"DROP SCHEMA " + s + u" CASCADE").c_str(), cursor), 0);
  EXPECT_EQ(Release(plain), 0);
  EXPECT_EQ(Release(c), 0);
}

}  // namespace
