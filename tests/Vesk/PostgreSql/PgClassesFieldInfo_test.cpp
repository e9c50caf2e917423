// Applying extended field information without table OIDs (protocol 2.0): the select list
// matches result columns by alias and name, and a qualified star becomes one entry per
// column of its table.
#include "PgClasses.h"

#include "PgParser.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

namespace {

TPgExtFieldInfoRow Row(const char16_t* name, Integer idx, Integer attnum, bool notNull, const char16_t* def = u"",
                       const char16_t* ident = u"", const char16_t* generated = u"NEVER") {
  TPgExtFieldInfoRow row;
  row.AttName = name;
  row.Idx = idx;
  row.AttNum = attnum;
  row.AttNotNull = notNull;
  row.AdSrc = def;
  row.Ident = ident;
  row.IsGenerated = generated;
  return row;
}

TEST(PgExtFieldsInfo, WithoutTableOidsAliasesAndQualifiedStarsFindTheirColumns) {
  TPgSQLInfo sqlInfo(TPgParserClassRef);
  TKyTablesInfo tables;
  sqlInfo.ParseTablesInfo(u"SELECT a AS x, t.* FROM t, u", &tables);
  ASSERT_EQ(tables.Count(), 2);
  TKyColumnsInfo columns(&CreateColumnInfoOf<TPgColumnInfo>);
  sqlInfo.ParseColumnsInfo(u"SELECT a AS x, t.* FROM t, u", &columns);
  ASSERT_EQ(columns.Count(), 2);
  columns.GetItem(1)->TableIndex = 0;  // t

  const std::vector<TPgExtFieldInfoRow> rows = {
      Row(u"a", 0, 1, true),
      Row(u"b", 0, 2, true, u"nextval('t_b_seq'::regclass)"),
      Row(u"c", 0, 3, false, u"", u"", u"ALWAYS"),
      Row(u"z", 1, 1, true),  // of u: not in the star of t
  };
  TPgSQLRecordSet rs;
  TFieldDescs fields;
  for (const char16_t* name : {u"x", u"a", u"b", u"c"}) {
    std::unique_ptr<TFieldDesc> f = rs.CreateFieldDesc();
    f->FName = name;
    f->FActualName = name;
    f->SetDataType(dtInt32);
    fields.Add(std::unique_ptr<TObject>(f.release()));
  }
  TPgSQLRecordSet::ProcessExtFieldsInfo(rows, &columns, tables, fields, false);

  ASSERT_EQ(columns.Count(), 4);  // x, then a, b, c of the star
  const auto field = [&](Integer i) { return static_cast<TPgSQLFieldDesc*>(fields.GetItems(i)); };
  EXPECT_EQ(field(0)->FActualName, u"a");
  EXPECT_TRUE(field(0)->FRequired);
  EXPECT_EQ(field(0)->FTableInfo, tables.GetItem(0));
  EXPECT_TRUE(field(1)->FRequired);
  EXPECT_TRUE(field(2)->FIsAutoIncrement);
  EXPECT_FALSE(field(2)->FRequired);
  EXPECT_TRUE(field(3)->FIsGenerated);
  EXPECT_FALSE(field(3)->FRequired);
  for (Integer i = 0; i < 4; ++i) EXPECT_FALSE(field(i)->FIsKey) << i;
}

}  // namespace
