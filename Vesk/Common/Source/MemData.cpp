// Data types and field descriptors of unit MemData.
#include "MemData.h"

#include "RtlSysUtils.h"

// ---------------------------------------------------------------------------------------
// TDataClass
// ---------------------------------------------------------------------------------------

const TDataClass& TDataClass::Instance() {
  // Built on the first call, so code that runs during static initialisation can already use it;
  // C++11 makes that first call thread-safe.
  static const TDataClass cls;
  return cls;
}

// Slots include the 16-bit length word where the type has one. With Length 10, dtString takes 2 +
// 10 + 1 for the zero byte = 13, dtWideString 2 + 20 + 2 = 24, and dtBytes, which has no
// terminator, 12. The Ext codes ignore Length: 2 bytes plus an 8-byte heap reference.
Integer TDataClass::GetBufferSize(Word DataType, Integer Length) const {
  switch (DataType) {
    case dtString:
      return Length + 3;
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      return 10;
    case dtWideString:
      return 2 * Length + 4;
    case dtInt8:
    case dtInt16:
    case dtUInt8:
    case dtUInt16:
    case dtBoolean:
      return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
      return 4;
    case dtFMTBCD:
      return 34;
    case dtSQLTimeStamp:
      return 16;
    case dtSQLTimeStampOffset:
      return 20;
    case dtBytes:
    case dtVarBytes:
      return Length + 2;
    case dtGuid:
      return 41;
    default:
      // Object references and 8-byte numbers end here, and so does a code added by a subclass
      // unless its override handles it first.
      return 8;
  }
}

bool TDataClass::IsBlobDataType(Word DataType) const {
  return DataType == dtBlob || DataType == dtMemo || DataType == dtWideMemo;
}

bool TDataClass::IsObjectDataType(Word) const { return false; }

bool TDataClass::IsSharedObjectDataType(Word DataType) const {
  // Both calls are virtual, so a subclass that extends either predicate changes this answer, and
  // that of IsComplexDataType, without overriding them.
  return IsBlobDataType(DataType) || IsObjectDataType(DataType);
}

bool TDataClass::IsComplexDataType(Word DataType) const {
  switch (DataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
    case dtVariant:
      return true;
    default:
      return IsSharedObjectDataType(DataType);
  }
}

bool TDataClass::HasValueLen(Word DataType) const {
  // The range test relies on codes 1 to 6 staying contiguous; a type without a length word must
  // not be numbered among them.
  return (DataType >= dtString && DataType <= dtFixedWideChar) || DataType == dtBytes ||
         DataType == dtVarBytes || DataType == dtExtVarBytes || DataType == dtGuid;
}

const TFieldDescClass& TDataClass::GetFieldDescType() const {
  return TFieldDescClassOf<TFieldDesc>::Instance();
}

std::unique_ptr<TFieldDesc> TDataClass::CreateFieldDesc() const {
  // The descriptor keeps this pointer without owning it, so the class object must outlive it.
  return GetFieldDescType().Create(this);
}

// ---------------------------------------------------------------------------------------
// TFieldDesc
// ---------------------------------------------------------------------------------------

TFieldDesc::TFieldDesc(TRecordSetClass RecordSetClass)
    : FRecordSetClass(RecordSetClass ? RecordSetClass : &TDataClass::Instance()) {}

TFieldDesc::~TFieldDesc() {
  try {
    TSharedObject::Free(std::exchange(FObjectType, nullptr));
  } catch (...) {
    // A destructor lets nothing out; an object type that refuses to go stays allocated.
  }
}

void TFieldDesc::SetDataType(Word Value) {
  FDataType = Value;
  FIsBlob = FRecordSetClass->IsBlobDataType(Value);
  FIsObject = FRecordSetClass->IsObjectDataType(Value);
  FIsSharedObject = FRecordSetClass->IsSharedObjectDataType(Value);
  FIsComplex = FRecordSetClass->IsComplexDataType(Value);
  FHasValueLen = FRecordSetClass->HasValueLen(Value);
}

void TFieldDesc::SetObjectType(TSharedObject* Value) {
  if (Value == FObjectType) return;
  if (Value) Value->AddRef();
  // The new reference is taken before the old one is dropped, in case the old object holds the
  // last other reference to Value. The field is switched first, so if Free raises, it already
  // points to Value.
  TSharedObject::Free(std::exchange(FObjectType, Value));
}

// ---------------------------------------------------------------------------------------
// TFieldDescs
// ---------------------------------------------------------------------------------------

TFieldDesc* TFieldDescs::FindField(UnicodeStringView Name) const {
  const Integer count = Count();
  for (Integer i = 0; i < count; ++i) {
    TFieldDesc* field = GetItems(i);
    if (field && !field->FParentField && AnsiSameText(field->FName, Name)) return field;
  }
  // A separate pass lets a visible name later in the list win over an earlier server name. If
  // field 0 has server name ID and field 3 is visibly named ID, field 3 is returned. Nested fields
  // are skipped above but can match here.
  for (Integer i = 0; i < count; ++i) {
    TFieldDesc* field = GetItems(i);
    if (field && AnsiSameText(field->FActualName, Name)) return field;
  }
  return nullptr;
}
