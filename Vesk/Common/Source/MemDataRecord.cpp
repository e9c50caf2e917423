// Record layout and data lifecycle of unit MemData: TData construction, prepare/open/close,
// the record layout, unique field names, record buffers, complex values and date forms.
#include "MemData.h"
#include "MemDataSlots.h"

#include "CLRClasses.h"
#include "MemUtils.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace memdata_slots;

void TRecBufFree::operator()(void* RecBuf) const noexcept { TData::FreeRecBuf(RecBuf); }

// ---------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------

TData::TData() { TData::CreateDataObjects(); }

TData::~TData() {
  try {
    Close();
    ClearFields();
  } catch (...) {
    // A destructor must not throw; the rows are gone either way.
  }
  TData::FreeDataObjects();
}

void TData::CreateDataObjects() {
  if (!FFields) FFields = std::make_unique<TFieldDescs>();
  if (!FStringHeap) FStringHeap = std::make_unique<TStringHeap>();
}

void TData::FreeDataObjects() {
  FFields.reset();
  FStringHeap.reset();
}

// ---------------------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------------------

void TData::Prepare() {
  InternalPrepare();
  FPrepared = true;
}

void TData::UnPrepare() {
  if (!FPrepared) return;
  // The rows are laid out by the fields about to go, and only those fields tell which of
  // their values to release: the rows go first.
  if (FAutoInitFields) Close();
  FPrepared = false;
  if (FAutoInitFields) ClearFields();
  InternalUnPrepare();
}

void TData::Open() {
  if (FActive) return;
  // A store may hold rows appended while it was closed (the metadata results are filled
  // so); forgetting them with InitData alone would lose their values and blocks.
  FreeData();
  InitData();
  try {
    InternalOpen(false);
  } catch (...) {
    FreeData();
    throw;
  }
  FActive = true;
}

void TData::Close() {
  auto finish = [this] {
    FActive = false;
    FreeData();
    if (FAutoInitFields && !FPrepared) ClearFields();
  };
  try {
    if (FActive) InternalClose();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TData::InternalOpen(bool) {}

void TData::InitData() {
  FBOF = true;
  FEOF = true;
  FRecordCount = 0;
  FRecordNoOffset = 0;
}

void TData::FreeData() {}

void TData::InternalAppend(void*) {}

void TData::GetRecord(void*) { KY_ABSTRACT(); }
void TData::GetNextRecord(void*) { KY_ABSTRACT(); }
void TData::PutRecord(void*) { KY_ABSTRACT(); }
void TData::AppendRecord(void*) { KY_ABSTRACT(); }
void TData::InsertRecord(void*) { KY_ABSTRACT(); }

// ---------------------------------------------------------------------------------------
// Fields and layout
// ---------------------------------------------------------------------------------------

void TData::InitFields() {
  InternalInitFieldDescs();
  InitRecordSize();
}

void TData::ClearFields() {
  if (FFields) FFields->Clear();
}

void TData::InternalInitFieldDescs() {
  if (FAutoInitFields) {
    ClearFields();
    CreateFieldDescs();
    MakeFieldNamesUnique();
  }
  FHasBlobFields = false;
  FHasComplexFields = false;
  for (Integer i = 0; i < FFields->Count(); ++i) {
    const TFieldDesc* f = FFields->GetItems(i);
    if (!f) continue;
    FHasBlobFields = FHasBlobFields || f->FIsBlob;
    FHasComplexFields = FHasComplexFields || f->FIsComplex;
  }
}

Integer TData::GetIndicatorSize() const { return GetIndicatorItemSize() * FFields->Count(); }

void TData::InitRecordSize() {
  const Integer count = FFields->Count();
  Int64 dataSize = 0;
  for (Integer i = 0; i < count; ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    // The null byte is found by the field number: a wrong one would overwrite another
    // field's byte or the data area.
    KY_ASSERT_MSG(f && f->FFieldNo >= 1 && f->FFieldNo <= count, "Invalid field number");
    KY_ASSERT_MSG(f->FSize >= 0, "Invalid field size");
    Int64 offset = dataSize;
    Integer pad = 0;
    if (f->FDataType == dtWideString && (dataSize & 1) != 0) {
      offset = dataSize + 1;
      pad = 1;
    }
    f->FOffset = static_cast<Integer>(offset);
    f->FDataOffset = f->FOffset + (f->FHasValueLen ? 2 : 0);
    dataSize += f->FSize + pad;
    KY_ASSERT_MSG(dataSize < 0x40000000, "Record too large");
  }
  FDataSize = static_cast<Integer>(dataSize);
  FRecordSize = FDataSize + GetIndicatorSize();
  if (FRecordSize & 1) ++FRecordSize;
}

void TData::MakeFieldNamesUnique() {
  std::vector<TFieldDesc*> list;
  list.reserve(static_cast<size_t>(FFields->Count()));
  for (Integer i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f && !f->FParentField) list.push_back(f);
  }
  std::stable_sort(list.begin(), list.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
    const int c = AnsiCompareText(a->FName, b->FName);
    if (c != 0) return c < 0;
    return a->FFieldNo < b->FFieldNo;
  });
  for (size_t i = 1; i < list.size(); ++i) {
    if (AnsiCompareText(list[i - 1]->FName, list[i]->FName) == 0) {
      list[i - 1]->FReserved = true;
      list[i]->FReserved = true;
    }
  }

  Integer j = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* d = list[i];
    if (!d->FReserved && !d->FName.empty()) {
      j = 0;
      continue;
    }
    if (j > 1) {
      // Does the previous name still belong to the same group (its base plus "_<j-1>")?
      const UnicodeString& prev = list[i - 1]->FName;
      const size_t cut = 1 + IntToStr(j - 1).size();
      const UnicodeString base = prev.size() > cut ? prev.substr(0, prev.size() - cut) : UnicodeString();
      // The same case rule as the sort: with ASCII-only folding, a third equal name
      // with non-ASCII letters would open a new group and keep its name.
      if (!AnsiSameText(base, d->FName)) j = 0;
    }
    if (j != 0 || d->FName.empty()) {
      UnicodeString candidate = d->FName + u"_" + IntToStr(j);
      while (FFields->FindField(candidate)) {
        ++j;
        candidate = d->FName + u"_" + IntToStr(j);
      }
      d->FName = std::move(candidate);
    }
    ++j;
  }
}

// ---------------------------------------------------------------------------------------
// Record buffers and complex values
// ---------------------------------------------------------------------------------------

void* TData::AllocRecBuf() const { return Marshal::AllocHGlobal(FRecordSize); }

void TData::FreeRecBuf(void* RecBuf) noexcept { Marshal::FreeHGlobal(RecBuf); }

void TData::InitRecord(void* RecBuf) {
  if (FHasComplexFields) std::memset(RecBuf, 0, static_cast<size_t>(FRecordSize));
  for (Integer i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f && f->FFieldDescKind == fdkData) SetNull(f, RecBuf, true);
  }
}

void TData::CreateComplexFields(void* RecBuf, bool WithBlob) {
  if (!FHasComplexFields) return;
  for (Integer i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f && f->FFieldDescKind == fdkData && f->FIsComplex && (WithBlob || !f->FIsBlob))
      CreateComplexField(RecBuf, f);
  }
}

void TData::FreeComplexFields(void* RecBuf, bool WithBlob) {
  if (!FHasComplexFields) return;
  for (Integer i = 0; i < FFields->Count(); ++i) {
    TFieldDesc* f = FFields->GetItems(i);
    if (f && f->FFieldDescKind == fdkData && f->FIsComplex && (WithBlob || !f->FIsBlob))
      FreeComplexField(RecBuf, f);
  }
}

void TData::CreateComplexField(void* RecBuf, TFieldDesc* Field) {
  Byte* slot = static_cast<Byte*>(RecBuf) + Field->FDataOffset;
  switch (Field->FDataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes:
      WritePtr(slot, nullptr);
      break;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      auto blob = NewShared<TCompressedBlob>(Field->FDataType == dtWideMemo);
      blob->EnableRollback();
      SetBlob(Field, RecBuf, blob.Detach());
      break;
    }
    case dtVariant: {
      auto obj = NewShared<TVariantObject>();
      WritePtr(slot, obj->GetGCHandle());
      obj.Detach();
      break;
    }
    default:
      break;
  }
}

void TData::FreeComplexField(void* RecBuf, TFieldDesc* Field) {
  Byte* slot = static_cast<Byte*>(RecBuf) + Field->FDataOffset;
  switch (Field->FDataType) {
    case dtExtString:
    case dtExtWideString:
    case dtExtVarBytes: {
      // After a wholesale Clear the slots point into released heap blocks: leave them.
      if (FStringHeap->Empty()) break;
      void* buf = ReadPtr(slot);
      if (!buf) break;
      const Word ref = TStringHeap::GetRefCount(buf);
      FStringHeap->DisposeBuf(buf);
      if (ref == TStringHeap::RefOneHolder) WritePtr(slot, nullptr);
      break;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtVariant: {
      TSharedObject* obj = InternalGetObject(slot);
      if (!obj) break;
      const Integer count = obj->RefCount();
      obj->Free();
      if (count == 1) WritePtr(slot, nullptr);
      break;
    }
    default:
      break;
  }
}

TSharedObject* TData::InternalGetObject(const void* DataBuf) {
  return TSharedObject::FromGCHandle(ReadPtr(DataBuf));
}

// ---------------------------------------------------------------------------------------
// Date forms
// ---------------------------------------------------------------------------------------

namespace {

// Day numbers of 0001-01-01 and 9999-12-31: the framework's range. Every value the store
// accepts lies inside it, so that every stored value reads back in each native form.
constexpr Integer kFirstDay = 1;
constexpr Integer kLastDay = 3652059;

[[noreturn]] void InvalidDateTime(double DateTime) {
  throw EConvertError(::Format(u"'%s' is not a valid date and time", FloatToStr(DateTime)));
}

[[noreturn]] void InvalidTimeStamp(const TTimeStamp& ts) {
  throw EConvertError(::Format(u"'%d.%d' is not a valid timestamp", ts.Date, ts.Time));
}

// The time stamp of a date-time double in the framework's range. The magnitude is checked
// before any conversion: beyond it (and for NaN and infinities) the milliseconds no longer
// fit the conversion, and the day number would wrap instead of failing.
TTimeStamp CheckedTimeStamp(double DateTime) {
  if (!(std::fabs(DateTime) < 4.0e6)) InvalidDateTime(DateTime);
  const TTimeStamp ts = DateTimeToTimeStamp(DateTime);
  if (ts.Date < kFirstDay || ts.Date > kLastDay) InvalidDateTime(DateTime);
  return ts;
}

TDateTime CheckedDateTime(const TTimeStamp& ts) {
  if (ts.Date > kLastDay) InvalidTimeStamp(ts);
  return TimeStampToDateTime(ts);  // refuses days before the first and negative times
}

}  // namespace

void TData::GetDateFromBuf(const void* Buf, void* Date, Byte Format) const {
  const double dt = ReadAs<double>(Buf);
  if (Format == 1) {
    WriteAs(Date, dt);
    return;
  }
  // The converters write record values directly: a value from outside the range fails
  // here instead of reading as some other day.
  const TTimeStamp ts = CheckedTimeStamp(dt);
  switch (Format) {
    case 0:
      WriteAs(Date, static_cast<double>(ts.Date) * MSecsPerDay + ts.Time);
      break;
    case 2:
      WriteAs<Integer>(Date, ts.Time);
      break;
    case 3:
      WriteAs<Integer>(Date, ts.Date);
      break;
    default:
      KY_ASSERT_MSG(false, "Invalid date format");
  }
}

void TData::PutDateToBuf(void* Buf, const void* Date, Byte Format) const {
  TTimeStamp ts;
  switch (Format) {
    case 0: {
      const double ms = std::nearbyint(ReadAs<double>(Date));  // halves to even
      // Day numbers are 32-bit: anything beyond them is no time stamp at all.
      if (!(std::fabs(ms) < 2147483647.0 * MSecsPerDay))
        throw EConvertError(::Format(u"'%s' is not a valid timestamp", FloatToStr(ms)));
      const Int64 t = static_cast<Int64>(ms);
      ts.Date = static_cast<Integer>(t / MSecsPerDay);
      ts.Time = static_cast<Integer>(t % MSecsPerDay);
      break;
    }
    case 1: {
      const double dt = ReadAs<double>(Date);
      CheckedTimeStamp(dt);
      WriteAs(Buf, dt);
      return;
    }
    case 2:
      ts.Time = ReadAs<Integer>(Date);
      ts.Date = DateDelta;
      break;
    case 3:
      ts.Time = 0;
      ts.Date = ReadAs<Integer>(Date);
      break;
    default:
      KY_ASSERT_MSG(false, "Invalid date format");
  }
  WriteAs(Buf, CheckedDateTime(ts));
}
