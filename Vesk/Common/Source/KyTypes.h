// Base types every layer uses: EKyError (an exception with an integer code), TKyObjectList
// (a list that owns its objects) and TIntValueStringList (string keys with integer values,
// unsorted or sorted with a case-insensitive binary search).
#pragma once

#include "RtlClasses.h"
#include "RtlExcept.h"
#include "RtlTypes.h"

#include <memory>
#include <vector>

// An exception with an integer error code beside its message; base of the server errors.
class EKyError : public Exception {
public:
  EKyError(Integer errorCode, UnicodeString msg) : Exception(std::move(msg)), FErrorCode(errorCode) {}
  EKyError(Integer errorCode, std::string_view utf8Msg) : Exception(utf8Msg), FErrorCode(errorCode) {}
  Integer ErrorCode() const noexcept { return FErrorCode; }

private:
  Integer FErrorCode;
};

// A list of objects that it owns: an object leaves the list freed when it is deleted,
// removed, cleared away, overwritten by Put with another object or when the list is
// destroyed; Extract hands it back without freeing. Nil entries are allowed and never
// freed. Owners never free the objects of such a list themselves.
// A derived class that replaces Notify and must see the deletions of the list's own
// destruction calls Clear() in its destructor.
class TKyObjectList : public TList {
  RTL_CLASS(TKyObjectList, TList)
  TKyObjectList() = default;
  ~TKyObjectList() override;

  // Typed forms; the list takes the object over at the call: when the insertion fails
  // (no memory, a bad index) the object is freed before the error passes on.
  Integer Add(TObject* obj);
  Integer Add(std::unique_ptr<TObject> obj) { return Add(obj.release()); }
  void Insert(Integer index, TObject* obj);
  Integer Remove(TObject* obj) { return TList::Remove(obj); }
  // The object is no longer owned: the caller receives it.
  std::unique_ptr<TObject> Extract(TObject* obj);
  TObject* Items(Integer index) const { return static_cast<TObject*>(Get(index)); }
  void SetItems(Integer index, TObject* obj);
  TObject* operator[](Integer index) const { return Items(index); }
  template <class T>
  T* ItemAs(Integer index) const { return static_cast<T*>(Items(index)); }

protected:
  void Notify(void* ptr, TListNotification action) override;

private:
  // Runs store; when it raises, frees obj unless the list holds it by then.
  template <class F>
  auto Adopt(TObject* obj, F store);
};

// One entry of a TIntValueStringList.
struct TIntValueItem {
  UnicodeString Key;  // with its case unchanged
  Integer Value = 0;
};

// Keys compare case-insensitively for ASCII letters only (a-z equal A-Z, every other
// code unit by its value), position by position; a prefix sorts first.
class TIntValueStringList : public TObject {
  RTL_CLASS(TIntValueStringList, TObject)
  TIntValueStringList() = default;
  ~TIntValueStringList() override = default;
  TIntValueStringList(const TIntValueStringList&) = delete;
  TIntValueStringList& operator=(const TIntValueStringList&) = delete;

  const UnicodeString& GetKey(Integer index) const;
  Integer GetValue(Integer index) const;
  Integer Values(Integer index) const { return GetValue(index); }
  Integer GetCount() const noexcept { return static_cast<Integer>(FCodeStrings.size()); }
  Integer Count() const noexcept { return GetCount(); }
  bool Sorted() const noexcept { return FSorted; }

  // Unsorted: the first equal key (index -1 on a miss). Sorted: binary search; the lowest
  // of equal keys, or on a miss the index at which the key would be inserted.
  virtual bool Find(UnicodeStringView key, Integer& index) const;
  // Unsorted: appended (duplicates accepted). Sorted: inserted at its place; a key that is
  // present raises Exception "String "<key>" is already in the list" and adds nothing.
  Integer Add(const UnicodeString& key, Integer value);
  // Inserts at index (0 .. Count) without looking at the sorted flag.
  void Insert(Integer index, const UnicodeString& key, Integer value);
  void Delete(Integer index);
  // Empties the list; the sorted flag stays.
  void Clear();
  // Sorts by key and switches to sorted mode; equal keys stay (their order is not defined).
  void Sort();
  // Clear, then Add of each entry of source in its order (this list's sorted flag rules).
  void Assign(const TIntValueStringList& source);

  static int CompareKeys(UnicodeStringView a, UnicodeStringView b);

protected:
  // Called after every change of the entries (Insert, Add, Delete, Clear, Sort).
  virtual void ListChanged() {}

  std::vector<TIntValueItem> FCodeStrings;
  bool FSorted = false;

private:
  void CheckIndex(Integer index) const;
};
