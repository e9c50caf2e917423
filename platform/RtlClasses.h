// Object model and containers of the run-time library: the root class TObject with its
// class-name chain, TPersistent (Assign), the pointer list TList with its notifications,
// the string list TStringList (sorted or not, objects, case switch, name=value lines) and
// TCollection.
#pragma once

#include "RtlExcept.h"
#include "RtlTypes.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

// ---- Classes ---------------------------------------------------------------------------------

// The run-time description of a class: its name and its base class. Compared by pointer
// within one module; by name across modules (see GetIsClassByName of the core library).
struct TClassInfo {
  const char* Name;
  const TClassInfo* Parent;
};
using TClass = const TClassInfo*;

// Gives a class derived from TObject its class information. Write it at the start of the
// class body; the access after it is public.
//   class TFoo : public TBar { RTL_CLASS(TFoo, TBar) ... };
#define RTL_CLASS(Self, Base)                                                       \
 public:                                                                            \
  using RtlClassSelf = Self;                                                        \
  static ::TClass StaticClass() noexcept {                                          \
    static const ::TClassInfo info{#Self, Base::StaticClass()};                     \
    return &info;                                                                   \
  }                                                                                 \
  ::TClass ClassType() const noexcept override { return StaticClass(); }

class TObject {
public:
  TObject() = default;
  virtual ~TObject() = default;

  static TClass StaticClass() noexcept;
  virtual TClass ClassType() const noexcept { return StaticClass(); }

  UnicodeString ClassName() const;
  // Exact name of this object's class (case-sensitive).
  bool ClassNameIs(std::string_view name) const noexcept;
  // True when this object's class is cls or derives from it (pointer identity).
  bool InheritsFrom(TClass cls) const noexcept;
  // The class name unless a derived class gives a text of its own.
  virtual UnicodeString ToString() const;

protected:
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
};

// True when cls is base or derives from it.
bool ClassInheritsFrom(TClass cls, TClass base) noexcept;
UnicodeString ClassNameOf(TClass cls);

// Whether T describes itself with RTL_CLASS (a class without it answers its base's class).
template <class T>
constexpr bool HasOwnClassInfo() {
  if constexpr (requires { typename T::RtlClassSelf; })
    return std::is_same_v<typename T::RtlClassSelf, T>;
  else
    return false;
}

// Checked downcast: nullptr stays nullptr; an object of another class raises EInvalidCast.
// The class chain answers first: it compares pointers, where the C++ run-time's search
// compares type names (its cost showed in per-value getters). When the chain does not know
// the class (a class of another module) the run-time decides, as always.
template <class T>
T* ObjectAs(TObject* obj) {
  if (!obj) return nullptr;
  if constexpr (HasOwnClassInfo<T>())
    if (obj->InheritsFrom(T::StaticClass())) return static_cast<T*>(obj);
  if (auto* p = dynamic_cast<T*>(obj)) return p;
  InvalidCastError();
}
template <class T>
const T* ObjectAs(const TObject* obj) {
  if (!obj) return nullptr;
  if constexpr (HasOwnClassInfo<T>())
    if (obj->InheritsFrom(T::StaticClass())) return static_cast<const T*>(obj);
  if (auto* p = dynamic_cast<const T*>(obj)) return p;
  InvalidCastError();
}

// An object that can copy another's content. Assign asks the source to AssignTo this
// object; the default AssignTo fails with EConvertError "Cannot assign a <source class> to
// a <destination class>" ("nil" for a missing source).
class TPersistent : public TObject {
  RTL_CLASS(TPersistent, TObject)
  virtual void Assign(const TPersistent* source);

protected:
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

// ---- TList -----------------------------------------------------------------------------------

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

// A list of untyped pointers. A derived class may replace Notify to learn of changes:
//  - lnAdded after Add / Insert, and for the new item when Put changes an entry;
//  - lnDeleted after Delete / Remove, for every entry when Clear (or SetCount with a
//    smaller count) drops it (last entry first), and for the old item when Put changes an
//    entry to a different pointer;
//  - lnExtracted after Extract.
// Nil entries are never reported, and Put with the pointer already there reports nothing.
// Notify runs once the entry is already out of (or in) the list.
// The destructor empties the list without notifications: a derived class whose Notify
// matters at destruction (an owning list) calls Clear() in its own destructor.
// Index errors raise EListError "List index out of bounds (<index>)".
class TList : public TObject {
  RTL_CLASS(TList, TObject)
  TList() = default;
  ~TList() override = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  Integer Add(void* item);
  void Insert(Integer index, void* item);
  void Delete(Integer index);
  // Deletes the first entry equal to item; answers its former index or -1.
  Integer Remove(void* item);
  // Takes the first entry equal to item out of the list; answers it, or nullptr.
  void* Extract(void* item);
  virtual void Clear();
  Integer IndexOf(const void* item) const;
  void* Get(Integer index) const;
  void Put(Integer index, void* item);
  void* operator[](Integer index) const { return Get(index); }
  void* First() const { return Get(0); }
  void* Last() const { return Get(Count() - 1); }
  void Exchange(Integer index1, Integer index2);
  void Move(Integer curIndex, Integer newIndex);
  // Drops nil entries (without notifications).
  void Pack();
  // compare answers < 0, 0, > 0; the order of equal items is kept.
  void Sort(const std::function<int(const void*, const void*)>& compare);

  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  // Growing adds nil entries; shrinking deletes entries from the end (notified).
  void SetCount(Integer count);
  Integer Capacity() const noexcept { return static_cast<Integer>(FItems.capacity()); }
  void SetCapacity(Integer capacity);

  const std::vector<void*>& List() const noexcept { return FItems; }

protected:
  virtual void Notify(void* ptr, TListNotification action);
  virtual void Grow();
  [[noreturn]] virtual void Error(Integer index) const;

private:
  void CheckIndex(Integer index) const;
  std::vector<void*> FItems;
};

// ---- TStringList -------------------------------------------------------------------------------

enum TDuplicates { dupIgnore, dupAccept, dupError };

// An ordered list of strings, each with an optional object.
//  - Sorted: entries stand in ascending order (CompareStrings) and Add puts each new entry
//    at its place; Insert, Put and Exchange on a sorted list raise EListError "Operation not
//    allowed on sorted list". Duplicates (equal under CompareStrings) are refused
//    (dupError: EListError "String list does not allow duplicates"), ignored (dupIgnore:
//    Add answers the index of the one present) or accepted (dupAccept). Duplicates applies
//    to sorted lists only. Find answers the lowest index of equal entries.
//  - CaseSensitive (false at creation): CompareStrings is AnsiCompareStr when true, else
//    AnsiCompareText (see the case-folding policy in RtlSysUtils.h). Changing it re-sorts a
//    sorted list.
//  - OwnsObjects (false at creation): the list frees the objects of entries it deletes,
//    clears or destroys; Put of an object over another frees the old one.
//  - Name=value lines: Names, Values, ValueFromIndex, IndexOfName split at the first '='.
// Index errors raise EListError "List index out of bounds (<index>)".
class TStringList : public TPersistent {
  RTL_CLASS(TStringList, TPersistent)
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
  ~TStringList() override;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  Integer Add(const UnicodeString& s);
  Integer AddObject(const UnicodeString& s, TObject* obj);
  // Adds an entry with an object the list takes over (OwnsObjects must be set).
  Integer AddOwned(const UnicodeString& s, std::unique_ptr<TObject> obj);
  void Insert(Integer index, const UnicodeString& s);
  void InsertObject(Integer index, const UnicodeString& s, TObject* obj);
  void Delete(Integer index);
  void Clear();
  void Exchange(Integer index1, Integer index2);
  // Copies the strings and objects (not the flags; ownership is not transferred).
  void Assign(const TPersistent* source) override;
  void AddStrings(const TStringList& other);

  Integer IndexOf(UnicodeStringView s) const;
  Integer IndexOfObject(const TObject* obj) const;
  // Sorted: binary search, index = match or insertion point. Unsorted: linear, -1 on a miss.
  bool Find(UnicodeStringView s, Integer& index) const;
  void Sort();
  void CustomSort(const std::function<int(const TStringList&, Integer, Integer)>& compare);

  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  const UnicodeString& Get(Integer index) const;
  const UnicodeString& operator[](Integer index) const { return Get(index); }
  void Put(Integer index, const UnicodeString& s);
  TObject* GetObject(Integer index) const;
  void PutObject(Integer index, TObject* obj);
  // Takes the object of an entry out of the list's ownership (the entry stays with nil).
  std::unique_ptr<TObject> ExtractObject(Integer index);

  // Name=value access.
  UnicodeString Names(Integer index) const;
  UnicodeString ValueFromIndex(Integer index) const;
  UnicodeString Values(UnicodeStringView name) const;
  // An empty value deletes the line; otherwise the line is changed or added.
  void SetValue(UnicodeStringView name, const UnicodeString& value);
  Integer IndexOfName(UnicodeStringView name) const;

  // The lines joined with LineBreak after each; setting splits at CR LF, LF or CR.
  UnicodeString Text() const;
  void SetText(UnicodeStringView text);
  // Comma-separated, entries with blanks, commas or quotes in double quotes.
  UnicodeString CommaText() const;
  void SetCommaText(UnicodeStringView text);

  bool Sorted() const noexcept { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const noexcept { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool CaseSensitive() const noexcept { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  bool OwnsObjects() const noexcept { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }
  UnicodeString LineBreak = u"\n";
  char16_t NameValueSeparator = u'=';

  virtual int CompareStrings(UnicodeStringView a, UnicodeStringView b) const;

private:
  struct TItem {
    UnicodeString Str;
    TObject* Obj = nullptr;
  };
  void CheckIndex(Integer index) const;
  void InsertItem(Integer index, const UnicodeString& s, TObject* obj);
  void FreeObject(TObject* obj) noexcept;
  [[noreturn]] void SortedListError() const;

  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
  TDuplicates FDuplicates = dupIgnore;
};

// ---- TCollection --------------------------------------------------------------------------------

class TCollection;

// An item of a TCollection; the collection owns it. Index is its position; ID is unique
// within the collection and never reused.
class TCollectionItem : public TPersistent {
  RTL_CLASS(TCollectionItem, TPersistent)
  TCollectionItem() = default;
  ~TCollectionItem() override = default;

  TCollection* Collection() const noexcept { return FCollection; }
  Integer Index() const;
  Integer ID() const noexcept { return FID; }

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  Integer FID = 0;
};

// An owning list of items made by a factory (the item class). Add and Insert create the
// item; Delete and Clear free it.
class TCollection : public TPersistent {
  RTL_CLASS(TCollection, TPersistent)
  using TItemFactory = std::function<std::unique_ptr<TCollectionItem>()>;

  explicit TCollection(TItemFactory factory);
  // Collection of a given item class (default-constructible).
  template <class T>
  static TItemFactory FactoryOf() {
    return [] { return std::unique_ptr<TCollectionItem>(std::make_unique<T>()); };
  }
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  TCollectionItem* Add();
  TCollectionItem* Insert(Integer index);
  void Delete(Integer index);
  void Clear();
  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  TCollectionItem* GetItem(Integer index) const;
  TCollectionItem* operator[](Integer index) const { return GetItem(index); }
  TCollectionItem* FindItemID(Integer id) const;
  Integer IndexOfItem(const TCollectionItem* item) const;
  // Moves an item to another position.
  void MoveItem(Integer curIndex, Integer newIndex);

  template <class T>
  T* ItemAs(Integer index) const { return ObjectAs<T>(GetItem(index)); }

private:
  void CheckIndex(Integer index) const;
  TItemFactory FFactory;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
  Integer FNextID = 0;
};
