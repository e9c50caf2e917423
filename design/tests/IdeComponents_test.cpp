// The IDE stand-in's component model: names within an owner and references that never
// outlive their component.
#include "IdeSqlExpr.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(IdeComponents, NamesAreIdentifiersUniqueInTheOwner) {
  TComponent root;
  auto* a = root.InsertComponent(std::make_unique<TSQLConnection>());
  a->SetName(u"Conn1");
  auto* b = root.InsertComponent(std::make_unique<TSQLConnection>());
  // Names compare without regard to case, so conn1 collides with Conn1; 1Conn fails because an
  // identifier cannot start with a digit.
  EXPECT_THROW(b->SetName(u"conn1"), EComponentError);
  EXPECT_THROW(b->SetName(u"1Conn"), EComponentError);
  b->SetName(u"Conn2");
  EXPECT_EQ(root.FindComponent(u"CONN2"), b);
  auto named = std::make_unique<TSQLConnection>();
  named->SetName(u"Conn1");
  EXPECT_THROW(root.InsertComponent(std::move(named)), EComponentError);
  // The refused insertion must not leave the third component behind.
  EXPECT_EQ(root.ComponentCount(), 2);
}

TEST(IdeComponents, ReferencesAreClearedWhenTheirComponentGoes) {
  TComponent root;
  auto* conn = static_cast<TSQLConnection*>(root.InsertComponent(std::make_unique<TSQLConnection>()));
  auto* ds = static_cast<TSQLDataSet*>(root.InsertComponent(std::make_unique<TSQLDataSet>()));
  ds->SetSQLConnection(conn);
  // RemoveComponent hands back ownership and reset destroys the component at once. From here conn
  // dangles, so only the dataset's reference is examined.
  root.RemoveComponent(conn).reset();
  EXPECT_EQ(ds->SQLConnection(), nullptr);
  EXPECT_EQ(root.ComponentCount(), 1);
}

TEST(IdeComponents, BooleansAndTextsByName) {
  TSQLConnection c;
  const TPropInfo* prompt = GetPropInfo(c, u"loginprompt");
  ASSERT_NE(prompt, nullptr);
  // The last argument asks for the value as text, which for a boolean is True or False; reading it
  // back ignores case.
  EXPECT_EQ(GetPropValue(c, *prompt, true), Variant(u"True"));
  SetPropValue(c, *prompt, Variant(u"false"));
  EXPECT_FALSE(c.LoginPrompt());
  EXPECT_THROW(SetPropValue(c, *prompt, Variant(u"maybe")), EPropertyError);
  // An object property such as Params has no text form, so asking for one throws.
  EXPECT_THROW(GetPropValue(c, *GetPropInfo(c, u"Params"), true), EPropertyError);
}

}  // namespace
