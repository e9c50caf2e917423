// Parameter descriptors: scalar values and item arrays, object parameters and their
// references, index errors, the descriptor list and the marker entries.
#include "KyAccess.h"

#include "KyAccessFakes.h"
#include "MemData.h"
#include "RtlExcept.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Checks that a parameter descriptor keeps its value, null flag and object in step, whichever
// setter is used and whether it holds one value or an array of rows. The blob tests create a blob
// with one reference, hand it to a descriptor in an inner scope, and read the count inside and
// after that scope. Three ownership rules show up: row setters take a reference, SetValue and
// SetObject only borrow, and SetObjectArr takes over the caller's. The last tests cover lookup by
// name, copying of marker entries and the string size limit. Names and messages are compared as
// UTF-8 text.
std::string U8(const UnicodeString& s) { return ToUtf8(s); }

// Passes only for an ERangeError with this exact message. ADD_FAILURE does not leave the function,
// and an exception of another type goes on to the test framework, which reports it.
void ExpectIndexError(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no index error";
  } catch (const ERangeError& e) {
    EXPECT_EQ(U8(e.Message()), "Array index out of range");
  }
}

TEST(TParamDesc, NewDescriptorIsNullBoundUntypedScalar) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetIsBound());
  EXPECT_EQ(p.GetDataType(), 0);
  // A scalar counts as one row although no item array exists, so the size alone does not tell a
  // scalar from an array.
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetParamType(), pdUnknown);
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_FALSE(p.HasItemArray());
}

struct NullCase {
  const char* Name;
  Variant Value;
  bool IsNull;
};

class SetValueNull : public ::testing::TestWithParam<NullCase> {};

TEST_P(SetValueNull, NullFlagFollowsTheValue) {
  TParamDesc p;
  // A new descriptor is already null, so a plain value is set first. Otherwise a setter that never
  // touched the flag would pass the null cases.
  p.SetValue(Variant(1));
  p.SetValue(GetParam().Value);
  EXPECT_EQ(p.GetNull(), GetParam().IsNull);
  EXPECT_TRUE(p.GetValue() == GetParam().Value);
}

// Null and an unassigned value both count as null, while an empty string is a real value.
INSTANTIATE_TEST_SUITE_P(Values, SetValueNull,
                         ::testing::Values(NullCase{"Null", Null(), true}, NullCase{"Empty", Variant(), true},
                                           NullCase{"Five", Variant(5), false},
                                           NullCase{"EmptyText", Variant(UnicodeString()), false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TParamDesc, ItemArrayRowsAndIndexErrors) {
  TParamDesc p;
  // Creates rows 0 to 2, each unassigned and therefore null until it is written.
  p.SetArraySize(3);
  ASSERT_TRUE(p.HasItemArray());
  for (Integer i = 0; i < 3; ++i) EXPECT_TRUE(p.GetItemValue(i).IsEmpty()) << i;
  EXPECT_TRUE(p.GetItemNull(2));
  p.SetItemValue(2, Variant(7));
  EXPECT_FALSE(p.GetItemNull(2));
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 7);
  EXPECT_EQ(p.GetItemPtr(2)->AsInteger(), 7);
  ExpectIndexError([&] { p.SetItemValue(3, Variant(7)); });
  ExpectIndexError([&] { p.GetItemValue(3); });
  ExpectIndexError([&] { p.GetItemNull(3); });
  ExpectIndexError([&] { p.GetItemPtr(-1); });
  // The index is checked even when no object is passed.
  ExpectIndexError([&] { p.SetItemObject(3, nullptr); });
  ExpectIndexError([&] { p.SetItemNull(3, true); });

  // For an item array GetValue returns all rows as one array value.
  Variant all = p.GetValue();
  ASSERT_TRUE(all.IsArray());
  EXPECT_EQ(all.ArrayLength(), 3);
  EXPECT_EQ(all.GetElement(2).AsInteger(), 7);

  // Going back to one row drops the array and its contents; none of the old rows becomes the
  // scalar value.
  p.SetArraySize(1);
  EXPECT_FALSE(p.HasItemArray());
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_TRUE(p.GetNull());
}

// A scalar answers reads for each row number from 0 up, so one value can stand for all rows of a
// batch. Writes and pointer access accept row 0 alone, and negative rows fail in both directions.
TEST(TParamDesc, ScalarServesEveryRowButTakesWritesOnlyAtRowZero) {
  TParamDesc p;
  p.SetValue(Variant(42));
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 42);
  EXPECT_EQ(p.GetItemValue(5).AsInteger(), 42);
  EXPECT_FALSE(p.GetItemNull(5));
  ExpectIndexError([&] { p.SetItemValue(1, Variant(1)); });
  ExpectIndexError([&] { p.GetItemPtr(1); });
  ExpectIndexError([&] { p.SetItemValue(-1, Variant(1)); });
  ExpectIndexError([&] { p.GetItemValue(-1); });
  p.SetItemValue(0, Null());
  EXPECT_TRUE(p.GetNull());
}

TEST(TParamDesc, SizeOrTypeChangeKeepsTheRowCountWithEmptyRows) {
  TParamDesc p;
  p.SetArraySize(4);
  p.SetItemValue(1, Variant(UnicodeString(u"x")));
  // A new size or type discards the row values but keeps the number of rows, so both have to be
  // set before the rows are filled.
  p.SetSize(20);
  EXPECT_EQ(p.GetArraySize(), 4);
  EXPECT_TRUE(p.GetItemValue(1).IsEmpty());
  p.SetItemValue(3, Variant(9));
  p.SetDataType(dtInt32);
  EXPECT_EQ(p.GetArraySize(), 4);
  EXPECT_TRUE(p.GetItemValue(3).IsEmpty());
  EXPECT_EQ(p.GetDataType(), dtInt32);
}

TEST(TParamDesc, SetValueOnAnItemArrayMakesAScalar) {
  TParamDesc p;
  p.SetArraySize(3);
  // A single value replaces the whole array; it is not spread over the three rows.
  p.SetValue(Variant(5));
  EXPECT_FALSE(p.HasItemArray());
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetItemPtr(0)->AsInteger(), 5);
}

TEST(TParamDesc, CheckObjectOnScalarWideMemoMakesOneUnicodeBlob) {
  TParamDesc p;
  p.SetDataType(dtWideMemo);
  p.CheckObject();
  auto* blob = dynamic_cast<TBlob*>(p.GetParamObject());
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->IsUnicode());
  EXPECT_EQ(p.GetObject(), blob);
  // A repeated call must keep the existing blob, because pointers to it may already be in use.
  p.CheckObject();
  EXPECT_EQ(p.GetParamObject(), blob);
  p.FreeObject();
  EXPECT_EQ(p.GetParamObject(), nullptr);
  // The value no longer points at the freed blob.
  EXPECT_EQ(p.GetObject(), nullptr);
}

TEST(TParamDesc, CheckObjectKeepsATextValueAsBlobContent) {
  TParamDesc p;
  p.SetDataType(dtMemo);
  p.SetValue(Variant(UnicodeString(u"memo text")));
  // The text moves into the new blob, so a value set before CheckObject is not lost.
  p.CheckObject();
  auto* blob = dynamic_cast<TBlob*>(p.GetObject());
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetAsAnsiString(), "memo text");
}

TEST(TParamDesc, CheckObjectOnItemArrayGivesEachRowItsOwnBlob) {
  TParamDesc p;
  p.SetDataType(dtBlob);
  p.SetArraySize(3);
  p.SetItemValue(1, Variant(TBytes{1, 2, 3}));
  p.CheckObject();
  for (Integer i = 0; i < 3; ++i) {
    auto* blob = dynamic_cast<TBlob*>(p.GetItemObject(i));
    ASSERT_NE(blob, nullptr) << i;
    // The descriptor is the sole owner here; the plain pointer obtained above adds no reference.
    EXPECT_EQ(blob->RefCount(), 1) << i;
  }
  EXPECT_NE(p.GetItemObject(0), p.GetItemObject(2));
  EXPECT_EQ(dynamic_cast<TBlob*>(p.GetItemObject(1))->GetAsBytes(), (TBytes{1, 2, 3}));
  // Having a blob does not make a row non-null. Only row 1 was given content, so rows 0 and 2 are
  // still null.
  EXPECT_TRUE(p.GetItemNull(0));
  EXPECT_FALSE(p.GetItemNull(1));

  // Setting the flag leaves the blob in place, so the row can be filled again without another
  // CheckObject.
  p.SetItemNull(1, true);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_NE(p.GetItemObject(1), nullptr);

  p.FreeObject();
  for (Integer i = 0; i < 3; ++i) {
    EXPECT_EQ(p.GetItemObject(i), nullptr);
    // The three rows survive FreeObject, each now holding Null instead of a pointer to a freed
    // blob.
    EXPECT_TRUE(p.GetItemValue(i).IsNull());
  }
}

TEST(TParamDesc, ItemObjectsHoldOneReferenceEach) {
  TSharedRef<TBlob> a = NewShared<TBlob>(false);
  TSharedRef<TBlob> b = NewShared<TBlob>(false);
  {
    TParamDesc p;
    p.SetDataType(dtBlob);
    p.SetArraySize(2);
    p.SetItemObject(0, a.Get());
    EXPECT_EQ(a->RefCount(), 2);
    // Setting the same object again must leave the count at 2. A second reference would leak, and
    // a lost one would free the blob early.
    p.SetItemObject(0, a.Get());
    EXPECT_EQ(a->RefCount(), 2);
    p.SetItemObject(0, b.Get());
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 2);
    p.SetItemValue(1, Variant::FromObject(a.Get()));
    EXPECT_EQ(a->RefCount(), 2);
    // A plain value over an object releases the row's reference, just as a new object would.
    p.SetItemValue(1, Variant(3));
    EXPECT_EQ(a->RefCount(), 1);
  }
  EXPECT_EQ(b->RefCount(), 1);
}

TEST(TParamDesc, ScalarObjectReferencesStayBalanced) {
  TSharedRef<TBlob> a = NewShared<TBlob>(false);
  TSharedRef<TBlob> b = NewShared<TBlob>(false);
  {
    TParamDesc p;
    p.SetDataType(dtMemo);
    // The descriptor first makes a blob of its own, so the next call has to replace an owned
    // object and not fill an empty place.
    p.CheckObject();
    p.SetItemObject(0, a.Get());
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(p.GetObject(), a.Get());
    p.SetItemObject(0, b.Get());
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(p.GetParamObject(), b.Get());
    // A type change frees the object of the old type.
    p.SetDataType(dtInt32);
    EXPECT_EQ(b->RefCount(), 1);
    p.SetDataType(dtBlob);
    p.SetItemObject(0, a.Get());
  }
  EXPECT_EQ(a->RefCount(), 1);
  // SetObject lends the object: the descriptor drops nothing.
  {
    TParamDesc p;
    p.SetDataType(dtBlob);
    // The caller has to keep its own reference for as long as the descriptor may use the object.
    p.SetObject(b.Get());
    EXPECT_EQ(p.GetObject(), b.Get());
  }
  EXPECT_EQ(b->RefCount(), 1);
}

// Every way of giving a scalar object parameter its object: a server layer binds NULL when
// GetNull says so, so the flag must follow the value.
struct ObjectNullCase {
  const char* Name;
  std::function<void(TParamDesc&, TBlob*)> Set;
  bool IsNull;
};

class ScalarObjectNull : public ::testing::TestWithParam<ObjectNullCase> {};

TEST_P(ScalarObjectNull, NullFlagFollowsTheValue) {
  for (Word type : {dtBlob, dtMemo, dtWideMemo}) {
    // A wide memo needs a Unicode blob, so the blob's kind follows the parameter type.
    TSharedRef<TBlob> blob = NewShared<TBlob>(type == dtWideMemo);
    blob->SetAsAnsiString("content");
    {
      TParamDesc p;
      p.SetDataType(type);
      GetParam().Set(p, blob.Get());
      EXPECT_EQ(p.GetNull(), GetParam().IsNull) << type;
      EXPECT_EQ(p.GetItemNull(0), GetParam().IsNull) << type;
      if (!GetParam().IsNull) {
        EXPECT_EQ(p.GetObject(), blob.Get()) << type;
      }
    }
    // Whichever way the object went in, only the test's reference may remain once the descriptor
    // is gone.
    EXPECT_EQ(blob->RefCount(), 1) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScalarObjectNull,
    ::testing::Values(
        ObjectNullCase{"SetValue", [](TParamDesc& p, TBlob* b) { p.SetValue(Variant::FromObject(b)); }, false},
        ObjectNullCase{"SetItemValue", [](TParamDesc& p, TBlob* b) { p.SetItemValue(0, Variant::FromObject(b)); },
                       false},
        ObjectNullCase{"SetItemValueOnACheckedObject",
                       [](TParamDesc& p, TBlob* b) {
                         p.CheckObject();
                         p.SetItemValue(0, Variant::FromObject(b));
                       },
                       false},
        ObjectNullCase{"SetItemValueOfTheObjectItHolds",
                       [](TParamDesc& p, TBlob* b) {
                         p.SetItemObject(0, b);
                         // The new value is the object already held, so releasing the old
                         // reference before taking the new one could destroy it in between.
                         p.SetItemValue(0, p.GetItemValue(0));
                       },
                       false},
        ObjectNullCase{"SetObjectArrOfOneRow",
                       [](TParamDesc& p, TBlob* b) {
                         // SetObjectArr adds no reference of its own. Without this one the
                         // descriptor would later release the test's reference.
                         b->AddRef();  // the reference handed over
                         p.SetObjectArr({Variant::FromObject(b)});
                       },
                       false},
        ObjectNullCase{"SetItemValueThenNull",
                       [](TParamDesc& p, TBlob* b) {
                         p.SetItemValue(0, Variant::FromObject(b));
                         p.SetItemValue(0, Null());
                       },
                       true},
        ObjectNullCase{"SetItemValueOfNoObject",
                       [](TParamDesc& p, TBlob* b) {
                         p.SetItemValue(0, Variant::FromObject(b));
                         // An object value that carries no object counts as null, and the blob
                         // held before is released.
                         p.SetItemValue(0, Variant::FromObject(nullptr));
                       },
                       true},
        ObjectNullCase{"CheckObjectAlone", [](TParamDesc& p, TBlob*) { p.CheckObject(); }, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TParamDesc, ValueRoundTripKeepsValueFlagAndReferences) {
  TSharedRef<TBlob> blob = NewShared<TBlob>(false);
  {
    TParamDesc p;
    p.SetDataType(dtBlob);
    p.SetItemValue(0, Variant::FromObject(blob.Get()));
    TParamDesc q;
    q.SetDataType(dtBlob);
    q.SetValue(p.GetValue());
    EXPECT_EQ(q.GetObject(), blob.Get());
    EXPECT_FALSE(q.GetNull());
    // The test holds the other reference. After the row setter below the three owners are the
    // test, p and q.
    EXPECT_EQ(blob->RefCount(), 2);  // p's own; q only lends it
    // Through the row setter q takes a reference of its own.
    q.SetItemValue(0, q.GetItemValue(0));
    EXPECT_EQ(q.GetObject(), blob.Get());
    EXPECT_FALSE(q.GetNull());
    EXPECT_EQ(blob->RefCount(), 3);
  }
  EXPECT_EQ(blob->RefCount(), 1);

  TParamDesc s;
  s.SetValue(Variant(UnicodeString(u"text")));
  s.SetValue(s.GetValue());
  EXPECT_EQ(U8(s.GetValue().AsString()), "text");
  EXPECT_FALSE(s.GetNull());
  s.SetValue(Null());
  // Writing a null back into its own row must leave it null.
  s.SetItemValue(0, s.GetItemValue(0));
  EXPECT_TRUE(s.GetNull());
}

TEST(TParamDesc, SetValueArrTakesTheRows) {
  TParamDesc p;
  p.SetValueArr({Variant(1), Null(), Variant(3)});
  EXPECT_EQ(p.GetArraySize(), 3);
  // The descriptor as a whole is not null once it has rows, even though row 1 is; nulls have to be
  // asked for row by row.
  EXPECT_FALSE(p.GetNull());
  EXPECT_FALSE(p.GetItemNull(0));
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 3);

  // An array of one element is stored as a scalar, so no item array remains.
  p.SetValueArr({Variant(8)});
  EXPECT_FALSE(p.HasItemArray());
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetValue().AsInteger(), 8);

  p.SetValueArr({});
  EXPECT_EQ(p.GetArraySize(), 0);
  EXPECT_TRUE(p.GetNull());
  // With no rows at all, row 0 still gives a valid pointer to an empty value instead of an index
  // error.
  EXPECT_TRUE(p.GetItemPtr(0)->IsEmpty());
}

TEST(TParamDesc, SetObjectArrTakesTheReferencesOver) {
  TSharedRef<TBlob> a = NewShared<TBlob>(false);
  a->AddRef();  // the reference handed over
  {
    TParamDesc p;
    p.SetDataType(dtBlob);
    p.SetObjectArr({Variant::FromObject(a.Get()), Null()});
    EXPECT_EQ(p.GetItemObject(0), a.Get());
    // One reference belongs to the test and one to the descriptor. A count of 3 would mean that
    // SetObjectArr had added its own.
    EXPECT_EQ(a->RefCount(), 2);
  }
  EXPECT_EQ(a->RefCount(), 1);
}

TEST(TParamDesc, AssignCopiesDescriptionNotValue) {
  TParamDesc src;
  src.SetName(u"p1");
  src.SetDataType(dtInt32);
  src.SetSubDataType(4);
  src.SetParamType(pdInputOutput);
  src.SetSize(10);
  src.SetPrecision(7);
  src.SetScale(2);
  src.SetValue(Variant(5));
  src.SetIsBound(false);
  src.SetConvertEOL(true);
  src.SetNational(true);
  // The source becomes an array last, so the check on the target also shows that the row count is
  // not copied.
  src.SetArraySize(3);

  TParamDesc dst;
  dst.Assign(src);
  EXPECT_EQ(U8(dst.GetName()), "p1");
  EXPECT_EQ(dst.GetDataType(), dtInt32);
  EXPECT_EQ(dst.GetSubDataType(), 4);
  EXPECT_EQ(dst.GetParamType(), pdInputOutput);
  EXPECT_EQ(dst.GetSize(), 10);
  EXPECT_FALSE(dst.GetIsBound());
  EXPECT_TRUE(dst.GetConvertEOL());
  EXPECT_TRUE(dst.GetNational());
  // Precision and scale are left out of the copy, so a caller that needs them has to set them
  // separately.
  EXPECT_EQ(dst.GetPrecision(), 0);
  EXPECT_EQ(dst.GetScale(), 0);
  EXPECT_EQ(dst.GetArraySize(), 1);
  EXPECT_TRUE(dst.GetValue().IsEmpty());
}

TEST(TParamDesc, ClearKeepsTheObjectWithEmptyContent) {
  TParamDesc p;
  p.SetDataType(dtMemo);
  p.CheckObject();
  auto* blob = dynamic_cast<TBlob*>(p.GetParamObject());
  ASSERT_NE(blob, nullptr);
  blob->SetAsAnsiString("abc");
  p.Clear();
  // Clear empties the blob and keeps the object itself, so pointers taken earlier remain valid.
  EXPECT_EQ(p.GetParamObject(), blob);
  EXPECT_TRUE(blob->IsNull());

  p.SetArraySize(3);
  p.Clear();
  // After Clear an array of three rows is a single-row descriptor again.
  EXPECT_EQ(p.GetArraySize(), 1);
}

TEST(TParamDesc, ObjectValueTypes) {
  TParamDesc p;
  // One descriptor goes through the types in turn, so the answer must follow the current type and
  // keep nothing from the last one. A cursor parameter does not count as an object value.
  for (Word t : {dtBlob, dtMemo, dtWideMemo, dtObject}) {
    p.SetDataType(t);
    EXPECT_TRUE(p.IsObjectValue()) << t;
  }
  for (Word t : {dtString, dtInt32, dtBytes, dtCursor}) {
    p.SetDataType(t);
    EXPECT_FALSE(p.IsObjectValue()) << t;
  }
}

TEST(TParamDescs, IndexByNameIgnoresAsciiCase) {
  TParamDescs list;
  // A null entry takes up index 0, so lookups have to step over it without reading a name, and id
  // is found at index 1. The cast selects the overload for a plain object pointer.
  list.Add(static_cast<TObject*>(nullptr));
  auto* a = new TParamDesc;
  a->SetName(u"id");
  list.Add(a);
  auto* b = new TParamDesc;
  b->SetName(u"Name");
  list.Add(b);
  EXPECT_EQ(list.IndexByName(u"ID"), 1);
  EXPECT_EQ(list.IndexByName(u"nAME"), 2);
  EXPECT_EQ(list.IndexByName(u"missing"), -1);
  EXPECT_EQ(list.FindParam(u"Id"), a);
  EXPECT_EQ(list.FindParam(u"x"), nullptr);
}

TEST(TVeParamsInfo, CopyingAnEntryCopiesAllFields) {
  TVeParamsInfo infos;
  TParamDesc param;
  TVeParamInfo* src = infos.Add();
  // The address serves only as a recognisable pointer value for the comparison; the test never
  // reads through it as a field descriptor.
  src->FieldDesc = reinterpret_cast<TKyFieldDesc*>(&param);
  src->Old = true;
  src->ParamName = UnicodeString(u"p");
  src->ParamType = pdOutput;
  src->ParamRef = &param;
  src->StartPosition = 3;
  src->EndPosition = 5;
  TVeParamInfo* dst = infos.Add();
  // SetItem copies into the entry already at index 1, which is why dst, obtained before the call,
  // shows the new values.
  infos.SetItem(1, *src);
  EXPECT_EQ(dst->FieldDesc, src->FieldDesc);
  EXPECT_TRUE(dst->Old);
  EXPECT_EQ(U8(dst->ParamName), "p");
  EXPECT_EQ(dst->ParamType, pdOutput);
  EXPECT_EQ(dst->ParamRef, &param);
  // The source never set this pointer, so the copy has to be null as well.
  EXPECT_EQ(dst->SB, nullptr);
  EXPECT_EQ(dst->StartPosition, 3);
  EXPECT_EQ(dst->EndPosition, 5);
}

TEST(TParamDesc, MaxStringSizeComesFromTheConnection) {
  fake::TFakeConnection connection;
  TParamDesc p;
  // The connection is passed with each call; the fake one gives 0 for a new descriptor whose type
  // is still unset.
  EXPECT_EQ(p.GetMaxStringSize(&connection), 0);
}

}  // namespace
