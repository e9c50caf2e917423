// A host of the older framework generation: it loads libharlix41.so with dlopen, calls the
// entry point getSQLDriverPostgreSQL and from there reaches every object only through the
// method tables of the interface references it is handed, slot by slot, against the test
// server: the driver's references and version option, connect, transactions, commands with
// parameters, a cursor walked through all of its slots, a held cursor refusing execute, the
// metadata object's answers and the trace records of the trace callback.
#include "Dbx30Slots.h"
#include "PgTestEnv.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dbx30;

// Each byte becomes one UTF-16 unit with no decoding, so this suits ASCII text such as host names,
// ports and numbers.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Used for failure messages: a unit outside ASCII prints as '?', so the result keeps one character
// for each unit.
std::string A(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}
// An unset variable gives an empty string, because a string must not be built from a null pointer.
std::u16string Env(const char* name) { return U(PgEnv(name) ? PgEnv(name) : ""); }

using TGetDriver = Int(Text, Text, Ref*);

class TLibrary {
public:
  // RTLD_NOW resolves the library's symbols at load, so a missing one fails here and not in the
  // middle of a test. RTLD_LOCAL keeps its symbols out of the global scope, which leaves dlsym as
  // the way in. Errors are thrown because the fatal test assertions cannot be used in a
  // constructor.
  TLibrary() {
    FHandle = dlopen(HARLIX_DRIVER_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    FGet = reinterpret_cast<TGetDriver*>(dlsym(FHandle, "getSQLDriverPostgreSQL"));
    if (!FGet) throw std::runtime_error("the library does not export getSQLDriverPostgreSQL");
  }
  // The method tables and their code live in the library, so references must be released before
  // this runs. In the fixture TearDown does that, as it comes before the members are destroyed.
  ~TLibrary() { dlclose(FHandle); }
  // A copy would close the same handle a second time.
  TLibrary(const TLibrary&) = delete;
  TLibrary& operator=(const TLibrary&) = delete;

  // Hands out one counted reference for each call, which the caller must release. The out value
  // starts as 0x1, which is no object, so a null result can only have been written by the library.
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
  // The length must be asked for first, as it sizes the buffer. It counts UTF-16 units without the
  // terminator: for a text of 3 units the buffer has 5, the zero must stand at index 3 and the '#'
  // at index 4 must survive. An empty message gives length 0 and a buffer of 2.
  Word length = 0xFFFF;
  EXPECT_EQ(Slot<Word(Ref, Word*)>(r, lengthSlot)(r, &length), 0);
  std::vector<char16_t> buffer(length + 2u, u'#');
  EXPECT_EQ(Slot<Word(Ref, void*)>(r, messageSlot)(r, buffer.data()), 0);
  EXPECT_EQ(buffer[length], 0);
  EXPECT_EQ(buffer[length + 1u], u'#');
  return std::u16string(buffer.data());
}

// The value travels as a pointer-sized integer, so the same helper passes texts, a callback
// address and plain numbers cast to a pointer. What the library reads behind it depends on the
// option.
Word SetOption(Ref r, int slot, Int id, const void* value) {
  return Slot<Word(Ref, Int, intptr_t)>(r, slot)(r, id, reinterpret_cast<intptr_t>(value));
}

class Dbx30Host : public testing::Test {
protected:
  void SetUp() override {
    HARLIX_REQUIRE_PG_SERVER();
    Driver = Lib.Driver();
    ASSERT_NE(Driver, nullptr);
    // The version is a narrow string, while the option texts of a connection are UTF-16. It is set
    // before any connection is asked for.
    ASSERT_EQ(SetOption(Driver, kDrvSetOption, kDrvVersion, "3.0"), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and then there may be no driver to release.
    if (Driver) {
      // Zero means that this was the last reference to the driver; one left over from the test
      // body would show up here.
      EXPECT_EQ(Release(Driver), 0);
    }
  }

  // A connection reference: option 10 names host and port, the server text is the database.
  Ref Connection(bool connect = true, const char16_t* user = u"harlix_scram", const char16_t* password = u"pw_scram") {
    Ref c = reinterpret_cast<Ref>(0x1);
    EXPECT_EQ(Slot<Word(Ref, Ref*)>(Driver, kDrvGetConnectionIntf)(Driver, &c), 0);
    const std::u16string host = Env("HARLIX_PG_HOST") + u":" + Env("HARLIX_PG_NOSSL_PORT");
    // Host and port must be set before connecting, since Connect itself carries only database,
    // user and password.
    EXPECT_EQ(SetOption(c, kConSetOption, 10, host.c_str()), 0);
    if (connect) {
      const std::u16string database = Env("HARLIX_PG_DB");
      const Word result = Connect(c, database.c_str(), user, password);
      // The fatal assertions need a void function, so a failed login is only recorded here and the
      // caller still receives the reference.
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
  // The cursor comes back null when the statement gives no result set, as with INSERT, and
  // otherwise as a reference the caller must release.
  static Word Execute(Ref command, Ref& cursor) {
    return Slot<Word(Ref, Ref*)>(command, kCmdExecute)(command, &cursor);
  }
  static Word ExecuteImmediate(Ref command, Text sql, Ref& cursor) {
    return Slot<Word(Ref, Text, Ref*)>(command, kCmdExecuteImmediate)(command, sql, &cursor);
  }
  static Word Next(Ref cursor) { return Slot<Word(Ref)>(cursor, kCurNext)(cursor); }
  template <class T>
  static T Get(Ref cursor, int slot, Word column, Int expectedBlank = 0) {
    // The slot sees only an untyped pointer, so T must be at least as large as what the chosen
    // getter writes. The flag starts at 7, which is neither of the expected answers 0 (a value)
    // and -1 (null), so a getter that leaves it unwritten fails the check.
    T value{};
    Int blank = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, slot)(cursor, column, &value, &blank), 0);
    EXPECT_EQ(blank, expectedBlank);
    return value;
  }

  TLibrary Lib;
  Ref Driver = nullptr;
};

// Uses no fixture: a server is not needed, and a driver reference held by a fixture would have to
// come from its own library object.
TEST(Dbx30Driver, TwoGetsGiveOneDriverWithTwoReferencesAndReleasingBothFreesIt) {
  TLibrary lib;
  Ref first = lib.Driver();
  Ref second = lib.Driver();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // AddRef and Release return the new count: two gets make 2, AddRef makes 3, and three releases
  // lead through 2 and 1 to 0.
  EXPECT_EQ(AddRef(first), 3);
  EXPECT_EQ(Release(first), 2);
  EXPECT_EQ(Release(first), 1);
  EXPECT_EQ(Release(second), 0);
  // A new driver with a count of its own.
  Ref third = lib.Driver();
  // AddRef giving 2 shows that the count started again at 1. The address is not compared with the
  // first one, since freed memory may be reused.
  EXPECT_EQ(AddRef(third), 2);
  EXPECT_EQ(Release(third), 1);
  EXPECT_EQ(Release(third), 0);
}

TEST(Dbx30Driver, VersionOptions) {
  TLibrary lib;
  Ref driver = lib.Driver();
  // A refused version leaves the driver usable: the next call with "3.0" succeeds. An unknown
  // option id answers 5 instead of 28.
  EXPECT_EQ(SetOption(driver, kDrvSetOption, kDrvVersion, "4.0"), 28);
  EXPECT_EQ(SetOption(driver, kDrvSetOption, kDrvVersion, "3.0"), 0);
  EXPECT_EQ(SetOption(driver, kDrvSetOption, 77, "3.0"), 5);
  char version[16];
  // The '#' fill means the string comparison below can find its end only if the driver writes the
  // terminator itself. The returned length, 3 for "3.0", leaves that terminator out.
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
  // The same reference logs in successfully two calls later, so a refused login must not leave the
  // connection unusable.
  EXPECT_EQ(Connect(c, database.c_str(), u"harlix_scram", u"wrong"), 12);
  EXPECT_NE(ErrorOf(c, kConGetErrorMessageLen, kConGetErrorMessage).find(u"harlix_scram"), std::u16string::npos);
  ASSERT_EQ(Connect(c, database.c_str(), u"harlix_scram", u"pw_scram"), 0);

  char16_t name[64];
  int16_t length = 0;
  // The buffer size is given in bytes, so 64 units are passed as 128. Option 11 returns the
  // database name that was given to Connect.
  EXPECT_EQ(Slot<Word(Ref, Int, void*, int16_t, int16_t*)>(c, kConGetOption)(c, 11, name, sizeof name, &length), 0);
  EXPECT_EQ(std::u16string(name), database);

  // A transaction rolled back leaves nothing behind.
  const unsigned char desc[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Ref command = Command(c);
  Ref cursor = nullptr;
  // The table is created before the transaction starts, so the rollback removes the row but not
  // the table. It stays in the database, hence IF NOT EXISTS for the next run.
  ASSERT_EQ(ExecuteImmediate(command, u"CREATE TABLE IF NOT EXISTS dbx30_rollback (i int)", cursor), 0);
  // The same descriptor is passed to begin and to the rollback or commit that ends the
  // transaction.
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConBeginTransaction)(c, desc), 0);
  ASSERT_EQ(ExecuteImmediate(command, u"INSERT INTO dbx30_rollback VALUES (1)", cursor), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Slot<Word(Ref, const void*)>(c, kConRollback)(c, desc), 0);
  // count(*) is a 64-bit integer in PostgreSQL; the cast to int4 lets the plain 32-bit getter read
  // it.
  ASSERT_EQ(ExecuteImmediate(command, u"SELECT count(*)::int4 FROM dbx30_rollback", cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 1), 0);
  // The cursor must go before the command runs again, because a command with a held cursor refuses
  // to execute.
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
  // Starting from a non-null value proves that the driver itself sets the cursor to null for a
  // statement without rows.
  Ref cursor = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(ExecuteImmediate(command, u"CREATE TEMP TABLE dbx30_params (i int4, s varchar(20), d float8)", cursor), 0);
  EXPECT_EQ(cursor, nullptr);

  EXPECT_EQ(SetOption(command, kCmdSetOption, 0, reinterpret_cast<const void*>(10)), 0);  // rows per fetch
  // The blanks around the statement must do no harm, and the three question marks must be counted
  // as three parameters by option 4 below.
  ASSERT_EQ(Prepare(command, u"  INSERT INTO dbx30_params VALUES (?, ?, ?)  "), 0)
      << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  Int count = -1, outLength = 0;
  EXPECT_EQ(Slot<Word(Ref, Int, void*, Int, Int*)>(command, kCmdGetOption)(command, 4, &count, sizeof count, &outLength), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(outLength, 4);

  // The slot is fetched once and called for each parameter. After the reference come the 1-based
  // number and, as fifth argument, the type: 6 for the int4, 1 for the text, 7 for the float8. The
  // last three are byte length, pointer to the value and null indicator.
  auto setParameter = Slot<Word(Ref, Word, Word, Int, Word, Word, Int, Int, uint32_t, void*, Int)>(command, kCmdSetParameter);
  int32_t i = 42;
  char s[] = "forty-two";
  double d = 4.25;
  EXPECT_EQ(setParameter(command, 1, 0, 1, 6, 0, 0, 0, sizeof i, &i, 0), 0);
  // The length includes the terminator: "forty-two" has 9 characters, so sizeof gives 10.
  EXPECT_EQ(setParameter(command, 2, 0, 1, 1, 0, 0, 0, sizeof s, s, 0), 0);
  EXPECT_EQ(setParameter(command, 3, 0, 1, 7, 0, 0, 0, sizeof d, &d, 0), 0);
  ASSERT_EQ(Execute(command, cursor), 0) << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  EXPECT_EQ(cursor, nullptr);
  uint32_t rows = 0;
  EXPECT_EQ(Slot<Word(Ref, uint32_t*)>(command, kCmdGetRowsAffected)(command, &rows), 0);
  EXPECT_EQ(rows, 1u);
  // A null value through the indicator.
  EXPECT_EQ(setParameter(command, 2, 0, 1, 1, 0, 0, 0, 0, nullptr, 1), 0);
  // Only parameter 2 was set again. Parameters 1 and 3 keep their binding from the first run, so
  // the second row also gets 42, which the SELECT below confirms.
  ASSERT_EQ(Execute(command, cursor), 0) << A(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage));
  // The count is that of the last execute, 1 again, and not a running total of 2.
  EXPECT_EQ(Slot<Word(Ref, uint32_t*)>(command, kCmdGetRowsAffected)(command, &rows), 0);
  EXPECT_EQ(rows, 1u);

  Int blank = 0;
  // The statement has three parameters, so number 4 is out of range and the call answers 8.
  EXPECT_EQ(Slot<Word(Ref, Word, Word, void*, Int, Int*)>(command, kCmdGetParameter)(command, 4, 0, &i, 4, &blank), 8);

  // The order puts the row with "forty-two" first and the row with the null text second.
  ASSERT_EQ(ExecuteImmediate(command, u"SELECT s, i, d FROM dbx30_params ORDER BY s NULLS LAST", cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  Word type = 0, subType = 0;
  ASSERT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 1, &type, &subType), 0);
  // A varchar column may be reported as wide or narrow text, and the getter must match the
  // reported type. The buffer has room for this value in either form.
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
  // The flag still holds 0 from the first row, so a nonzero value must come from this call. The
  // text buffer is not looked at for a null.
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, getter)(cursor, 1, text, &textBlank), 0);
  EXPECT_NE(textBlank, 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 2), 42);
  // 10 is the answer when no row is left.
  EXPECT_EQ(Next(cursor), 10);
  EXPECT_EQ(Release(cursor), 0);

  Ref next = reinterpret_cast<Ref>(0x1);
  // With no further result set the call answers 100 and overwrites the out reference with null.
  EXPECT_EQ(Slot<Word(Ref, Ref*)>(command, kCmdGetNextCursor)(command, &next), 100);
  EXPECT_EQ(next, nullptr);

  // A failure keeps its message on the command.
  EXPECT_EQ(Prepare(command, u"SELEC 1"), 0);
  // Preparing the misspelled statement succeeded; the server's syntax error appears only on
  // execute. A good result from Prepare is therefore no proof that the SQL is valid.
  EXPECT_EQ(Execute(command, cursor), 65535);
  EXPECT_NE(ErrorOf(command, kCmdGetErrorMessageLen, kCmdGetErrorMessage).find(u"syntax error"), std::u16string::npos);
  // Close does not use up the caller's reference: the Release that follows still brings the count
  // to 0.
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
  // Asking for the base interface returns the same pointer with one more reference, so it needs a
  // Release of its own, which takes the count from 2 back to 1.
  EXPECT_EQ(QueryInterface(cursor, kIUnknown, &unknown), 0);
  EXPECT_EQ(unknown, cursor);
  EXPECT_EQ(Release(unknown), 1);

  EXPECT_EQ(SetOption(cursor, kCurSetOption, 0, nullptr), 0);
  Word count = 0;
  EXPECT_EQ(Slot<Word(Ref, Word*)>(cursor, kCurGetColumnCount)(cursor, &count), 0);
  // Fatal on purpose: the loop below uses this count to index a table of eight entries.
  ASSERT_EQ(count, 8);

  struct TColumn {
    const char16_t* Name;
    Word Type;
  };
  // The older generation's types: 64-bit integers as BCD without the Largeint option.
  const TColumn columns[] = {{u"s", 5}, {u"l", 6}, {u"b", 8}, {u"d", 7}, {u"dt", 2}, {u"tm", 10}, {u"ts", 24}, {u"z", 6}};
  // Column numbers start at 1, the table at 0, hence col - 1. All of this is asked before the
  // first Next, so the column descriptions must be ready without a current row.
  for (Word col = 1; col <= count; ++col) {
    SCOPED_TRACE(col);
    Word nameLength = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, Word*)>(cursor, kCurGetColumnNameLength)(cursor, col, &nameLength), 0);
    // The name length leaves out the terminator: for "ts" it is 2 and the buffer has 3 units.
    std::vector<char16_t> name(nameLength + 1u, u'#');
    EXPECT_EQ(Slot<Word(Ref, Word, void*)>(cursor, kCurGetColumnName)(cursor, col, name.data()), 0);
    EXPECT_EQ(std::u16string(name.data()), columns[col - 1].Name);
    Word type = 0, subType = 0xFFFF;
    EXPECT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, col, &type, &subType), 0);
    EXPECT_EQ(type, columns[col - 1].Type);
    uint32_t length = 0;
    EXPECT_EQ(Slot<Word(Ref, Word, uint32_t*)>(cursor, kCurGetColumnLength)(cursor, col, &length), 0);
    EXPECT_GT(length, 0u);
    // -9 marks "not written"; which precision or scale a type reports is left open.
    int16_t precision = -9, scale = -9;
    EXPECT_EQ(Slot<Word(Ref, Word, int16_t*)>(cursor, kCurGetColumnPrecision)(cursor, col, &precision), 0);
    EXPECT_EQ(Slot<Word(Ref, Word, int16_t*)>(cursor, kCurGetColumnScale)(cursor, col, &scale), 0);
    EXPECT_NE(precision, -9);
    EXPECT_NE(scale, -9);
    // Whether an expression column counts as nullable is left open; the flag only has to change
    // from 7.
    Int flag = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsNullable)(cursor, col, &flag), 0);
    EXPECT_NE(flag, 7);
    flag = 7;
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsAutoIncrement)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsReadOnly)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsSearchable)(cursor, col, &flag), 0);
    // In these flags -1 stands for yes and 0 for no.
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(Slot<Word(Ref, Word, Int*)>(cursor, kCurIsBlobSizeExact)(cursor, col, &flag), 0);
    EXPECT_EQ(flag, -1);
  }

  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int16_t>(cursor, kCurGetShort, 1), 7);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 2), 70000);
  // The BCD record takes 34 bytes and its first byte is the precision: 9000000000 has 10 digits.
  const auto bcd = Get<std::array<unsigned char, 34>>(cursor, kCurGetBcd, 3);
  EXPECT_EQ(bcd[0], 10) << "precision of 9000000000";
  EXPECT_EQ(Get<double>(cursor, kCurGetDouble, 4), 2.5);
  // Dates are day numbers with 0001-01-01 as day 1. The 2023 full years hold 738885 days, so
  // 2024-01-02 is day 738887.
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetDate, 5), 738887);
  // Times are milliseconds since midnight: 12 * 3600 * 1000 = 43200000.
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetTime, 6), 43200000);
  // The timestamp is a row of 16-bit fields, with the year at index 0, the hour at 3 and the
  // minute at 4.
  const auto ts = Get<std::array<uint16_t, 8>>(cursor, kCurGetTimeStamp, 7);
  EXPECT_EQ(ts[0], 2024);
  EXPECT_EQ(ts[3], 12);
  EXPECT_EQ(ts[4], 30);
  // For a null only the flag of -1 matters, so the returned value is dropped.
  Get<int32_t>(cursor, kCurGetLong, 8, -1);

  // The remaining getters on one row of texts, bytes and a blob.
  EXPECT_EQ(Next(cursor), 10);
  // Reaching the end of the rows is not enough to free the command for the next statement; the
  // test releases the cursor first.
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
  // Without the Largeint option this column is described as BCD, yet the 64-bit getter must still
  // accept it. The 40 bytes would hold even a full 34-byte BCD record, and only the result and the
  // null flag are checked.
  EXPECT_EQ(Slot<Word(Ref, Word, void*, Int*)>(cursor, kCurGetInt64)(cursor, 2, wide.data(), &blank), 0);
  EXPECT_EQ(blank, 0);
  ASSERT_EQ(Slot<Word(Ref, Word, Word*, Word*)>(cursor, kCurGetColumnType)(cursor, 3, &type, &subType), 0);
  // A bytea may be described as a blob or as plain bytes. For a blob the size is asked first and
  // then passed to the getter; the value has 2 bytes, so the 9 at index 2 must stay untouched.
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
  // Column 99 does not exist. The getter must answer with a failure code and leave a message that
  // is read from the cursor, not from the command.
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
  // A refused execute must still clear the out reference, so a caller never releases a leftover
  // value.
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
  // Releasing the cursor is enough to run the command again without a new Prepare. The value 1
  // below also shows that the refused Prepare of "SELECT 2" did not replace the prepared
  // statement.
  ASSERT_EQ(Execute(command, cursor), 0);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Next(cursor), 0);
  EXPECT_EQ(Get<int32_t>(cursor, kCurGetLong, 1), 1);

  // The framework may let go of command and connection first: the cursor keeps them.
  EXPECT_EQ(Release(command), 1);
  // Both releases return 1 because one reference to each object is still held inside the library.
  // Next keeps working on the cursor, and its last Release frees the rest.
  EXPECT_EQ(Release(c), 1);
  EXPECT_EQ(Next(cursor), 10);
  EXPECT_EQ(Release(cursor), 0);
}

TEST_F(Dbx30Host, MetaDataSlots) {
  Ref c = Connection();
  Ref md = reinterpret_cast<Ref>(0x1);
  ASSERT_EQ(Slot<Word(Ref, Ref*)>(c, kConGetMetaDataIntf)(c, &md), 0);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(SetOption(md, kMdSetOption, 1, nullptr), 0);
  Int outLength = 0;
  char buffer[8];
  // The same option id that can be set is refused with 5 when read.
  EXPECT_EQ(Slot<Word(Ref, Int, void*, Int, Int*)>(md, kMdGetOption)(md, 1, buffer, sizeof buffer, &outLength), 5);
  Ref cursor = reinterpret_cast<Ref>(0x1);
  // The list calls answer 5 and give no cursor; the non-null start value shows that the refusal
  // clears the out reference.
  EXPECT_EQ(Slot<Word(Ref, Int, Ref*)>(md, kMdGetObjectList)(md, 1, &cursor), 5);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(md, kMdGetTables)(md, u"t", 0, &cursor), 5);
  EXPECT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(md, kMdGetProcedures)(md, u"p", 0, &cursor), 5);
  EXPECT_EQ(Slot<Word(Ref, Text, Text, uint32_t, Ref*)>(md, kMdGetColumns)(md, u"t", u"c", 0, &cursor), 5);
  EXPECT_EQ(Slot<Word(Ref, Text, Text, Ref*)>(md, kMdGetProcedureParams)(md, u"p", u"a", &cursor), 5);
  EXPECT_EQ(Slot<Word(Ref, Text, uint32_t, Ref*)>(md, kMdGetIndices)(md, u"t", 0, &cursor), 5);
  EXPECT_EQ(cursor, nullptr);
  // The refusals leave their message on the metadata object, read through its own pair of slots.
  EXPECT_FALSE(ErrorOf(md, kMdGetErrorMessageLen, kMdGetErrorMessage).empty());
  EXPECT_EQ(Release(md), 0);
  EXPECT_EQ(Release(c), 0);
}

// ---- Trace records -------------------------------------------------------------------------------

struct TTraced {
  // The fields are copied out of the record, so the checks can run after the driver calls have
  // returned without touching the library's memory.
  Int Kind;
  Int Category;
  Int ClientData;
  uint16_t TotalMsgLen;
  std::u16string Text;
  bool Terminated;
};
// Global because the callback is a plain function with no test object to write to. The test clears
// it before use.
std::vector<TTraced> gTraced;

Int TraceCallback(Int kind, void* info) {
  const auto* record = static_cast<const TraceDesc*>(info);
  bool terminated = false;
  // The terminator is looked for within the array first, since building a string from an
  // unterminated text would read past its end. Such a record is kept with an empty text and
  // Terminated false.
  for (char16_t ch : record->Text) terminated = terminated || ch == 0;
  gTraced.push_back({kind, record->Category, record->ClientData, record->TotalMsgLen,
                     terminated ? std::u16string(record->Text) : std::u16string(), terminated});
  return 0;
}

TEST_F(Dbx30Host, TraceRecordsOfThreeHundredAndTwoThousandCharacters) {
  gTraced.clear();
  // Left unconnected so that the callback can be installed first; otherwise the record of the
  // connect itself would be missed.
  Ref c = Connection(false);
  EXPECT_EQ(SetOption(c, kConSetOption, 9, reinterpret_cast<const void*>(&TraceCallback)), 0);
  // This value must come back unchanged as ClientData in each record.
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
    // The length field is 1024 however short the text is, so a reader has to find the end by the
    // terminator.
    EXPECT_EQ(t.TotalMsgLen, 1024);
    EXPECT_TRUE(t.Terminated);
    // rfind with start position 0 can match only at the beginning, which makes it a test for the
    // prefix.
    if (t.Text.rfind(u"Notice: ", 0) == 0) notices.push_back(t);
    if (t.Text.rfind(u"Connect", 0) == 0) connectSeen = true;
    // The password used for the login must not appear in any trace text.
    EXPECT_EQ(t.Text.find(u"pw_scram"), std::u16string::npos);
  }
  EXPECT_TRUE(connectSeen);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Text, u"Notice: " + std::u16string(300 - 8, u'n'));
  // The short message arrives whole, while the long one is cut to 512 characters: the 8 of the
  // prefix and 504 letters.
  EXPECT_EQ(notices[1].Text, (u"Notice: " + std::u16string(2000 - 8, u'n')).substr(0, 512));
  EXPECT_EQ(Release(command), 0);
  EXPECT_EQ(Release(c), 0);
}

}  // namespace
