/*
 * Implements an object list that frees what it owns and a string-to-integer list that searches
 * linearly or by bisection. In the first, insertions pass through Adopt, which settles ownership
 * on failure, and deletions end in Notify. In the second, FSorted selects how Find works and where
 * Add places a key, and each change of the entries ends in ListChanged.
 */
#include "KyTypes.h"

#include "RtlSysUtils.h"

#include <algorithm>

// ---- TKyObjectList ----------------------------------------------------------------------------

TKyObjectList::~TKyObjectList() {
  // TList's destructor does not notify; free the objects while this class still answers.
  Clear();
}

template <class F>
auto TKyObjectList::Adopt(TObject* obj, F store) {
  try {
    // Returning the call directly serves both kinds of store, those with an index and those with
    // no result.
    return store();
  } catch (...) {
    // A failure after the object was stored (a derived Notify) leaves it to the list.
    if (obj && IndexOf(obj) < 0) delete obj;
    throw;
  }
}

Integer TKyObjectList::Add(TObject* obj) {
  return Adopt(obj, [&] { return TList::Add(obj); });
}

void TKyObjectList::Insert(Integer index, TObject* obj) {
  Adopt(obj, [&] { TList::Insert(index, obj); });
}

void TKyObjectList::SetItems(Integer index, TObject* obj) {
  Adopt(obj, [&] { Put(index, obj); });
}

std::unique_ptr<TObject> TKyObjectList::Extract(TObject* obj) {
  // Notify frees only on lnDeleted, so an object taken out under another action survives for the
  // caller.
  return std::unique_ptr<TObject>(static_cast<TObject*>(TList::Extract(obj)));
}

void TKyObjectList::Notify(void* ptr, TListNotification action) {
  // Deleting null does nothing, which covers nil entries. The base receives the address after the
  // object is gone and may use it only as a value.
  if (action == lnDeleted) delete static_cast<TObject*>(ptr);
  TList::Notify(ptr, action);
}

// ---- TIntValueStringList -------------------------------------------------------------------------

int TIntValueStringList::CompareKeys(UnicodeStringView a, UnicodeStringView b) { return CompareText(a, b); }

void TIntValueStringList::CheckIndex(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

const UnicodeString& TIntValueStringList::GetKey(Integer index) const {
  CheckIndex(index);
  // The reference points into the vector, so it holds only until the entries next change.
  return FCodeStrings[static_cast<size_t>(index)].Key;
}

Integer TIntValueStringList::GetValue(Integer index) const {
  CheckIndex(index);
  return FCodeStrings[static_cast<size_t>(index)].Value;
}

bool TIntValueStringList::Find(UnicodeStringView key, Integer& index) const {
  index = -1;
  if (!FSorted) {
    for (Integer i = 0; i < Count(); ++i) {
      if (CompareKeys(FCodeStrings[static_cast<size_t>(i)].Key, key) == 0) {
        index = i;
        return true;
      }
    }
    return false;
  }
  bool found = false;
  // With keys a, b, b, c, seeking b matches at 1, narrows to 0 and ends with low 1. Seeking bb
  // ends at 3, its insertion place. An empty list gives 0.
  Integer low = 0, high = Count() - 1;
  while (low <= high) {
    Integer middle = low + (high - low) / 2;
    int c = CompareKeys(FCodeStrings[static_cast<size_t>(middle)].Key, key);
    if (c < 0) {
      low = middle + 1;
    } else {
      // Keep narrowing to the left on a match, so equal keys end on the lowest index.
      high = middle - 1;
      if (c == 0) found = true;
    }
  }
  index = low;
  return found;
}

Integer TIntValueStringList::Add(const UnicodeString& key, Integer value) {
  Integer index;
  if (!FSorted) {
    index = Count();
  } else if (Find(key, index)) {
    throw Exception(u"String \"" + key + u"\" is already in the list");
  }
  Insert(index, key, value);
  return index;
}

void TIntValueStringList::Insert(Integer index, const UnicodeString& key, Integer value) {
  if (index < 0 || index > Count()) ListIndexError(index);
  // The item copies key before the vector moves, so key may belong to an entry of this list. In
  // sorted mode the caller must choose an index that keeps the order.
  FCodeStrings.insert(FCodeStrings.begin() + index, TIntValueItem{key, value});
  ListChanged();
}

void TIntValueStringList::Delete(Integer index) {
  CheckIndex(index);
  FCodeStrings.erase(FCodeStrings.begin() + index);
  ListChanged();
}

void TIntValueStringList::Clear() {
  FCodeStrings.clear();
  ListChanged();
}

void TIntValueStringList::Sort() {
  // Stability keeps equal keys in their earlier order, so Find still answers the entry the linear
  // search would have found.
  std::stable_sort(FCodeStrings.begin(), FCodeStrings.end(),
                   [](const TIntValueItem& a, const TIntValueItem& b) { return CompareKeys(a.Key, b.Key) < 0; });
  FSorted = true;
  ListChanged();
}

void TIntValueStringList::Assign(const TIntValueStringList& source) {
  // Without this test, Clear would empty the source too.
  if (&source == this) return;
  Clear();
  // In sorted mode a source holding "A" and "a" raises at the second, leaving the entries added so
  // far.
  for (const TIntValueItem& it : source.FCodeStrings) Add(it.Key, it.Value);
}
