// Data-type codes, field descriptors and the field list.
#include "MemData.h"

#include <gtest/gtest.h>

namespace {

// One row of the size table: a type code, the declared length handed in, and the buffer size
// GetBufferSize must answer for the pair.
struct BufferSizeCase {
  Word dataType;
  Integer length;
  Integer size;
};

class BufferSize : public ::testing::TestWithParam<BufferSizeCase> {};

// The code and length are streamed into the message because gtest names the instances by index,
// which alone does not tell which type failed.
TEST_P(BufferSize, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(TDataClass::Instance().GetBufferSize(c.dataType, c.length), c.size)
      << "code " << c.dataType << " length " << c.length;
}

// For some codes the length counts: dtString 10 gives 10 + 3 = 13, dtWideString 10 gives (10 + 2)
// * 2 = 24, dtBytes 16 gives 16 + 2 = 18, dtFMTBCD 32 gives 34. For others it is ignored: dtGuid
// answers 41 for length 0 and for 100, and dtExtString 500 needs 10. dtInt8 and dtUInt8 take 2
// bytes, as the 16-bit types do. Codes 100 and 125 answer 8, whatever the length in the row.
INSTANTIATE_TEST_SUITE_P(
    Codes, BufferSize,
    ::testing::Values(
        BufferSizeCase{dtString, 0, 3}, BufferSizeCase{dtString, 10, 13},
        BufferSizeCase{dtExtString, 500, 10}, BufferSizeCase{dtWideString, 0, 4},
        BufferSizeCase{dtWideString, 10, 24}, BufferSizeCase{dtExtWideString, 7, 10},
        BufferSizeCase{dtFixedChar, 20, 8}, BufferSizeCase{dtFixedWideChar, 20, 8},
        BufferSizeCase{dtInt8, 0, 2}, BufferSizeCase{dtInt16, 0, 2}, BufferSizeCase{dtInt32, 0, 4},
        BufferSizeCase{dtInt64, 0, 8}, BufferSizeCase{dtUInt8, 0, 2}, BufferSizeCase{dtUInt16, 0, 2},
        BufferSizeCase{dtUInt32, 0, 4}, BufferSizeCase{dtUInt64, 0, 8}, BufferSizeCase{dtSingle, 0, 4},
        BufferSizeCase{dtFloat, 0, 8}, BufferSizeCase{dtExtended, 0, 8}, BufferSizeCase{dtMoney, 0, 8},
        BufferSizeCase{dtCurrency, 0, 8}, BufferSizeCase{dtFMTBCD, 32, 34}, BufferSizeCase{dtDate, 0, 8},
        BufferSizeCase{dtTime, 0, 8}, BufferSizeCase{dtDateTime, 0, 8},
        BufferSizeCase{dtSQLTimeStamp, 0, 16}, BufferSizeCase{dtSQLTimeStampOffset, 0, 20},
        BufferSizeCase{dtBoolean, 0, 2}, BufferSizeCase{dtBytes, 16, 18},
        BufferSizeCase{dtVarBytes, 16, 18}, BufferSizeCase{29, 0, 8},
        BufferSizeCase{dtExtVarBytes, 16, 10}, BufferSizeCase{dtBlob, 0, 8}, BufferSizeCase{dtMemo, 0, 8},
        BufferSizeCase{dtWideMemo, 0, 8}, BufferSizeCase{dtVariant, 0, 8}, BufferSizeCase{dtObject, 0, 8},
        BufferSizeCase{dtReference, 0, 8}, BufferSizeCase{dtArray, 0, 8}, BufferSizeCase{dtTable, 0, 8},
        BufferSizeCase{dtGuid, 0, 41}, BufferSizeCase{dtGuid, 100, 41}, BufferSizeCase{dtCursor, 0, 8},
        BufferSizeCase{dtUnknown, 0, 8}, BufferSizeCase{100, 50, 8}, BufferSizeCase{125, 0, 8}));

// Expected flags for one type code. There is no column for FIsObject, because with the plain
// TDataClass the test expects false in every row.
struct PredicateCase {
  Word dataType;
  bool blob, shared, complex, valueLen;
};

class Predicates : public ::testing::TestWithParam<PredicateCase> {};

// SetDataType is the one call made here, so the flags read afterwards must have been worked out
// inside it. Code that writes FDataType directly would leave them as they were.
TEST_P(Predicates, CachedBySetDataType) {
  const auto& c = GetParam();
  TFieldDesc f(&TDataClass::Instance());
  f.SetDataType(c.dataType);
  EXPECT_EQ(f.FDataType, c.dataType);
  EXPECT_EQ(f.FIsBlob, c.blob);
  EXPECT_FALSE(f.FIsObject);
  EXPECT_EQ(f.FIsSharedObject, c.shared);
  EXPECT_EQ(f.FIsComplex, c.complex);
  EXPECT_EQ(f.FHasValueLen, c.valueLen);
}

// Blob, memo and wide memo are shared and complex and carry no value length. The Ext string and
// byte types are complex without being shared, and dtVariant is complex with no length. dtObject
// gets no flag at all from the core class, nor does code 105.
INSTANTIATE_TEST_SUITE_P(
    Codes, Predicates,
    ::testing::Values(PredicateCase{dtString, false, false, false, true},
                      PredicateCase{dtExtString, false, false, true, true},
                      PredicateCase{dtWideString, false, false, false, true},
                      PredicateCase{dtExtWideString, false, false, true, true},
                      PredicateCase{dtFixedChar, false, false, false, true},
                      PredicateCase{dtFixedWideChar, false, false, false, true},
                      PredicateCase{dtInt32, false, false, false, false},
                      PredicateCase{dtBytes, false, false, false, true},
                      PredicateCase{dtVarBytes, false, false, false, true},
                      PredicateCase{dtExtVarBytes, false, false, true, true},
                      PredicateCase{dtBlob, true, true, true, false},
                      PredicateCase{dtMemo, true, true, true, false},
                      PredicateCase{dtWideMemo, true, true, true, false},
                      PredicateCase{dtVariant, false, false, true, false},
                      PredicateCase{dtObject, false, false, false, false},
                      PredicateCase{dtGuid, false, false, false, true},
                      PredicateCase{dtCursor, false, false, false, false},
                      PredicateCase{105, false, false, false, false}));

// A record-set class that adds a shared-object code of its own.
class TExtClass : public TDataClass {
public:
  // One override is enough to change three flags: the test below sees code 120 as object, shared
  // object and complex.
  bool IsObjectDataType(Word DataType) const override { return DataType == 120; }
};

TEST(FieldDescTest, PredicatesComeFromTheRecordSetClass) {
  // Declared before the descriptor that is given its address, so it is destroyed after it.
  TExtClass ext;
  TFieldDesc f(&ext);
  f.SetDataType(120);
  EXPECT_TRUE(f.FIsObject);
  EXPECT_TRUE(f.FIsSharedObject);
  EXPECT_TRUE(f.FIsComplex);
  EXPECT_FALSE(f.FIsBlob);
  TFieldDesc core(nullptr);  // nil stands for the core store
  // The same code 120 means nothing special to the core class, which shows that the answer depends
  // on the class given to the constructor and not on the number.
  core.SetDataType(120);
  EXPECT_FALSE(core.FIsComplex);
}

// Starting values of a fresh descriptor, then the map getters. With no mapping set, GetMapLength
// and GetMapDataType fall back on the field's own length and type.
TEST(FieldDescTest, NewDescriptor) {
  auto f = TDataClass::Instance().CreateFieldDesc();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FRecordSetClass, &TDataClass::Instance());
  EXPECT_TRUE(f->FUpdateable);
  EXPECT_EQ(f->FActualFieldNo, -1);
  EXPECT_EQ(f->FDataType, 0);
  EXPECT_EQ(f->FFieldDescKind, fdkData);
  EXPECT_EQ(f->FObjectType, nullptr);
  EXPECT_FALSE(f->FHasValueLen);
  // Written before SetDataType on purpose: the 12 read back below shows that changing the type
  // leaves the length alone.
  f->FLength = 12;
  f->SetDataType(dtString);
  f->SetSubDataType(101);
  EXPECT_EQ(f->GetMapLength(), 12);
  EXPECT_EQ(f->GetMapDataType(), dtString);
  EXPECT_EQ(f->FSubDataType, 101);
}

// The descriptor holds a counted reference of its own. Each object starts at 1 for the local
// variable, so 2 means the descriptor holds it as well.
TEST(FieldDescTest, ObjectTypeReference) {
  auto a = NewShared<TVariantObject>();
  auto b = NewShared<TVariantObject>();
  {
    // The inner block ends the descriptor's life while a and b still exist, so the count after it
    // shows the release made by the destructor.
    TFieldDesc f(nullptr);
    f.SetObjectType(a.Get());
    EXPECT_EQ(a->RefCount(), 2);
    // Setting the same object again must neither add a second reference nor drop the one held.
    f.SetObjectType(a.Get());
    EXPECT_EQ(a->RefCount(), 2);
    // A replacement releases the old object (a goes from 2 to 1) and takes the new one (b goes
    // from 1 to 2).
    f.SetObjectType(b.Get());
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 2);
  }
  EXPECT_EQ(b->RefCount(), 1);
}

// ---- TFieldDescs --------------------------------------------------------------------

class FieldListTest : public ::testing::Test {
protected:
  // Appends a descriptor and returns a plain pointer to it. The list owns the object, so the
  // pointer is good until the entry is deleted or the fixture ends. Field numbers start at 1: the
  // first call sees Count() 0 and stores 1.
  TFieldDesc* Add(const UnicodeString& name, const UnicodeString& actualName) {
    auto f = TDataClass::Instance().CreateFieldDesc();
    f->FName = name;
    f->FActualName = actualName;
    f->FFieldNo = static_cast<Word>(fields.Count() + 1);
    // Taken before the move, since f no longer holds the descriptor afterwards.
    TFieldDesc* raw = f.get();
    fields.Add(std::move(f));
    return raw;
  }
  TFieldDescs fields;
};

// FindField makes one pass over FName and, if that finds nothing, a second over FActualName, both
// without regard to case. "id" therefore gives the first field, shown as "ID", although the second
// field's server name is spelled exactly "id".
TEST_F(FieldListTest, VisibleNamesFirstThenServerNames) {
  TFieldDesc* id = Add(u"ID", u"ID");
  TFieldDesc* id1 = Add(u"id_1", u"id");  // renamed duplicate
  TFieldDesc* renamed = Add(u"n1", u"col");
  TFieldDesc* col = Add(u"col", u"zzz");
  EXPECT_EQ(fields.FindField(u"id_1"), id1);
  EXPECT_EQ(fields.FindField(u"ID"), id);
  EXPECT_EQ(fields.FindField(u"id"), id);
  EXPECT_EQ(fields.FindField(u"ID_1"), id1);
  // A visible name wins over an earlier field's server name.
  EXPECT_EQ(fields.FindField(u"col"), col);
  // "COL" matches the third field's server name and the fourth field's visible name when case is
  // ignored. The fourth wins although it stands later in the list.
  EXPECT_EQ(fields.FindField(u"COL"), col);
  // Found by its server name when no field shows that name.
  EXPECT_EQ(fields.FindField(u"zzz"), col);
  EXPECT_EQ(fields.FindField(u"N1"), renamed);
  EXPECT_EQ(fields.FindField(u"missing"), nullptr);
  EXPECT_EQ(fields.FindField(u""), nullptr);
  EXPECT_EQ(fields.GetItems(1), id1);
  // Four fields were added, so 3 is the last valid index and 4 raises.
  EXPECT_THROW(fields.GetItems(4), EListError);
}

TEST_F(FieldListTest, CaseFoldingIsNotAsciiOnly) {
  TFieldDesc* f = Add(u"Stra\u00dfe_\u00c4", u"x");
  EXPECT_EQ(fields.FindField(u"STRA\u00dfE_\u00e4"), f);
}

TEST_F(FieldListTest, ChildFieldsAreSkippedByVisibleName) {
  TFieldDesc* parent = Add(u"P", u"P");
  TFieldDesc* child = Add(u"A", u"A");
  // Both the parent pointer and the flag are set by hand here, since Add makes top-level fields.
  child->FParentField = parent;
  child->FHasParent = true;
  TFieldDesc* top = Add(u"x", u"a");
  // The child is not top-level: the visible-name pass passes it by, the server-name pass
  // finds the first field with that server name, which is the child.
  EXPECT_EQ(fields.FindField(u"A"), child);
  // Once a top-level field shows the name, the first pass finds it and the child's server name is
  // no longer reached.
  top->FName = UnicodeString(u"a");
  EXPECT_EQ(fields.FindField(u"A"), top);
}

TEST_F(FieldListTest, NilEntriesAreSkipped) {
  // The cast selects the raw-pointer form of Add, while the helper above hands over an owning
  // pointer. The nil still takes index 0, so the field added next gets number 2.
  fields.Add(static_cast<TObject*>(nullptr));
  TFieldDesc* f = Add(u"F", u"F");
  EXPECT_EQ(fields.FindField(u"f"), f);
}

// The object's count serves as the witness: it can drop from 2 to 1 only if the descriptor was
// really destroyed and not merely taken off the list.
TEST_F(FieldListTest, DeletingADescriptorFreesIt) {
  Add(u"a", u"a");
  auto obj = NewShared<TVariantObject>();
  fields.GetItems(0)->SetObjectType(obj.Get());
  EXPECT_EQ(obj->RefCount(), 2);
  fields.Delete(0);  // the descriptor goes, and with it its reference
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_EQ(fields.Count(), 0);
}

}  // namespace
