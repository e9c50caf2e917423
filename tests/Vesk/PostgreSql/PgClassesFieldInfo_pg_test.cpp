// Extended field information against the real server: key, default, auto-increment,
// identity, generated and required flags of the result columns, the table each column comes
// from, quoted and apostrophe table names, same-named tables in two schemas, and the query
// text's row count per column.
#include "PgCatalogFixture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace pgcatalog;

struct Flags {
  bool key = false;
  bool autoInc = false;
  bool generated = false;
  bool required = false;
  std::string def;
  std::string table;  // of FTableInfo, "" when none
  std::string actual;
};

class PgFieldInfoTest : public CatalogFixture {
protected:
  // Opens sql with extended field information and answers each field's flags by name.
  std::map<std::string, Flags> Open(const std::string& sql, bool fetchAll = true) {
    rs = std::make_unique<TPgSQLRecordSet>();
    rs->SetConnection(c.get());
    rs->SetProp(prExtendedFieldsInfo, Variant(true));
    if (!fetchAll) rs->SetProp(prFetchAll, Variant(false));
    rs->SetSQL(W(sql));
    rs->Open();
    std::map<std::string, Flags> out;
    for (Integer i = 0; i < rs->Fields().Count(); ++i) {
      auto* f = static_cast<TPgSQLFieldDesc*>(rs->Fields().GetItems(i));
      Flags fl;
      fl.key = f->FIsKey;
      fl.autoInc = f->FIsAutoIncrement;
      fl.generated = f->FIsGenerated;
      fl.required = f->FRequired;
      fl.def = U8(f->FDefaultExpr);
      fl.table = f->FTableInfo ? U8(f->FTableInfo->TableName()) + "#" + std::to_string(f->FTableInfo->Index()) : "";
      fl.actual = U8(f->FActualName);
      out[U8(f->FName)] = fl;
    }
    return out;
  }
  std::unique_ptr<TPgSQLRecordSet> rs;
};

TEST_F(PgFieldInfoTest, KeysDefaultsIdentityAndGeneratedColumns) {
  for (const bool fetchAll : {true, false}) {
    SCOPED_TRACE(fetchAll ? "FetchAll" : "blocks");
    std::map<std::string, Flags> f = Open("SELECT * FROM items", fetchAll);
    // serial primary key: key, auto-increment through nextval, so not required
    EXPECT_TRUE(f["id"].key);
    EXPECT_TRUE(f["id"].autoInc);
    EXPECT_FALSE(f["id"].required);
    EXPECT_NE(f["id"].def.find("nextval"), std::string::npos);
    // in a unique index only, NOT NULL: required, not the key
    EXPECT_FALSE(f["code"].key);
    EXPECT_TRUE(f["code"].required);
    // in two non-unique indexes: no key
    EXPECT_FALSE(f["qty"].key);
    EXPECT_EQ(f["qty"].def, "5");
    EXPECT_FALSE(f["qty"].required);
    // identity ALWAYS and BY DEFAULT: auto-increment, never required
    EXPECT_TRUE(f["ident_a"].autoInc);
    EXPECT_FALSE(f["ident_a"].required);
    EXPECT_TRUE(f["ident_d"].autoInc);
    EXPECT_FALSE(f["ident_d"].required);
    EXPECT_NE(f["ident_d"].def.find("nextval"), std::string::npos);
    // generated stored column
    EXPECT_TRUE(f["total"].generated);
    EXPECT_FALSE(f["note"].generated);
    EXPECT_FALSE(f["note"].key);
    EXPECT_EQ(f["note"].table, "items#0");
    rs->Close();
  }
}

TEST_F(PgFieldInfoTest, TheTableOfEachColumnAmongSameNamedTablesOfTwoSchemas) {
  std::map<std::string, Flags> f = Open("SELECT a.id, b.other, b.total AS t2 FROM " + S1() + ".items a, " + S2() +
                                        ".items b");
  EXPECT_EQ(f["id"].table, S1() + ".items#0");
  EXPECT_TRUE(f["id"].key);
  EXPECT_EQ(f["other"].table, S2() + ".items#1");
  EXPECT_EQ(f["t2"].table, S2() + ".items#1");
  EXPECT_EQ(f["t2"].actual, "total");
  EXPECT_FALSE(f["t2"].generated);
  rs->Close();
  // Without a qualifier the table comes from the catalog row, whose schema must count.
  std::map<std::string, Flags> plain = Open("SELECT other FROM " + S1() + ".items, " + S2() + ".items");
  EXPECT_EQ(plain["other"].table, S2() + ".items#1");
}

TEST_F(PgFieldInfoTest, QuotedMixedCaseAndApostropheTableNames) {
  std::map<std::string, Flags> quoted = Open("SELECT * FROM \"MixedCase\"");
  EXPECT_TRUE(quoted["Key"].key);
  EXPECT_FALSE(quoted["val"].key);
  rs->Close();
  std::map<std::string, Flags> folded = Open("SELECT k FROM MixedCase");
  EXPECT_EQ(folded["k"].table, "mixedcase#0");
  rs->Close();
  std::map<std::string, Flags> oneil = Open("SELECT * FROM \"o'neil\"");
  EXPECT_TRUE(oneil["id"].key);
  EXPECT_TRUE(oneil["name"].required);
}

TEST_F(PgFieldInfoTest, ATemporaryTableIsFoundThroughItsSchema) {
  c->ExecuteInternalSQL(u"CREATE TEMP TABLE tmp_info (id int PRIMARY KEY, v text NOT NULL)");
  std::map<std::string, Flags> f = Open("SELECT * FROM tmp_info");
  EXPECT_TRUE(f["id"].key);
  EXPECT_TRUE(f["v"].required);
}

TEST_F(PgFieldInfoTest, WithoutTheOptionNothingIsAsked) {
  rs = std::make_unique<TPgSQLRecordSet>();
  rs->SetConnection(c.get());
  rs->SetSQL(u"SELECT * FROM items");
  rs->Open();
  auto* id = static_cast<TPgSQLFieldDesc*>(rs->Fields().GetItems(0));
  EXPECT_FALSE(id->FIsKey);
  EXPECT_FALSE(id->FIsAutoIncrement);
}

TEST_F(PgFieldInfoTest, OneRowPerColumnAndIndexEvenWithASameNamedTableElsewhere) {
  TKyTablesInfo tables;
  tables.Add()->SetTableName(u"items");
  const UnicodeString sql = TPgSQLRecordSet::GetExtFieldsInfoSQL(*c->GetSQLInfo(), tables, true, true);
  std::unique_ptr<TKyRecordSet> info = c->CreateRecordSet();
  info->SetProp(prOIDAsInt, Variant(true));
  info->SetSQL(sql);
  info->Open();
  std::map<std::string, int> perColumn;
  for (const TPgExtFieldInfoRow& row : TPgSQLRecordSet::ReadExtFieldsInfoRows(*info)) ++perColumn[U8(row.AttName)];
  // s2.items has id and total too; they must not add rows.
  EXPECT_EQ(perColumn["total"], 1);
  EXPECT_EQ(perColumn["id"], 1);   // primary key index only
  EXPECT_EQ(perColumn["qty"], 2);  // two indexes
  EXPECT_EQ(perColumn.count("other"), 0u);
}

}  // namespace
