// The catalog metadata of the PostgreSQL layer against the real server: each kind's rows for
// a fixture of two schemas, restrictions with apostrophes, quotes and mixed case, the schema
// scope, overload counting, unique and descending index columns.
#include "PgCatalogFixture.h"

#include "RtlExcept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace {

using namespace pgcatalog;

// Queries the server's catalog through the metadata object and compares the answers with what the
// two fixture schemas contain. Ask turns "NAME=value" lines into a restriction list, fetches the
// kind through the connection's internal transaction, and flattens the chosen columns into texts
// joined by "|". The tests compare whole lists where the fixture determines every row, so row
// order is part of the contract, and search for single entries where the server may hold more.
class PgMetaDataTest : public CatalogFixture {
protected:
  // The rows of a kind, restricted by "NAME=value" lines.
  std::vector<std::string> Ask(const char16_t* kind, std::initializer_list<std::string> restrictions,
                               const std::vector<int>& columns = {}) {
    TStringList list;
    for (const std::string& r : restrictions) list.Add(W(r));
    // The result arrives as a raw pointer that is not deleted here. Its rows are copied into
    // strings at once, so callers keep no reference to it.
    TData* data = meta.GetMetaData(c.get(), c->GetInternalTransaction(), kind, &list);
    return Rows(*data, columns);
  }
  TPgSQLMetaData meta;
};

// Names sort by character code and not by language rules: "MixedCase" precedes "bulk" because
// capitals come first, and "mixedcase" is a separate table.
TEST_F(PgMetaDataTest, TablesOfASchemaInNameOrderWithTheirType) {
  // Columns: schema, name, type.
  EXPECT_EQ(Ask(u"tables", {"TABLE_SCHEMA=" + S1()}, {1, 2, 4}),
            (std::vector<std::string>{S1() + "|MixedCase|TABLE", S1() + "|bulk|TABLE", S1() + "|items|TABLE",
                                      S1() + "|items_v|VIEW", S1() + "|mixedcase|TABLE", S1() + "|o'neil|TABLE",
                                      S1() + "|upd|TABLE"}));
  // The type is matched without regard to case: "view" finds what is reported as VIEW.
  EXPECT_EQ(Ask(u"tables", {"TABLE_SCHEMA=" + S1(), "TABLE_TYPE=view"}, {2}), (std::vector<std::string>{"items_v"}));
  // A type with no matching rows gives an empty result and no error.
  EXPECT_TRUE(Ask(u"tables", {"TABLE_SCHEMA=" + S1(), "TABLE_TYPE=sequence"}).empty());
}

TEST_F(PgMetaDataTest, LocalScopeIgnoresTheSchemaRestrictionAndUsesTheSearchPath) {
  const std::vector<std::string> rows =
      Ask(u"tables", {"TABLE_SCHEMA=" + S2(), "SCOPE=local", "TABLE_NAME=items"}, {1});
  // Both schemas have a table named items. The restriction asks for the second, but local scope
  // follows the search path and returns the first.
  EXPECT_EQ(rows, (std::vector<std::string>{S1()}));
}

TEST_F(PgMetaDataTest, RestrictionValuesAreComparedAsNamesNeverAsSQL) {
  struct Case {
    std::string name;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"o'neil", {"o'neil"}},
      {"MixedCase", {"mixedcase"}},        // unquoted: folded
      {"\"MixedCase\"", {"MixedCase"}},    // quoted: kept
      {"x' OR '1'='1", {}},                // an apostrophe cannot end the literal
      {"x\\' OR true --", {}},             // nor can a backslash before it
  };
  for (const Case& k : cases) {
    // An OR read as SQL would bring back tables of the schema; the empty lists show that the whole
    // value was compared as one name.
    EXPECT_EQ(Ask(u"tables", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=" + k.name}, {2}), k.expected) << k.name;
  }
}

TEST_F(PgMetaDataTest, ColumnsWithPositionNullabilityAndDefault) {
  // Columns: name, position, nullable, default.
  const std::vector<std::string> rows = Ask(u"columns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=o'neil"}, {4, 5, 11, 12});
  // Nullability comes back as 0 or 1, and a column without a default gives a null, not an empty
  // text.
  EXPECT_EQ(rows, (std::vector<std::string>{"id|1|0|<null>", "name|2|0|<null>"}));
  const std::vector<std::string> qty =
      Ask(u"columns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=items", "COLUMN_NAME=qty"}, {4, 11, 12});
  EXPECT_EQ(qty, (std::vector<std::string>{"qty|1|5"}));
}

TEST_F(PgMetaDataTest, ProceduresWithTypeAndOverloadCountedInOneOrder) {
  // Columns: name, type.
  EXPECT_EQ(Ask(u"procedures", {"PROCEDURE_SCHEMA=" + S1(), "PROCEDURE_NAME=f"}, {2, 3}),
            (std::vector<std::string>{"f|FUNCTION", "f|FUNCTION"}));
  EXPECT_EQ(Ask(u"procedures", {"PROCEDURE_SCHEMA=" + S1(), "PROCEDURE_TYPE=procedure"}, {2, 3}),
            (std::vector<std::string>{"g|PROCEDURE", "p|PROCEDURE"}));
  // Two overloads of f exist, yet number 1 finds one row and number 2 none, which fits numbering
  // that starts at 0.
  EXPECT_EQ(Ask(u"procedures", {"PROCEDURE_SCHEMA=" + S1(), "PROCEDURE_NAME=f", "PROCEDURE_OVERLOAD=1"}, {2}).size(),
            1u);
  EXPECT_TRUE(Ask(u"procedures", {"PROCEDURE_SCHEMA=" + S1(), "PROCEDURE_NAME=f", "PROCEDURE_OVERLOAD=2"}).empty());
}

TEST_F(PgMetaDataTest, IndexColumnsPrimaryKeyFirstWithDescendingAndUniqueFlags) {
  // Columns: index, column, descending, unique.
  const std::vector<std::string> all =
      Ask(u"indexcolumns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=items"}, {6, 8, 10, 11});
  // The primary key leads although items_code_ux sorts before it by name. Within items_note_ix the
  // columns keep their index positions, qty before note, and each has its own descending flag.
  EXPECT_EQ(all, (std::vector<std::string>{"items_pkey|id|0|1", "items_code_ux|code|0|1", "items_note_ix|qty|0|0",
                                           "items_note_ix|note|1|0", "items_qty_ix|qty|0|0"}));
  EXPECT_EQ(Ask(u"indexcolumns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=items", "UNIQUE=1"}, {6}),
            (std::vector<std::string>{"items_pkey", "items_code_ux"}));
  EXPECT_EQ(Ask(u"indexcolumns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=items", "UNIQUE=0"}, {6}).size(), 3u);
  // A value other than 0 or 1 does not filter: all five rows return, the same as without the
  // restriction.
  EXPECT_EQ(Ask(u"indexcolumns", {"TABLE_SCHEMA=" + S1(), "TABLE_NAME=items", "UNIQUE=yes"}).size(), all.size());
}

TEST_F(PgMetaDataTest, DataTypesDatabasesAndUsers) {
  // Columns: name, type.
  EXPECT_EQ(Ask(u"datatypes", {"DATATYPE_SCHEMA=pg_catalog", "DATATYPE_NAME=int4"}, {2, 5}),
            (std::vector<std::string>{"int4|base"}));
  // PostgreSQL gives each table a row type of the same name, so a composite type can be found
  // under a table's name. The type restriction again ignores case.
  EXPECT_EQ(Ask(u"datatypes", {"DATATYPE_SCHEMA=" + S1(), "DATATYPE_NAME=o'neil", "DATATYPE_TYPE=Composite"}, {2, 5}),
            (std::vector<std::string>{"o'neil|composite"}));

  // Databases and users belong to the whole server, which may hold others, so only the presence of
  // one known entry is checked.
  const std::vector<std::string> databases = Ask(u"databases", {});
  EXPECT_NE(std::find(databases.begin(), databases.end(), "harlix_utf8|UTF8"), databases.end());
  const std::vector<std::string> users = Ask(u"users", {});
  EXPECT_NE(std::find(users.begin(), users.end(), "harlix_trust"), users.end());
}

TEST_F(PgMetaDataTest, AnUnknownKindIsRefused) {
  try {
    // An unknown kind must throw; an empty result would look as if the schema had no such objects.
    Ask(u"sequences", {});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()), "Unsupported metadata kind");
  }
}

}  // namespace
