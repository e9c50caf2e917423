// Builders of small record stores for the record-store tests: a field list given as
// (name, type, length, scale, fixed) rows, laid out the way the metadata builders do it.
#pragma once

#include "MemData.h"

#include <initializer_list>
#include <memory>

struct TTestField {
  const char16_t* Name;
  Word DataType;
  Word Length = 0;
  Word Scale = 0;
  bool Fixed = false;
};

// Appends descriptors to Data's field list (field numbers continue the list) and lays out
// the record; the store must not build its fields itself.
inline void AddTestFields(TData& Data, std::initializer_list<TTestField> Fields) {
  for (const TTestField& t : Fields) {
    std::unique_ptr<TFieldDesc> f = Data.CreateFieldDesc();
    f->FName = t.Name;
    f->FActualName = t.Name;
    f->SetDataType(t.DataType);
    f->FLength = t.Length;
    f->FScale = t.Scale;
    f->FFixed = t.Fixed;
    f->FSize = Data.GetBufferSize(t.DataType, t.Length);
    f->FFieldNo = static_cast<Word>(Data.Fields().Count() + 1);
    Data.Fields().Add(std::unique_ptr<TObject>(std::move(f)));
  }
  Data.InitFields();
}

// An in-memory store with the given fields.
inline std::unique_ptr<TMemData> MakeTestStore(std::initializer_list<TTestField> Fields) {
  auto data = std::make_unique<TMemData>();
  data->SetAutoInitFields(false);
  AddTestFields(*data, Fields);
  return data;
}

inline TFieldDesc* FieldAt(const TData& Data, Integer Index) { return Data.Fields().GetItems(Index); }
