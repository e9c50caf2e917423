// Parameters of a command: descriptors with scalar values or item arrays, their list, and
// the marker positions of the text to execute.
#include "KyAccess.h"

#include "RtlExcept.h"

#include <utility>

namespace {

[[noreturn]] void ArrayIndexError() { throw ERangeError(UnicodeString(u"Array index out of range")); }

// The shared object a Variant refers to; nil for any other value (never asserts).
TSharedObject* ReferencedObject(const Variant& v) {
  return v.VType() == varByRef ? TSharedObject::FromVariant(v) : nullptr;
}

// An unassigned value and an explicit Null count alike.
bool IsNullValue(const Variant& v) noexcept { return v.IsEmpty() || v.IsNull(); }

// A text or byte value that a new blob must keep.
void FillBlob(TBlob& blob, const Variant& v) {
  // The variant's type picks the setter, so bytes, ANSI text and wide text each arrive in their
  // own form. Any other type leaves the blob as it was created.
  const TVarType t = v.VType();
  if (t == (varArray | varByte)) {
    blob.SetAsBytes(v.Bytes());
  } else if (t == varString) {
    blob.SetAsAnsiString(v.AsAnsiString());
  } else if (t == varUString || t == varOleStr) {
    blob.SetAsWideString(v.AsString());
  }
}

// Must list the same types as FillBlob: a type accepted here but not handled there would give an
// empty blob in place of the value.
bool ItemHasKeepableValue(const Variant& v) noexcept {
  const TVarType t = v.VType();
  return t == (varArray | varByte) || t == varString || t == varUString || t == varOleStr;
}

}  // namespace

// ---- TParamDesc -------------------------------------------------------------------------------

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() {
  // FreeBuffer of the type the parameter has now; an owned object of an earlier type that
  // the setters did not get to drop is released as well.
  FreeBuffer();
  if (FParamObject) std::exchange(FParamObject, nullptr)->Release();
}

// With rows, the index must lie within them. A scalar may be read at any index from 0 up, so index
// 5 yields the same single value, but it can be written only at index 0.
void TParamDesc::CheckIndex(Integer index, bool forWrite) const {
  if (index < 0) ArrayIndexError();
  if (FItems) {
    if (index >= static_cast<Integer>(FItems->size())) ArrayIndexError();
  } else if (forWrite && index > 0) {
    ArrayIndexError();
  }
}

const Variant& TParamDesc::ItemRef(Integer index) const {
  CheckIndex(index, false);
  return FItems ? (*FItems)[static_cast<size_t>(index)] : FData;
}

// Rows exist only from size 2 up; sizes 0 and 1 use the scalar FData. The rest of the class
// therefore takes a set FItems as the sign of the array form.
void TParamDesc::AllocBuffer() {
  if (FArraySize >= 2) {
    FData.Clear();
    FItems = std::make_unique<TVariantArray>(static_cast<size_t>(FArraySize));
  }
}

// References are released first, while the rows and the type that tells whether they are owned are
// still in place. A plain scalar value survives this call; only rows are dropped and the parameter
// marked null. FArraySize is left to the caller.
void TParamDesc::FreeBuffer() {
  FreeObject();
  if (FItems) {
    FItems.reset();
    FData.Clear();
    FIsNull = true;
  }
}

// A scalar answers from its flag, a row from its own value. For object types, a row with no object
// is null, a blob is asked itself, and any other object counts as not null.
bool TParamDesc::GetItemNull(Integer index) const {
  if (!FItems) {
    CheckIndex(index, false);
    return GetNull();
  }
  const Variant& item = ItemRef(index);
  if (IsObjectValue() && item.VType() == varByRef) {
    TSharedObject* obj = ReferencedObject(item);
    if (!obj) return true;
    if (auto* blob = dynamic_cast<TBlob*>(obj)) return blob->IsNull();
    return false;
  }
  return IsNullValue(item);
}

void TParamDesc::SetItemNull(Integer index, bool value) {
  // There is nothing to do for false: a row stops being null when it is given a value.
  if (!value) return;
  if (!FItems) {
    CheckIndex(index, false);
    // Only the flag changes; the scalar value stays in FData.
    SetNull(true);
    return;
  }
  Variant& item = *GetItemPtr(index);
  if (IsObjectValue()) {
    TSharedObject* obj = ReferencedObject(item);
    if (auto* blob = dynamic_cast<TBlob*>(obj)) {
      // A blob is emptied but stays in its row, so the row's reference remains valid for whoever
      // fills it next.
      blob->Clear();
      return;
    }
    if (obj) {
      // The row lets go of the object before the release, which may destroy it.
      item = Null();
      obj->Release();
      return;
    }
  }
  item.Clear();
}

// Hands out the pointer without adding a reference; the parameter goes on owning its own.
TSharedObject* TParamDesc::GetItemObject(Integer index) const { return ReferencedObject(ItemRef(index)); }

// Takes a reference of its own for object types, in FParamObject for a scalar or in the row for an
// array. The scalar's null flag is not changed here; SetItemValue does that.
void TParamDesc::SetItemObject(Integer index, TSharedObject* value) {
  CheckIndex(index, true);
  Variant& item = FItems ? (*FItems)[static_cast<size_t>(index)] : FData;
  if (!IsObjectValue()) {
    // Nothing of this parameter would ever drop a reference: the caller keeps its own.
    if (value) {
      value->ToVariant(item);
    } else {
      item = Null();
    }
    return;
  }
  if (!FItems) {
    // The scalar form keeps its one owned reference in FParamObject.
    if (value ? value == FParamObject && GetObject() == value : !FParamObject && !GetObject()) return;
    // The new reference is taken before the old one is dropped, and the old object is released
    // last, when FData no longer refers to it.
    if (value) value->AddRef();
    TSharedObject* old = std::exchange(FParamObject, value);
    if (value) {
      SetObject(value);
    } else {
      FData = Null();
    }
    if (old) old->Release();
    return;
  }
  TSharedObject* old = ReferencedObject(item);
  // The row already holds its reference to this object; adding another would leave one that
  // nothing releases.
  if (value && old == value) return;
  if (value) {
    value->AddRef();
    value->ToVariant(item);
  } else {
    item = Null();
  }
  if (old) old->Release();
}

Variant TParamDesc::GetItemValue(Integer index) const { return ItemRef(index); }

// A reference for an object type goes through SetItemObject, which does the counting. Other values
// are stored directly, and a reference the row held before is released afterwards.
void TParamDesc::SetItemValue(Integer index, const Variant& value) {
  CheckIndex(index, true);
  if (IsObjectValue() && value.VType() == varByRef) {
    TSharedObject* obj = TSharedObject::FromVariant(value);
    SetItemObject(index, obj);
    // A scalar's flag follows the value, or the server layer would bind NULL for the object.
    if (!FItems) FIsNull = obj == nullptr;
    return;
  }
  if (!FItems) {
    FData.Clear();
    FData = value;
    FIsNull = IsNullValue(value);
    return;
  }
  Variant& item = (*FItems)[static_cast<size_t>(index)];
  // Fetched before the row is cleared, since afterwards the pointer to release could not be found.
  // For non-object types the row owns no reference, so there is none to drop.
  TSharedObject* old = IsObjectValue() ? ReferencedObject(item) : nullptr;
  item.Clear();
  item = value;
  if (old) old->Release();
}

// Copies the description and the null flag, but neither the value nor the rows nor the array size.
void TParamDesc::Assign(const TParamDesc& source) {
  if (&source == this) return;
  FName = source.FName;
  // Through the setter, so that objects of a previous object type are dropped.
  SetDataType(source.FDataType);
  FSubDataType = source.FSubDataType;
  FParamType = source.FParamType;
  FSize = source.FSize;
  FIsNull = source.FIsNull;
  FIsBound = source.FIsBound;
  FConvertEOL = source.FConvertEOL;
  FNational = source.FNational;
}

// Falls back to the scalar form and empties a blob the scalar owns, keeping the blob object
// itself. A plain scalar value is not touched.
void TParamDesc::Clear() {
  if (FArraySize > 1) SetArraySize(1);
  if (FParamObject) {
    if (auto* blob = dynamic_cast<TBlob*>(FParamObject)) blob->Clear();
  }
}

Integer TParamDesc::GetMinDefaultSize() const { return 0; }

// Without a connection there is no limit to ask for, and the answer is 0.
Integer TParamDesc::GetMaxStringSize(TKyConnection* connection) const {
  if (!connection) return 0;
  Variant v;
  connection->GetProp(prMaxStringSize, v);
  return v.AsInteger();
}

void TParamDesc::SetDataType(Word value) {
  if (value == FDataType) return;
  // Must run before FDataType changes, because FreeObject decides by the current type whether
  // references are owned.
  FreeObject();
  if (FItems) {
    FItems.reset();
    FData.Clear();
    // Rows of the old type are replaced by as many unassigned ones: three rows stay three but lose
    // their values. A scalar that is not an object keeps its value.
    AllocBuffer();
  }
  FDataType = value;
}

void TParamDesc::SetSubDataType(Word value) { FSubDataType = value; }

void TParamDesc::SetParamType(TParamDirection value) { FParamType = value; }

// Values are not carried over: going from 3 rows to 5 gives 5 unassigned rows. The new size is set
// between the two calls because AllocBuffer reads it.
void TParamDesc::SetArraySize(Integer value) {
  if (value == FArraySize) return;
  FreeBuffer();
  FArraySize = value;
  AllocBuffer();
}

void TParamDesc::SetSize(Integer value) {
  if (value == FSize) return;
  if (FItems) {
    // A new size rebuilds the rows and loses their values, while a scalar keeps its value.
    FreeBuffer();
    FSize = value;
    AllocBuffer();
  } else {
    FSize = value;
  }
}

// A scalar is returned as it is. Rows are copied into a variant array that starts at 0, so three
// rows have the bounds 0 to 2.
Variant TParamDesc::GetValue() const {
  if (!FItems) return FData;
  Variant arr = VarArrayCreate(0, static_cast<Integer>(FItems->size()) - 1, varVariant);
  for (size_t i = 0; i < FItems->size(); ++i) arr.PutElement(static_cast<Integer>(i), (*FItems)[i]);
  return arr;
}

void TParamDesc::SetValue(const Variant& value) {
  if (FItems) {
    // The rows give way to one value; their object references go with them.
    FreeObject();
    FItems.reset();
    FArraySize = 1;
  }
  FData.Clear();
  FData = value;
  FIsNull = IsNullValue(value);
}

// Takes over the references inside the items without adding any, so the caller must not release
// them. Two or more items become rows, one becomes the scalar, and none leaves a null scalar with
// array size 0.
void TParamDesc::TakeItems(TVariantArray items) {
  FreeBuffer();
  const auto count = static_cast<Integer>(items.size());
  if (count >= 2) {
    FItems = std::make_unique<TVariantArray>(std::move(items));
    FArraySize = count;
    FData.Clear();
    // In array form each row tells for itself whether it is null, so the common flag is off.
    FIsNull = false;
    return;
  }
  FArraySize = count;
  FData.Clear();
  FIsNull = true;
  if (count == 1) {
    Variant& only = items.front();
    if (IsObjectValue() && only.VType() == varByRef) {
      // The reference handed over becomes the scalar's owned one.
      TSharedObject* obj = ReferencedObject(only);
      if (FParamObject) std::exchange(FParamObject, nullptr)->Release();
      FParamObject = obj;
      if (obj) SetObject(obj);
      FIsNull = obj == nullptr;
    } else {
      FData = std::move(only);
      FIsNull = IsNullValue(FData);
    }
  }
}

void TParamDesc::SetValueArr(TVariantArray items) { TakeItems(std::move(items)); }

void TParamDesc::SetObjectArr(TVariantArray items) { TakeItems(std::move(items)); }

// The pointer gives direct access: writing through it updates neither the null flag nor a
// reference count. It becomes invalid when the rows are replaced.
Variant* TParamDesc::GetItemPtr(Integer index) {
  CheckIndex(index, true);
  return FItems ? &(*FItems)[static_cast<size_t>(index)] : &FData;
}

// Makes sure that each value of an object type has an object behind it, creating a blob where
// there is none and moving text or bytes already stored into it.
void TParamDesc::CheckObject() {
  if (!IsObjectValue()) return;
  const bool unicode = FDataType == dtWideMemo;
  if (!FItems) {
    if (FParamObject || GetObject()) return;
    TSharedRef<TBlob> blob = NewShared<TBlob>(unicode);
    // The value is copied into the blob first, because SetObject then overwrites FData with the
    // reference.
    if (ItemHasKeepableValue(FData)) FillBlob(*blob, FData);
    // The reference from creation becomes the one FParamObject owns, so no AddRef is needed.
    FParamObject = blob.Detach();
    SetObject(FParamObject);
    return;
  }
  for (size_t i = 0; i < FItems->size(); ++i) {
    Variant& item = (*FItems)[i];
    if (ReferencedObject(item)) continue;
    TSharedRef<TBlob> blob = NewShared<TBlob>(unicode);
    if (ItemHasKeepableValue(item)) FillBlob(*blob, item);
    // The item takes its own reference; the creation reference goes with blob.
    SetItemObject(static_cast<Integer>(i), blob.Get());
  }
}

// Releases only what the parameter owns. A scalar reference in FData without a matching
// FParamObject is not counted and stays as it is.
void TParamDesc::FreeObject() {
  if (!IsObjectValue()) return;
  if (!FItems) {
    if (FParamObject) {
      // The value must not go on referring to the object once it is gone.
      if (ReferencedObject(FData) == FParamObject) FData.Clear();
      std::exchange(FParamObject, nullptr)->Release();
    }
    return;
  }
  for (Variant& item : *FItems) {
    if (TSharedObject* obj = ReferencedObject(item)) {
      item = Null();
      obj->Release();
    }
  }
}

// Decides ownership throughout the class: references are counted for these four types only, and a
// reference stored under another type remains the caller's business.
bool TParamDesc::IsObjectValue() const {
  return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtWideMemo || FDataType == dtObject;
}

TSharedObject* TParamDesc::GetObject() const { return ReferencedObject(FData); }

// Changes the value only. Counting and FParamObject are up to the caller.
void TParamDesc::SetObject(TSharedObject* value) {
  FData.Clear();
  if (value) value->ToVariant(FData);
}

bool TParamDesc::GetNull() const { return FIsNull; }

void TParamDesc::SetNull(bool value) { FIsNull = value; }

void TParamDesc::SetIsBound(bool value) { FIsBound = value; }

bool TParamDesc::GetNational() const { return FNational; }

void TParamDesc::SetNational(bool value) { FNational = value; }

bool TParamDesc::NeedAssignScalarValues() const { return false; }

bool TParamDesc::NeedAssignObjectValues() const { return false; }

// ---- TParamDescs ------------------------------------------------------------------------------

namespace {

// Folds only the letters a to z, for example 'a' 97 to 'A' 65. All other characters, accented
// letters among them, must match exactly.
bool SameTextAscii(UnicodeStringView a, UnicodeStringView b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The first match wins when a name occurs twice. Empty list entries are skipped, and -1 means not
// found.
Integer TParamDescs::IndexByName(UnicodeStringView name) const {
  for (Integer i = 0; i < Count(); ++i) {
    const TParamDesc* p = GetItems(i);
    if (p && SameTextAscii(p->GetName(), name)) return i;
  }
  return -1;
}

TParamDesc* TParamDescs::FindParam(UnicodeStringView name) const {
  const Integer i = IndexByName(name);
  return i >= 0 ? GetItems(i) : nullptr;
}

// ---- TVeParamInfo -----------------------------------------------------------------------------

void TVeParamInfo::Assign(const TPersistent* source) {
  // A source of another class is left to the base; assigning an object to itself changes nothing.
  if (auto* src = dynamic_cast<const TVeParamInfo*>(source)) {
    if (src == this) return;
    FieldDesc = src->FieldDesc;
    Old = src->Old;
    ParamName = src->ParamName;
    ParamType = src->ParamType;
    ParamRef = src->ParamRef;
    SB = src->SB;
    StartPosition = src->StartPosition;
    EndPosition = src->EndPosition;
    return;
  }
  TCollectionItem::Assign(source);
}
