/*
 * Implements the basic object model: class identity through linked class records, assignment
 * between persistent objects, a pointer list, a string list with attached objects, and a
 * collection that owns its items. The pointer list reports changes through Notify, which derived
 * lists can use to react, while the string list frees attached objects itself when it is set to
 * own them. A sorted string list depends on its order for binary search, so operations that would
 * place text freely are refused, and additions go through Find. The collection gets its items from
 * a factory and gives each a number that stays with it when positions change.
 */
#include "RtlClasses.h"

#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>

// ---- TObject ---------------------------------------------------------------------------------

TClass TObject::StaticClass() noexcept {
  // One static record per class makes its address the class identity. The null parent ends the
  // walk in ClassInheritsFrom.
  static const TClassInfo info{"TObject", nullptr};
  return &info;
}

UnicodeString TObject::ClassName() const { return ClassNameOf(ClassType()); }

// Compares the exact name of the object's own class; ancestors do not match, and case matters.
bool TObject::ClassNameIs(std::string_view name) const noexcept {
  TClass c = ClassType();
  return c && c->Name && name == c->Name;
}

bool TObject::InheritsFrom(TClass cls) const noexcept { return ClassInheritsFrom(ClassType(), cls); }

UnicodeString TObject::ToString() const { return ClassName(); }

// Walks from cls up through the parents. A class counts as inheriting from itself, and a null on
// either side gives false.
bool ClassInheritsFrom(TClass cls, TClass base) noexcept {
  for (TClass c = cls; c; c = c->Parent)
    if (c == base) return true;
  return false;
}

UnicodeString ClassNameOf(TClass cls) { return cls && cls->Name ? FromUtf8(cls->Name) : UnicodeString(); }

// ---- TPersistent -------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* source) {
  // The source is asked to copy itself into this object. If it does not know how, the base
  // AssignTo turns back to this object's AssignError, so the message names both classes.
  if (source) {
    source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const {
  if (dest) dest->AssignError(this);
  // Reached with a null dest, as AssignError throws.
  throw EConvertError(u"Cannot assign a " + ClassName() + u" to a nil");
}

void TPersistent::AssignError(const TPersistent* source) const {
  UnicodeString from = source ? source->ClassName() : UnicodeString(u"nil");
  throw EConvertError(u"Cannot assign a " + from + u" to a " + ClassName());
}

// ---- TList -------------------------------------------------------------------------------------

void TList::Error(Integer index) const { ListIndexError(index); }

void TList::CheckIndex(Integer index) const {
  if (index < 0 || index >= Count()) Error(index);
}

void TList::Notify(void*, TListNotification) {}

// Reserves ahead so that repeated adds seldom reallocate: steps of 4 up to a capacity of 8, of 16
// up to 64, and of a quarter beyond that. Capacity 12 asks for 28, and 100 asks for 125.
void TList::Grow() {
  size_t cap = FItems.capacity();
  size_t delta = cap > 64 ? cap / 4 : (cap > 8 ? 16 : 4);
  FItems.reserve(cap + delta);
}

Integer TList::Add(void* item) {
  if (FItems.size() == FItems.capacity()) Grow();
  FItems.push_back(item);
  // Taken before Notify, so the returned index does not depend on what a notification handler does
  // to the list.
  Integer index = Count() - 1;
  // Null entries are stored without a notification, here as in the other methods that report
  // changes.
  if (item) Notify(item, lnAdded);
  return index;
}

void TList::Insert(Integer index, void* item) {
  // An index equal to Count is allowed and appends.
  if (index < 0 || index > Count()) Error(index);
  if (FItems.size() == FItems.capacity()) Grow();
  FItems.insert(FItems.begin() + index, item);
  if (item) Notify(item, lnAdded);
}

void TList::Delete(Integer index) {
  CheckIndex(index);
  void* item = FItems[static_cast<size_t>(index)];
  FItems.erase(FItems.begin() + index);
  // Sent after the entry has left the list, so a handler no longer finds it at this position.
  if (item) Notify(item, lnDeleted);
}

// Takes out the first match and answers the index it had, or -1 when the item is absent.
Integer TList::Remove(void* item) {
  Integer index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

// Like Remove, but reports lnExtracted so that a handler can tell handing an item over from
// deleting it.
void* TList::Extract(void* item) {
  Integer index = IndexOf(item);
  if (index < 0) return nullptr;
  void* found = FItems[static_cast<size_t>(index)];
  FItems.erase(FItems.begin() + index);
  if (found) Notify(found, lnExtracted);
  return found;
}

void TList::Clear() {
  // Must come before SetCapacity, which refuses a capacity below the count. It also sends the
  // deletion notices.
  SetCount(0);
  SetCapacity(0);
}

Integer TList::IndexOf(const void* item) const {
  auto it = std::find(FItems.begin(), FItems.end(), item);
  return it == FItems.end() ? -1 : static_cast<Integer>(it - FItems.begin());
}

void* TList::Get(Integer index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)];
}

void TList::Put(Integer index, void* item) {
  CheckIndex(index);
  void* old = FItems[static_cast<size_t>(index)];
  // Storing the same pointer again sends nothing; otherwise a handler would be told that an item
  // still in the list was deleted.
  if (old == item) return;
  FItems[static_cast<size_t>(index)] = item;
  if (old) Notify(old, lnDeleted);
  if (item) Notify(item, lnAdded);
}

void TList::Exchange(Integer index1, Integer index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
}

// newIndex is the position after the move, counted once the item has been taken out. Moving 0 to 2
// in A B C D gives B C A D. No notification is sent, since the contents stay the same.
void TList::Move(Integer curIndex, Integer newIndex) {
  if (curIndex == newIndex) return;
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  void* item = FItems[static_cast<size_t>(curIndex)];
  FItems.erase(FItems.begin() + curIndex);
  FItems.insert(FItems.begin() + newIndex, item);
}

// Drops null entries and keeps the order of the rest. No notices are needed, because nulls are not
// reported when added either.
void TList::Pack() { FItems.erase(std::remove(FItems.begin(), FItems.end(), nullptr), FItems.end()); }

// Entries that compare equal keep their relative order. The callback must give a consistent
// ordering, with a negative result when the first comes before the second.
void TList::Sort(const std::function<int(const void*, const void*)>& compare) {
  std::stable_sort(FItems.begin(), FItems.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
}

// Growing fills with nulls. Shrinking goes through Delete from the end, so each non-null item is
// reported and nothing has to shift.
void TList::SetCount(Integer count) {
  if (count < 0) throw EListError(u"List count out of bounds (" + IntToStr(count) + u")");
  if (count > Count()) {
    FItems.resize(static_cast<size_t>(count), nullptr);
    return;
  }
  for (Integer i = Count() - 1; i >= count; --i) Delete(i);
}

void TList::SetCapacity(Integer capacity) {
  if (capacity < Count()) throw EListError(u"List capacity out of bounds (" + IntToStr(capacity) + u")");
  if (capacity == 0) {
    // Swapping with an empty vector really releases the memory, which clear() would not.
    std::vector<void*>().swap(FItems);
  } else if (static_cast<size_t>(capacity) > FItems.capacity()) {
    FItems.reserve(static_cast<size_t>(capacity));
  }
}

// ---- TStringList --------------------------------------------------------------------------------

TStringList::~TStringList() {
  if (FOwnsObjects)
    for (TItem& it : FItems) FreeObject(it.Obj);
}

void TStringList::FreeObject(TObject* obj) noexcept { delete obj; }

void TStringList::SortedListError() const {
  throw EListError(UnicodeString(u"Operation not allowed on sorted list"));
}

void TStringList::CheckIndex(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

// The one comparison used for sorting, searching and name lookup, so these agree on what counts as
// equal.
int TStringList::CompareStrings(UnicodeStringView a, UnicodeStringView b) const {
  return FCaseSensitive ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

// Inserts without testing the index or the sort order; callers have settled both.
void TStringList::InsertItem(Integer index, const UnicodeString& s, TObject* obj) {
  FItems.insert(FItems.begin() + index, TItem{s, obj});
}

Integer TStringList::Add(const UnicodeString& s) { return AddObject(s, nullptr); }

// Unsorted lists append and do not look for duplicates. In a sorted list Find supplies the
// position even when the text is absent. With dupAccept a new entry lands before its equals, as
// Find then answers the first of them.
Integer TStringList::AddObject(const UnicodeString& s, TObject* obj) {
  Integer index;
  if (!FSorted) {
    index = Count();
  } else if (Find(s, index)) {
    switch (FDuplicates) {
      case dupIgnore:
        // The existing entry stays as it is and obj is not stored.
        return index;
      case dupError:
        throw EListError(UnicodeString(u"String list does not allow duplicates"));
      case dupAccept:
        break;
    }
  }
  InsertItem(index, s, obj);
  return index;
}

Integer TStringList::AddOwned(const UnicodeString& s, std::unique_ptr<TObject> obj) {
  KY_ASSERT_MSG(FOwnsObjects || !obj, "AddOwned needs a list that owns its objects");
  // The count shows whether the object was taken: with dupIgnore it may not grow, and then obj
  // still owns the object and frees it. The same happens if AddObject throws.
  Integer before = Count();
  Integer index = AddObject(s, obj.get());
  if (Count() > before) obj.release();  // the list holds it now; else dropped with obj
  return index;
}

void TStringList::Insert(Integer index, const UnicodeString& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(Integer index, const UnicodeString& s, TObject* obj) {
  // A caller's position could break the order that Find needs.
  if (FSorted) SortedListError();
  if (index < 0 || index > Count()) ListIndexError(index);
  InsertItem(index, s, obj);
}

void TStringList::Delete(Integer index) {
  CheckIndex(index);
  TObject* obj = FItems[static_cast<size_t>(index)].Obj;
  FItems.erase(FItems.begin() + index);
  // Freed after the entry is gone, so a destructor that looks at the list does not meet a dangling
  // pointer.
  if (FOwnsObjects) FreeObject(obj);
}

void TStringList::Clear() {
  // The entries move to a local vector first; object destructors then see an empty list.
  std::vector<TItem> items;
  items.swap(FItems);
  if (FOwnsObjects)
    for (TItem& it : items) FreeObject(it.Obj);
}

void TStringList::Exchange(Integer index1, Integer index2) {
  if (FSorted) SortedListError();
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
}

void TStringList::Assign(const TPersistent* source) {
  if (auto* other = dynamic_cast<const TStringList*>(source)) {
    // Without this test Clear would empty the source before it is copied.
    if (other == this) return;
    Clear();
    // Strings go through AddObject, so this list's own sorting and duplicate rules apply to them.
    // Settings of the source are not copied.
    AddStrings(*other);
    return;
  }
  TPersistent::Assign(source);
}

void TStringList::AddStrings(const TStringList& other) {
  for (const TItem& it : other.FItems) AddObject(it.Str, it.Obj);
}

// Binary search when sorted, otherwise a scan that answers the first match.
Integer TStringList::IndexOf(UnicodeStringView s) const {
  if (FSorted) {
    Integer index;
    return Find(s, index) ? index : -1;
  }
  for (Integer i = 0; i < Count(); ++i)
    if (CompareStrings(FItems[static_cast<size_t>(i)].Str, s) == 0) return i;
  return -1;
}

Integer TStringList::IndexOfObject(const TObject* obj) const {
  for (Integer i = 0; i < Count(); ++i)
    if (FItems[static_cast<size_t>(i)].Obj == obj) return i;
  return -1;
}

// In a sorted list a miss leaves index at the place where s belongs: "b" in a, c gives 1. In an
// unsorted list a miss gives -1. IndexOf calls back here for sorted lists alone, so the two do not
// recurse endlessly.
bool TStringList::Find(UnicodeStringView s, Integer& index) const {
  if (!FSorted) {
    index = IndexOf(s);
    return index >= 0;
  }
  bool found = false;
  Integer lo = 0, hi = Count() - 1;
  while (lo <= hi) {
    Integer mid = lo + (hi - lo) / 2;
    int c = CompareStrings(FItems[static_cast<size_t>(mid)].Str, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // With hi already at mid - 1 this ends the loop at the match. With dupAccept the search
        // goes on to the left instead and ends at the first equal entry: "b" in a, b, b, c gives
        // 1.
        if (FDuplicates != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

// Reorders the entries but does not set FSorted, so later additions still append.
void TStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& a, const TItem& b) { return CompareStrings(a.Str, b.Str) < 0; });
}

void TStringList::CustomSort(const std::function<int(const TStringList&, Integer, Integer)>& compare) {
  if (FSorted) SortedListError();
  // Sort a permutation, so the callback sees the list as it stands.
  std::vector<Integer> order(FItems.size());
  // Each element is an old index: the order 2, 0, 1 means that the entry at 2 comes first. An
  // exception from the callback leaves the list unchanged.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<Integer>(i);
  std::stable_sort(order.begin(), order.end(), [&](Integer a, Integer b) { return compare(*this, a, b) < 0; });
  std::vector<TItem> sorted;
  sorted.reserve(FItems.size());
  for (Integer i : order) sorted.push_back(FItems[static_cast<size_t>(i)]);
  FItems.swap(sorted);
}

// The reference points into the list and is not valid after entries are added or removed.
const UnicodeString& TStringList::Get(Integer index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].Str;
}

void TStringList::Put(Integer index, const UnicodeString& s) {
  if (FSorted) SortedListError();
  CheckIndex(index);
  FItems[static_cast<size_t>(index)].Str = s;
}

TObject* TStringList::GetObject(Integer index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].Obj;
}

// Allowed on a sorted list, since the order depends on the text alone. The slot gets its new value
// before the old object is freed.
void TStringList::PutObject(Integer index, TObject* obj) {
  CheckIndex(index);
  TObject*& slot = FItems[static_cast<size_t>(index)].Obj;
  if (slot == obj) return;
  TObject* old = slot;
  slot = obj;
  if (FOwnsObjects) FreeObject(old);
}

// The caller takes over the object, while the string stays with an empty slot, so the list will
// not free it later.
std::unique_ptr<TObject> TStringList::ExtractObject(Integer index) {
  CheckIndex(index);
  TObject* obj = FItems[static_cast<size_t>(index)].Obj;
  FItems[static_cast<size_t>(index)].Obj = nullptr;
  return std::unique_ptr<TObject>(obj);
}

// Splits at the first separator. With '=' as separator, "a=b=c" has name "a" and value "b=c"; a
// line without one has neither.
UnicodeString TStringList::Names(Integer index) const {
  const UnicodeString& s = Get(index);
  size_t p = s.find(NameValueSeparator);
  return p == UnicodeString::npos ? UnicodeString() : s.substr(0, p);
}

UnicodeString TStringList::ValueFromIndex(Integer index) const {
  const UnicodeString& s = Get(index);
  size_t p = s.find(NameValueSeparator);
  return p == UnicodeString::npos ? UnicodeString() : s.substr(p + 1);
}

// Scans from the start even in a sorted list, comparing just the part before the separator and
// passing over lines that have none.
Integer TStringList::IndexOfName(UnicodeStringView name) const {
  for (Integer i = 0; i < Count(); ++i) {
    const UnicodeString& s = FItems[static_cast<size_t>(i)].Str;
    size_t p = s.find(NameValueSeparator);
    if (p != UnicodeString::npos && CompareStrings(UnicodeStringView(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

// A missing name and a name with an empty value both give an empty string; IndexOfName tells them
// apart.
UnicodeString TStringList::Values(UnicodeStringView name) const {
  Integer i = IndexOfName(name);
  return i < 0 ? UnicodeString() : ValueFromIndex(i);
}

void TStringList::SetValue(UnicodeStringView name, const UnicodeString& value) {
  Integer i = IndexOfName(name);
  UnicodeString line = UnicodeString(name) + NameValueSeparator + value;
  // Setting an empty value removes the line, or does nothing if the name is absent.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (i < 0) {
    Add(line);
  } else if (FSorted) {
    // The new text may sort elsewhere, so the entry is taken out and added again with its object.
    // Delete would free an owned object, hence the direct erase.
    TObject* obj = FItems[static_cast<size_t>(i)].Obj;
    FItems.erase(FItems.begin() + i);
    AddObject(line, obj);
  } else {
    FItems[static_cast<size_t>(i)].Str = line;
  }
}

UnicodeString TStringList::Text() const {
  UnicodeString out;
  for (const TItem& it : FItems) {
    out += it.Str;
    out += LineBreak;
  }
  return out;
}

// CR, LF and CR LF each end one line. A break at the very end adds no empty line, which matches
// the break that Text puts after each string: "a", CR LF, CR LF, "b" gives a, an empty string and
// b.
void TStringList::SetText(UnicodeStringView text) {
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != u'\r' && text[j] != u'\n') ++j;
    Add(UnicodeString(text.substr(i, j - i)));
    if (j < text.size() && text[j] == u'\r') ++j;
    if (j < text.size() && text[j] == u'\n') ++j;
    i = j;
  }
}

UnicodeString TStringList::CommaText() const {
  UnicodeString out;
  for (Integer i = 0; i < Count(); ++i) {
    if (i > 0) out.push_back(u',');
    const UnicodeString& s = FItems[static_cast<size_t>(i)].Str;
    // Quotes text that SetCommaText would otherwise split or cut short. An empty string is quoted
    // too, so a list holding one empty string differs from an empty list.
    bool quote = s.empty() || s.find_first_of(u" ,\"") != UnicodeString::npos ||
                 std::any_of(s.begin(), s.end(), [](char16_t c) { return c < u' '; });
    out += quote ? QuotedStr(s, u'"') : s;
  }
  return out;
}

// Items are separated by commas or by blanks alone, and quotes protect both. The text a b,"c,d",
// gives four items: a, b, c,d and an empty one.
void TStringList::SetCommaText(UnicodeStringView text) {
  Clear();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && text[i] > 0 && text[i] <= u' ') ++i;
  };
  skipBlanks();
  while (i < text.size()) {
    UnicodeString item;
    if (text[i] == u'"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == u'"') {
          // A doubled quote inside quotes stands for one quote character. If the closing quote is
          // absent, the item runs to the end of the text.
          if (i + 1 < text.size() && text[i + 1] == u'"') {
            item.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    } else {
      while (i < text.size() && text[i] > u' ' && text[i] != u',') item.push_back(text[i++]);
    }
    Add(item);
    skipBlanks();
    if (i < text.size() && text[i] == u',') {
      ++i;
      skipBlanks();
      // A comma at the end announces one more item, which is empty.
      if (i >= text.size()) Add(UnicodeString());
    }
  }
}

// Turning sorting on orders the present entries but does not remove duplicates among them. Turning
// it off keeps the current order.
void TStringList::SetSorted(bool value) {
  if (value == FSorted) return;
  if (value) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == FCaseSensitive) return;
  FCaseSensitive = value;
  // The comparison has just changed, so the old order may no longer suit the binary search in
  // Find.
  if (FSorted) Sort();
}

// ---- TCollection ---------------------------------------------------------------------------------

Integer TCollectionItem::Index() const { return FCollection ? FCollection->IndexOfItem(this) : -1; }

TCollection::TCollection(TItemFactory factory) : FFactory(std::move(factory)) {
  KY_ASSERT_MSG(static_cast<bool>(FFactory), "A collection needs an item factory");
}

TCollection::~TCollection() = default;

void TCollection::CheckIndex(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(Integer index) {
  // Tested before the factory runs, so a bad index creates no item and uses up no ID.
  if (index < 0 || index > Count()) ListIndexError(index);
  std::unique_ptr<TCollectionItem> item = FFactory();
  KY_ASSERT_MSG(item != nullptr, "The item factory gave no item");
  item->FCollection = this;
  // The counter just goes up, and Clear does not reset it, so the ID of a deleted item is not
  // given out again.
  item->FID = FNextID++;
  // Taken before the move empties item. The collection stays the owner, and the pointer is valid
  // until the item is deleted.
  TCollectionItem* p = item.get();
  FItems.insert(FItems.begin() + index, std::move(item));
  return p;
}

void TCollection::Delete(Integer index) {
  CheckIndex(index);
  // Destroys the item through its unique_ptr. Later items move down one index but keep their IDs.
  FItems.erase(FItems.begin() + index);
}

void TCollection::Clear() { FItems.clear(); }

TCollectionItem* TCollection::GetItem(Integer index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)].get();
}

TCollectionItem* TCollection::FindItemID(Integer id) const {
  for (const auto& it : FItems)
    if (it->FID == id) return it.get();
  return nullptr;
}

Integer TCollection::IndexOfItem(const TCollectionItem* item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == item) return static_cast<Integer>(i);
  return -1;
}

// newIndex is the final position, as in TList::Move, and the item keeps its ID. Both indexes are
// tested even when they are equal.
void TCollection::MoveItem(Integer curIndex, Integer newIndex) {
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  if (curIndex == newIndex) return;
  // Leaves an empty pointer in the old slot, so the erase that follows destroys no item.
  std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(curIndex)]);
  FItems.erase(FItems.begin() + curIndex);
  FItems.insert(FItems.begin() + newIndex, std::move(item));
}
