/*
 * Checks the base classes that the rest of the library builds on: run-time class names and checked
 * casts, pointer lists, string lists and collections. Small classes declared here make the effects
 * visible: TRecordingList logs the notifications of a list, TCounted counts destructions, and
 * TNamedItem gives a collection a typed item. Most tests drive one container through a sequence of
 * calls, so each expected value depends on the steps before it. Inserting a step means tracing the
 * later indexes, counts and logs again.
 */
#include "RtlClasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TBase : public TPersistent {
  RTL_CLASS(TBase, TPersistent)
};
class TDerived : public TBase {
  RTL_CLASS(TDerived, TBase)
};

// Records every notification, so the order and the items can be checked.
class TRecordingList : public TList {
public:
  // Holds the bare pointers for comparison only; nothing here owns or reads what they point to.
  std::vector<std::pair<void*, TListNotification>> Log;

protected:
  void Notify(void* ptr, TListNotification action) override { Log.emplace_back(ptr, action); }
};

// Counts its destructions.
class TCounted : public TObject {
public:
  // The counter is borrowed and is written in the destructor, so it has to outlive the object.
  explicit TCounted(int* deaths) : FDeaths(deaths) {}
  ~TCounted() override { ++*FDeaths; }

private:
  int* FDeaths;
};

// Derives without describing itself: its objects answer TDerived's class.
class TUndescribed : public TDerived {};

class TNamedItem : public TCollectionItem {
  RTL_CLASS(TNamedItem, TCollectionItem)
  UnicodeString Name;
};

}  // namespace

TEST(RtlClasses, ClassChain) {
  TDerived d;
  EXPECT_EQ(d.ClassName(), u"TDerived");
  EXPECT_TRUE(d.InheritsFrom(TBase::StaticClass()));
  EXPECT_TRUE(d.InheritsFrom(TObject::StaticClass()));
  EXPECT_FALSE(TBase().InheritsFrom(TDerived::StaticClass()));
  EXPECT_TRUE(d.ClassNameIs("TDerived"));
  // Class names are compared exactly, including case.
  EXPECT_FALSE(d.ClassNameIs("tderived"));
  EXPECT_EQ(ObjectAs<TBase>(static_cast<TObject*>(&d)), &d);
  TObject plain;
  EXPECT_THROW(ObjectAs<TBase>(&plain), EInvalidCast);
  // A null pointer passes through as null; only an object of the wrong class throws.
  EXPECT_EQ(ObjectAs<TBase>(static_cast<TObject*>(nullptr)), nullptr);
}

TEST(RtlClasses, CheckedDowncastToAClassThatDoesNotDescribeItself) {
  // Its class chain cannot tell a TDerived from a TUndescribed: the C++ run-time decides.
  TDerived d;
  TUndescribed u;
  EXPECT_THROW(ObjectAs<TUndescribed>(static_cast<TObject*>(&d)), EInvalidCast);
  EXPECT_EQ(ObjectAs<TUndescribed>(static_cast<TObject*>(&u)), &u);
  EXPECT_EQ(ObjectAs<TDerived>(static_cast<TObject*>(&u)), &u);
  const TObject* constD = &d;
  EXPECT_THROW(ObjectAs<TUndescribed>(constD), EInvalidCast);
  EXPECT_EQ(ObjectAs<TDerived>(constD), &d);
}

TEST(RtlClasses, DefaultAssignFails) {
  TBase a;
  TDerived b;
  try {
    a.Assign(&b);
    FAIL();
  } catch (const EConvertError& e) {
    // The message names the source first and the target second.
    EXPECT_EQ(e.Message(), u"Cannot assign a TDerived to a TBase");
  }
  EXPECT_THROW(a.Assign(nullptr), EConvertError);
}

TEST(RtlClasses, ListNotifications) {
  int a = 0, b = 0, c = 0;
  TRecordingList l;
  l.Add(&a);
  l.Add(nullptr);  // never reported
  l.Insert(0, &b);
  EXPECT_EQ(l.Count(), 3);
  l.Put(0, &b);  // the same pointer: nothing
  l.Put(0, &c);  // old deleted, new added
  EXPECT_EQ(l.Extract(&a), &a);
  EXPECT_EQ(l.Extract(&a), nullptr);
  l.Add(&a);
  l.Remove(&c);
  l.Clear();  // the rest, last first
  using N = std::vector<std::pair<void*, TListNotification>>;
  // The list goes from [b, a, null] to [c, a, null], then [c, null] after the extraction, [c,
  // null, a] after the add and [null, a] after the removal. Clear then reports only a, since null
  // entries are silent.
  EXPECT_EQ(l.Log, (N{{&a, lnAdded},
                      {&b, lnAdded},
                      {&b, lnDeleted},
                      {&c, lnAdded},
                      {&a, lnExtracted},
                      {&a, lnAdded},
                      {&c, lnDeleted},
                      {&a, lnDeleted}}));
  EXPECT_EQ(l.Count(), 0);
}

TEST(RtlClasses, ListIndexErrors) {
  TList l;
  l.Add(nullptr);
  // With one entry only index 0 is valid, so -1 and 1 are the nearest misses on both sides.
  for (Integer bad : {-1, 1}) {
    try {
      l.Get(bad);
      FAIL();
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), u"List index out of bounds (" + FromLatin1(std::to_string(bad)) + u")");
    }
  }
  // Insert also accepts the index equal to the count, which appends. That is why 2 fails here
  // while 1 succeeds below.
  EXPECT_THROW(l.Insert(2, nullptr), EListError);
  EXPECT_THROW(l.Delete(1), EListError);
  l.Insert(1, nullptr);
  l.SetCount(5);
  // Growing the count fills the new places with null, and Pack removes all null entries, so
  // nothing is left.
  l.Pack();
  EXPECT_EQ(l.Count(), 0);
}

TEST(RtlClasses, StringListSortedOrderAndDuplicates) {
  TStringList l;
  l.SetSorted(true);
  EXPECT_EQ(l.Add(u"b"), 0);
  EXPECT_EQ(l.Add(u"a"), 0);
  // Add returns the place the string was sorted into. Case is ignored at this point, so "C" comes
  // after "b".
  EXPECT_EQ(l.Add(u"C"), 2);
  EXPECT_EQ(l.Add(u"\u00e4"), 3);  // after every ASCII letter
  EXPECT_EQ(l.Add(u"B"), 1);       // dupIgnore: the one present
  EXPECT_EQ(l.Count(), 4);
  l.SetDuplicates(dupError);
  try {
    // "A" equals the "a" already present while case is ignored, so dupError makes it fail.
    l.Add(u"A");
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"String list does not allow duplicates");
  }
  l.SetDuplicates(dupAccept);
  l.Add(u"A");
  Integer i;
  EXPECT_TRUE(l.Find(u"a", i));
  EXPECT_EQ(i, 0);  // the lowest of equal entries
  EXPECT_FALSE(l.Find(u"bb", i));
  // On a miss the index is where the text would go: after the two entries for "a" and the "b" at
  // 2.
  EXPECT_EQ(i, 3);
  // Writing to a chosen place could break the order that Find depends on, so a sorted list refuses
  // it.
  EXPECT_THROW(l.Insert(0, u"x"), EListError);
  EXPECT_THROW(l.Put(0, u"x"), EListError);
  l.SetCaseSensitive(true);  // re-sorts: upper case first
  EXPECT_EQ(l.Get(0), u"A");
  EXPECT_EQ(l.IndexOf(u"c"), -1);
  EXPECT_EQ(l.IndexOf(u"C"), 1);
}

TEST(RtlClasses, StringListOwnsObjectsWhenAsked) {
  int deaths = 0;
  {
    // The flag makes the list owner of its objects. Deleting a line or replacing its object then
    // frees the old object, while ExtractObject hands it to the caller and leaves null in its
    // place.
    TStringList l(true);
    l.AddObject(u"one", new TCounted(&deaths));
    l.AddOwned(u"two", std::make_unique<TCounted>(&deaths));
    l.AddObject(u"three", new TCounted(&deaths));
    l.Delete(0);
    EXPECT_EQ(deaths, 1);
    l.PutObject(0, new TCounted(&deaths));  // the old one goes
    EXPECT_EQ(deaths, 2);
    std::unique_ptr<TObject> kept = l.ExtractObject(1);
    EXPECT_EQ(l.GetObject(1), nullptr);
    kept.reset();
    EXPECT_EQ(deaths, 3);
  }
  EXPECT_EQ(deaths, 4);  // the list freed the last one
  // Lives on the stack, so the list below must not own it; the count staying at 4 proves that it
  // did not free it.
  TCounted borrowed(&deaths);
  {
    TStringList l;
    l.AddObject(u"x", &borrowed);
  }
  EXPECT_EQ(deaths, 4);
}

TEST(RtlClasses, StringListNameValueAndText) {
  TStringList l;
  // All three line ends, \r\n, \n and a lone \r, separate lines, which makes four.
  l.SetText(u"Host=localhost\r\nPort=5432\nEmpty=\rplain");
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.Values(u"port"), u"5432");
  EXPECT_EQ(l.Names(0), u"Host");
  EXPECT_EQ(l.ValueFromIndex(2), u"");
  EXPECT_EQ(l.IndexOfName(u"plain"), -1);
  l.SetValue(u"Port", u"6000");
  l.SetValue(u"User", u"me");
  // Setting an empty value removes the line. "Empty=" stays, because it came in as text and was
  // not set this way.
  l.SetValue(u"Host", u"");
  EXPECT_EQ(l.Text(), u"Port=6000\nEmpty=\nplain\nUser=me\n");
  l.SetCommaText(u"a, \"b c\",\"d\"\"e\",");
  // The comma at the end opens a fourth, empty item. When written back it is quoted, as are items
  // with spaces or quotes.
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.Get(1), u"b c");
  EXPECT_EQ(l.Get(2), u"d\"e");
  EXPECT_EQ(l.CommaText(), u"a,\"b c\",\"d\"\"e\",\"\"");
  TStringList copy;
  copy.Assign(&l);
  EXPECT_EQ(copy.Text(), l.Text());
}

TEST(RtlClasses, Collection) {
  TCollection c(TCollection::FactoryOf<TNamedItem>());
  c.Add();
  auto* first = c.ItemAs<TNamedItem>(0);
  first->Name = u"first";
  TCollectionItem* second = c.Add();
  TCollectionItem* zero = c.Insert(0);
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(zero->Index(), 0);
  EXPECT_EQ(second->Index(), 2);
  // IDs follow the order of creation and indexes follow the position, so the third item made has
  // ID 2 although it stands first.
  EXPECT_EQ(zero->ID(), 2);
  EXPECT_EQ(c.FindItemID(0), first);
  c.MoveItem(0, 2);
  EXPECT_EQ(zero->Index(), 2);
  // After the move the order is first, second, zero, so this deletes first. That pointer must not
  // be used from here on.
  c.Delete(0);
  EXPECT_EQ(c.FindItemID(0), nullptr);
  EXPECT_EQ(zero->Collection(), &c);
  EXPECT_THROW(c.GetItem(5), EListError);
}
