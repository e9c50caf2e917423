#include "KyTypes.h"

#include <gtest/gtest.h>

namespace {

class TCounted : public TObject {
public:
  explicit TCounted(int* deaths) : FDeaths(deaths) {}
  ~TCounted() override { ++*FDeaths; }

private:
  int* FDeaths;
};

// Counts ListChanged calls, as the lexem tables do to drop their index.
class TWatchedList : public TIntValueStringList {
public:
  int Changes = 0;

protected:
  void ListChanged() override { ++Changes; }
};

std::vector<UnicodeString> Keys(const TIntValueStringList& l) {
  std::vector<UnicodeString> k;
  for (Integer i = 0; i < l.Count(); ++i) k.push_back(l.GetKey(i));
  return k;
}

}  // namespace

TEST(KyTypes, ErrorCarriesItsCode) {
  try {
    throw EKyError(42, UnicodeString(u"boom"));
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"boom");
    EXPECT_EQ(dynamic_cast<const EKyError&>(e).ErrorCode(), 42);
  }
}

TEST(KyTypes, ObjectListFreeRules) {
  int deaths = 0;
  auto* a = new TCounted(&deaths);
  auto* b = new TCounted(&deaths);
  auto* c = new TCounted(&deaths);
  {
    TKyObjectList l;
    l.Add(a);
    l.Add(std::make_unique<TCounted>(&deaths));
    l.Add(nullptr);  // allowed, never freed
    l.Delete(1);
    EXPECT_EQ(deaths, 1);  // deleting frees
    std::unique_ptr<TObject> out = l.Extract(a);
    EXPECT_EQ(deaths, 1);  // extracting does not
    EXPECT_EQ(out.get(), a);
    l.Add(out.release());
    l.SetItems(1, a);  // the object it already holds: nothing
    EXPECT_EQ(deaths, 1);
    l.SetItems(1, b);  // a is overwritten: freed
    EXPECT_EQ(deaths, 2);
    l.Add(c);
    l.Remove(c);
    EXPECT_EQ(deaths, 3);
    l.Add(new TCounted(&deaths));
    l.Clear();
    EXPECT_EQ(deaths, 5);  // b and the new one
    l.Add(new TCounted(&deaths));
  }
  EXPECT_EQ(deaths, 6);  // destruction frees what is left
}

namespace {

// A list whose storage cannot grow, as when memory runs out.
class TFullList : public TKyObjectList {
protected:
  void Grow() override { throw std::bad_alloc(); }
};

// A list that refuses each new object after storing it.
class TRefusingList : public TKyObjectList {
protected:
  void Notify(void* ptr, TListNotification action) override {
    TKyObjectList::Notify(ptr, action);
    if (action == lnAdded) throw Exception(std::string_view("refused"));
  }
};

}  // namespace

// The list owns an object from the call on: a failed insertion frees it, never leaks it.
TEST(KyTypes, ObjectListFreesWhatItCouldNotTake) {
  int deaths = 0;
  {
    TFullList l;
    EXPECT_THROW(l.Add(new TCounted(&deaths)), std::bad_alloc);
    EXPECT_EQ(deaths, 1);
    EXPECT_THROW(l.Add(std::make_unique<TCounted>(&deaths)), std::bad_alloc);
    EXPECT_EQ(deaths, 2);
    EXPECT_THROW(l.Insert(0, new TCounted(&deaths)), std::bad_alloc);
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(l.Count(), 0);
  }
  {
    TKyObjectList l;
    EXPECT_ANY_THROW(l.Insert(1, new TCounted(&deaths)));  // past the end
    EXPECT_EQ(deaths, 4);
    EXPECT_ANY_THROW(l.SetItems(0, new TCounted(&deaths)));  // no such entry
    EXPECT_EQ(deaths, 5);
    auto* kept = new TCounted(&deaths);
    l.Add(kept);
    EXPECT_ANY_THROW(l.Insert(-1, kept));  // already in the list: it stays there
    EXPECT_ANY_THROW(l.SetItems(3, kept));
    EXPECT_EQ(deaths, 5);
    EXPECT_EQ(l.Items(0), kept);
  }
  EXPECT_EQ(deaths, 6);
  {
    // Stored before the failure: the list keeps it and frees it once.
    TRefusingList l;
    EXPECT_THROW(l.Add(new TCounted(&deaths)), Exception);
    EXPECT_EQ(deaths, 6);
    EXPECT_EQ(l.Count(), 1);
  }
  EXPECT_EQ(deaths, 7);
}

TEST(KyTypes, EmptyUnsortedList) {
  TIntValueStringList l;
  Integer i = 7;
  EXPECT_FALSE(l.Find(u"x", i));
  EXPECT_EQ(i, -1);
  EXPECT_EQ(l.Add(u"x", 1), 0);
}

TEST(KyTypes, UnsortedKeepsDuplicatesAndFindsTheFirst) {
  TIntValueStringList l;
  l.Add(u"abc", 1);
  l.Add(u"ABC", 2);
  Integer i;
  EXPECT_TRUE(l.Find(u"Abc", i));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(l.Values(1), 2);
}

TEST(KyTypes, SortedInsertionAndDuplicateKey) {
  TWatchedList l;
  l.Sort();
  EXPECT_EQ(l.Add(u"b", 1), 0);
  EXPECT_EQ(l.Add(u"a", 2), 0);
  EXPECT_EQ(l.Add(u"c", 3), 2);
  EXPECT_EQ(Keys(l), (std::vector<UnicodeString>{u"a", u"b", u"c"}));
  int changes = l.Changes;
  try {
    l.Add(u"B", 4);
    FAIL();
  } catch (const EKyError&) {
    FAIL() << "not an EKyError";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"String \"B\" is already in the list");
  }
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Changes, changes);
  Integer i;
  EXPECT_FALSE(l.Find(u"bb", i));
  EXPECT_EQ(i, 2);  // insertion point
}

TEST(KyTypes, SortKeepsEqualKeysAndFindsTheLowest) {
  TIntValueStringList l;
  l.Add(u"y", 0);
  l.Add(u"x", 1);
  l.Add(u"X", 2);
  l.Sort();
  EXPECT_TRUE(l.Sorted());
  EXPECT_EQ(l.Count(), 3);
  Integer i;
  EXPECT_TRUE(l.Find(u"x", i));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(l.GetKey(2), u"y");
  // More equal keys than one probe sees: still the lowest.
  TIntValueStringList many;
  for (const char16_t* k : {u"a", u"m", u"M", u"m", u"M", u"z"}) many.Add(k, 0);
  many.Sort();
  EXPECT_TRUE(many.Find(u"m", i));
  EXPECT_EQ(i, 1);
}

TEST(KyTypes, KeyOrder) {
  EXPECT_LT(TIntValueStringList::CompareKeys(u"ab", u"abc"), 0);
  EXPECT_GT(TIntValueStringList::CompareKeys(u"_", u"a"), 0);  // a folds to A (65) < 95
  EXPECT_NE(TIntValueStringList::CompareKeys(u"\u00e4", u"\u00c4"), 0);
  EXPECT_EQ(TIntValueStringList::CompareKeys(u"SeLeCt", u"select"), 0);
}

TEST(KyTypes, AssignFollowsTheReceiversMode) {
  TIntValueStringList src;
  src.Add(u"a", 1);
  src.Add(u"b", 2);
  src.Add(u"a", 3);
  TIntValueStringList sorted;
  sorted.Sort();
  EXPECT_THROW(sorted.Assign(src), Exception);
  EXPECT_EQ(Keys(sorted), (std::vector<UnicodeString>{u"a", u"b"}));  // added before the duplicate
  TIntValueStringList plain;
  plain.Assign(src);
  EXPECT_EQ(Keys(plain), (std::vector<UnicodeString>{u"a", u"b", u"a"}));
  EXPECT_FALSE(plain.Sorted());
}

TEST(KyTypes, IndexErrorsAndChangeNotifications) {
  TWatchedList l;
  l.Insert(0, u"k", 5);
  l.Delete(0);
  l.Clear();
  EXPECT_EQ(l.Changes, 3);
  for (Integer bad : {-1, 0}) {
    try {
      l.GetValue(bad);
      FAIL();
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), u"List index out of bounds (" + FromLatin1(std::to_string(bad)) + u")");
    }
  }
  EXPECT_THROW(l.GetKey(0), EListError);
  EXPECT_THROW(l.Delete(0), EListError);
  EXPECT_THROW(l.Insert(2, u"x", 0), EListError);
}
