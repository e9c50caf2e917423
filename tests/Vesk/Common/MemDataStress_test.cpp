// Randomized sequences over the record store and the record set with block fetch: appends,
// overwrites and abandoned records with heap strings (heap and system chunks), blobs and
// variant values; block fetches of random sizes in both reading modes with failing fetches.
// Every value read back is compared with a model, every complex value is counted while it
// lives, and every system-memory string is checked to have been released exactly once.
// Bounded and seeded: the same sequence runs every time (meant for the sanitizer build too).
#include "KyAccess.h"
#include "MemData.h"
#include "MemDataTestStore.h"
#include "RtlSysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Raised by the constructors of the two counting classes below and lowered by their destructors.
// The counter is shared by all tests in the process, so the fixture resets it before each one.
int gLiveObjects = 0;

// The destructor is protected, so test code cannot delete a blob directly. The count falls only
// when a release through the reference count destroys the object.
class TCountingBlob : public TCompressedBlob {
public:
  explicit TCountingBlob(bool IsUnicode) : TCompressedBlob(IsUnicode) { ++gLiveObjects; }

protected:
  ~TCountingBlob() override { --gLiveObjects; }
};

class TCountingVariant : public TVariantObject {
public:
  TCountingVariant() { ++gLiveObjects; }

protected:
  ~TCountingVariant() override { --gLiveObjects; }
};

// Creates counted complex values for the record store T.
template <class T>
void CreateCounted(T& data, void* RecBuf, TFieldDesc* Field) {
  switch (Field->FDataType) {
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      auto blob = NewShared<TCountingBlob>(Field->FDataType == dtWideMemo);
      blob->EnableRollback();
      data.SetBlob(Field, RecBuf, blob.Get());
      // Gives up the local's reference without releasing it, so the record slot is now the holder.
      // Without this the blob would be released at the end of the block while the record still
      // pointed to it.
      blob.Detach();
      break;
    }
    case dtVariant: {
      auto obj = NewShared<TCountingVariant>();
      void* handle = obj->GetGCHandle();
      // Copying bytes instead of assigning through a cast pointer works whatever alignment the
      // field offset has.
      std::memcpy(static_cast<Byte*>(RecBuf) + Field->FDataOffset, &handle, sizeof(handle));
      obj.Detach();
      break;
    }
    default:
      // The qualified name bypasses virtual dispatch. A plain call would land in the override,
      // which calls this function again, and the recursion would not end.
      data.TData::CreateComplexField(RecBuf, Field);
  }
}

void* SlotPtr(const TFieldDesc* f, const void* rec) {
  void* p;
  std::memcpy(&p, static_cast<const Byte*>(rec) + f->FDataOffset, sizeof(p));
  return p;
}

// The types whose record slot holds a pointer to a string heap buffer instead of the characters
// themselves.
bool IsHeapStringType(Word t) { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }

// Holds an extra reference on every system-memory string that the listed records of a store
// reference, so that after the store released them each must be back at one holder.
class TSysChunkWitness {
public:
  // Call this before the store releases its records, while the item list can still be walked. A
  // buffer found in two slots would get two extra references and fail Check, so the records must
  // not share one.
  void Take(TMemData& d) {
    for (TItemHeader* item = d.FirstItem; item; item = item->Next) {
      void* rec = TBlockManager::GetRecordPtr(item);
      for (Integer i = 0; i < d.Fields().Count(); ++i) {
        TFieldDesc* f = FieldAt(d, i);
        if (!IsHeapStringType(f->FDataType)) continue;
        void* buf = SlotPtr(f, rec);
        // Only strings above the small-size limit get a reference. That reference keeps the buffer
        // readable after the store has let go, so Check can look at its count.
        if (!buf || TStringHeap::GetBufSize(buf) <= TStringHeap::MaxSmallSize) continue;
        d.StringHeap().AddRef(buf);
        FBufs.push_back(buf);
      }
    }
  }
  // Each must have exactly the witness's reference left; it goes now.
  void Check(TMemData& d) {
    // Pass the same store that was given to Take. The count has to be read before DisposeBuf,
    // because dropping the last reference ends the buffer's life.
    for (void* buf : FBufs) {
      EXPECT_EQ(TStringHeap::GetRefCount(buf), TStringHeap::RefOneHolder);
      d.StringHeap().DisposeBuf(buf);
    }
    FBufs.clear();
  }

private:
  std::vector<void*> FBufs;
};

// ---- The in-memory store -------------------------------------------------------------

class TStressStore : public TMemData {
public:
  TStressStore() {
    SetAutoInitFields(false);
    AddTestFields(*this, {{u"I", dtInt32},
                          {u"S", dtString, 12},
                          {u"E", dtExtString, 3000},
                          {u"W", dtExtWideString, 1200},
                          {u"X", dtExtVarBytes},
                          {u"WS", dtWideString, 6},
                          {u"B", dtBlob},
                          {u"M", dtMemo},
                          {u"WM", dtWideMemo},
                          {u"V", dtVariant},
                          {u"Y", dtBytes, 8}});
  }
  // Closes while the object is still a complete TStressStore, before the base destructors run.
  ~TStressStore() override { Close(); }
  void CreateComplexField(void* RecBuf, TFieldDesc* Field) override { CreateCounted(*this, RecBuf, Field); }
};

// Column indexes for FieldAt. They follow the order of the AddTestFields list in the constructor,
// so a new or moved field has to change in both places. cCount must stay last, since loops and
// model rows are sized by it.
enum Col { cI, cS, cE, cW, cX, cWS, cB, cM, cWM, cV, cY, cCount };

// Every draw advances the same engine, so adding or removing one changes all the values after it.
// How the standard distributions map engine output is left to the library, so a seed repeats its
// sequence with one standard library but not necessarily with another.
class TGen {
public:
  explicit TGen(unsigned seed) : FRng(seed) {}
  // Both ends are included, and lo must not exceed hi.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(FRng); }
  bool Chance(int percent) { return Int(0, 99) < percent; }
  // Lengths around the interesting edges: empty, small, the heap's 2000-byte limit, large.
  int Length(int max) {
    static const int edges[] = {0, 1, 7, 8, 9, 1999, 2000, 2001};
    if (Chance(30)) {
      // An edge above max is dropped and the ordinary draw below decides. With max 1200, for
      // instance, picking 1999 leads to a length of 0 to 64 in 70 percent of cases and 0 to 1200
      // otherwise.
      const int e = edges[Int(0, 7)];
      if (e <= max) return e;
    }
    return Int(0, Chance(70) ? std::min(max, 64) : max);
  }
  std::string Ascii(int n) {
    std::string s(static_cast<size_t>(n), ' ');
    for (char& c : s) c = static_cast<char>(Int('!', '~'));
    return s;
  }
  // Builds exactly n UTF-16 units with no unpaired surrogate. A pair takes two units, so when only
  // one is left the default case adds a plain letter instead.
  UnicodeString Wide(int n) {
    UnicodeString s;
    while (static_cast<int>(s.size()) < n) {
      switch (Int(0, 3)) {
        case 0:
          s += static_cast<char16_t>(Int('A', 'z'));
          break;
        case 1:
          s += static_cast<char16_t>(Int(0x400, 0x4FF));
          break;
        case 2:
          s += static_cast<char16_t>(Int(0x4E00, 0x9FFF));
          break;
        default:
          if (static_cast<int>(s.size()) + 2 <= n) {
            s += static_cast<char16_t>(Int(0xD800, 0xDBFF));
            s += static_cast<char16_t>(Int(0xDC00, 0xDFFF));
          } else {
            s += u'z';
          }
      }
    }
    return s;
  }
  TBytes Bytes(int n) {
    TBytes b(static_cast<size_t>(n));
    for (Byte& x : b) x = static_cast<Byte>(Int(0, 255));
    return b;
  }

private:
  std::mt19937 FRng;
};

// A value for column c, and what reading it back must give (Empty: null).
struct TCell {
  Variant put;
  Variant expect;
};

// The two halves differ where the column changes the value: fixed-size strings are cut and memo
// text comes back as wide text. An empty Variant, used 15 percent of the time, stands for writing
// null.
TCell MakeCell(TGen& g, int c) {
  if (g.Chance(15)) return {Variant(), Variant()};
  switch (c) {
    case cI: {
      const int v = g.Int(-1000000, 1000000);
      return {Variant(v), Variant(v)};
    }
    case cS: {
      const std::string s = g.Ascii(g.Int(0, 20));
      // The field holds 12 characters, so a generated text of 20 is expected back as its first 12.
      return {Variant(s), Variant(s.substr(0, 12))};
    }
    case cE: {
      const std::string s = g.Ascii(g.Length(2900));
      return {Variant(s), Variant(s)};
    }
    case cW: {
      const UnicodeString s = g.Wide(g.Length(1200));
      return {Variant(s), Variant::FromOleStr(s)};
    }
    case cX: {
      const TBytes b = g.Bytes(g.Length(3000));
      return {Variant(b), Variant(b)};
    }
    case cWS: {
      const UnicodeString s = g.Wide(g.Int(0, 9));
      size_t n = std::min<size_t>(s.size(), 6);
      // The cut at six units must not split a surrogate pair. With nine units and a high surrogate
      // at index 5, n drops from 6 to 5. The size test comes first, so an empty string never
      // reaches s[n - 1].
      if (n < s.size() && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
      return {Variant(s), Variant::FromOleStr(s.substr(0, n))};
    }
    case cB: {
      // One blob in ten is drawn from a range that extends past 65535 bytes, more than a 16-bit
      // length can express.
      const TBytes b = g.Bytes(g.Chance(10) ? g.Int(60000, 140000) : g.Length(3000));
      return {Variant(b), Variant(b)};
    }
    case cM: {
      const std::string s = g.Ascii(g.Length(3000));
      return {Variant(s), Variant(FromLatin1(s))};
    }
    case cWM: {
      const UnicodeString s = g.Wide(g.Length(1500));
      return {Variant(s), Variant::FromOleStr(s)};
    }
    case cV: {
      // The expectation stays empty for this column. The fill step in the test records the put
      // value itself, and verifyAll compares that directly.
      if (g.Chance(50)) return {Variant(g.Int(0, 99)), Variant()};
      return {Variant(g.Ascii(g.Int(0, 30))), Variant()};
    }
    default: {
      const TBytes b = g.Bytes(g.Int(0, 8));
      return {Variant(b), Variant(b)};
    }
  }
}

bool SameValue(const Variant& got, const Variant& want, int c) {
  // A null field has to come back as Null, not as an Empty variant, so the two states are told
  // apart here.
  if (want.IsEmpty()) return got.IsNull();
  if (got.IsNull() || got.IsEmpty()) return false;
  switch (c) {
    case cX:
    case cB:
    case cY:
      // The array type is checked before the bytes, so binary data returned as text fails even if
      // its content matches.
      return got.VType() == (varArray | varByte) && got.Bytes() == want.Bytes();
    case cI:
      return got.AsInteger() == want.AsInteger();
    default:
      return got.AsString() == want.AsString();
  }
}

class MemDataStress : public ::testing::Test {
protected:
  void SetUp() override { gLiveObjects = 0; }
  // Runs after the test body has returned and its local stores, buffers and blobs are gone, so
  // whatever is still counted has leaked.
  void TearDown() override { EXPECT_EQ(gLiveObjects, 0) << "complex values left alive"; }
};

TEST_F(MemDataStress, RandomAppendsOverwritesAndReleases) {
  TGen g(20240611u);
  TStressStore d;
  // Both vectors run parallel to the stored records in append order: index n belongs to record
  // number n + 1. Each append, release or close has to update them together.
  std::vector<std::vector<Variant>> model;  // expected values per stored record
  std::vector<Variant> variantValues;       // what each record's dtVariant holds
  TRecBufPtr pending = d.NewRecBuf();
  TRecBufPtr reader = d.NewRecBuf();

  // An ASSERT in this lambda leaves only the lambda, so the step loop has to test for failures
  // itself. SetToBegin places the cursor before the first record, which is why the loop starts
  // with a GetNextRecord.
  auto verifyAll = [&] {
    d.SetToBegin();
    size_t n = 0;
    for (d.GetNextRecord(reader.get()); !d.GetEOF(); d.GetNextRecord(reader.get()), ++n) {
      // Stops before an extra record would index past the end of the model.
      ASSERT_LT(n, model.size());
      EXPECT_EQ(d.GetRecordNo(), static_cast<Integer>(n + 1));
      for (int c = 0; c < cCount; ++c) {
        Variant got;
        d.GetFieldAsVariant(FieldAt(d, c), reader.get(), got);
        const Variant& want = c == cV ? variantValues[n] : model[n][static_cast<size_t>(c)];
        if (c == cV) {
          if (want.IsEmpty()) {
            EXPECT_TRUE(got.IsNull()) << "row " << n;
          } else {
            EXPECT_EQ(got, want) << "row " << n;
          }
          continue;
        }
        EXPECT_TRUE(SameValue(got, want, c)) << "row " << n << " column " << c;
      }
      // Native copies into buffers of exactly the documented size.
      Word len;
      bool blank;
      // The sizes are the declared maximum plus room for an ending: 3000 + 1 for E, 1200 * 2 + 2
      // for W, 6 * 2 + 2 for WS, 12 + 1 for S. A longer copy runs off the vector, where a
      // memory-checking build reports it.
      std::vector<Byte> e(3001), w(2402), x(3002), ws(14), s(13), y(8);
      d.GetField(FieldAt(d, cE), reader.get(), e.data(), len, blank);
      if (!blank) {
        EXPECT_EQ(len, model[n][cE].AsAnsiString().size());
      }
      d.GetField(FieldAt(d, cW), reader.get(), w.data(), len, blank);
      d.GetField(FieldAt(d, cX), reader.get(), x.data(), len, blank);
      d.GetField(FieldAt(d, cWS), reader.get(), ws.data(), len, blank);
      d.GetField(FieldAt(d, cS), reader.get(), s.data(), len, blank);
      d.GetField(FieldAt(d, cY), reader.get(), y.data(), len, blank);
    }
    EXPECT_EQ(n, model.size());
    EXPECT_EQ(d.GetRecordCount(), static_cast<Integer>(model.size()));
  };

  auto releaseAll = [&](bool close) {
    TSysChunkWitness witness;
    // Take comes before the release because it walks the live records, and Check comes before the
    // Empty test so that the witness's own references are gone by then. The reader buffer keeps
    // stale pointers afterwards and must be filled by GetNextRecord before it is used again.
    witness.Take(d);
    if (close) {
      d.Close();
    } else {
      d.FreeData();
    }
    witness.Check(d);
    EXPECT_EQ(gLiveObjects, 0);
    EXPECT_TRUE(d.StringHeap().Empty());
    EXPECT_EQ(d.BlockMan->FirstBlock, nullptr);
    model.clear();
    variantValues.clear();
  };

  // Fills the pending record with random values, some written twice or nulled afterwards.
  auto fill = [&](std::vector<Variant>& row, Variant& variantValue) {
    void* rec = pending.get();
    // The buffer is reset without freeing anything, so its former values must already belong to an
    // appended record or have been freed. The complex objects have to exist before the loop writes
    // into them.
    d.InitRecord(rec);
    d.CreateComplexFields(rec, true);
    row.assign(cCount, Variant());
    variantValue = Variant();
    for (int c = 0; c < cCount; ++c) {
      // A second write replaces the first value, which then has to be released. The last
      // expectation wins, and it may be null.
      const int writes = g.Chance(20) ? 2 : 1;
      for (int k = 0; k < writes; ++k) {
        TCell cell = MakeCell(g, c);
        d.PutFieldAsVariant(FieldAt(d, c), rec, cell.put);
        row[static_cast<size_t>(c)] = cell.expect;
        if (c == cV) variantValue = cell.put.IsEmpty() ? Variant() : cell.put;
      }
      if (g.Chance(5)) {
        // A value that does not convert leaves the field as it was.
        const Variant bad = c == cY ? Variant(TBytes(9, 1)) : Variant(u"not a number");
        // Only the integer column, given text, and the 8-byte column, given nine bytes, are tried.
        // The row keeps its earlier expectation, so the next verifyAll shows whether the failed
        // write altered the field.
        if (c == cI || c == cY) {
          EXPECT_ANY_THROW(d.PutFieldAsVariant(FieldAt(d, c), rec, bad));
        }
      }
    }
  };

  for (int step = 0; step < 1500; ++step) {
    // Of 100 draws, 60 append, 10 abandon a record, 15 verify, 5 free the data, 3 close and
    // reopen, and 7 reread one record, which is skipped while the model is empty.
    const int op = g.Int(0, 99);
    if (op < 60) {
      std::vector<Variant> row;
      Variant variantValue;
      fill(row, variantValue);
      // The appended record takes over the values in the pending buffer, so they are not freed
      // here; the next fill simply starts over.
      d.AppendRecord(pending.get());
      model.push_back(std::move(row));
      variantValues.push_back(variantValue);
      EXPECT_EQ(d.GetRecordNo(), static_cast<Integer>(model.size()));
    } else if (op < 70) {
      // A record built and then given up: its values go back.
      std::vector<Variant> row;
      Variant variantValue;
      // Taken before fill creates its objects, so the count must return to this level once they
      // are freed. Strings lost on this path would show later, when releaseAll expects an empty
      // heap.
      const int live = gLiveObjects;
      fill(row, variantValue);
      d.FreeComplexFields(pending.get(), true);
      EXPECT_EQ(gLiveObjects, live);
    } else if (op < 85) {
      verifyAll();
    } else if (op < 90) {
      releaseAll(false);
    } else if (op < 93) {
      releaseAll(true);
      // Close leaves the store unusable for the next append, whereas FreeData in the branch above
      // keeps it open.
      d.Open();
    } else if (!model.empty()) {
      // A copy of a stored record shares its values: reading it twice changes nothing.
      d.SetToBegin();
      const int target = g.Int(1, static_cast<int>(model.size()));
      // target counts from 1, so after that many reads the buffer holds model row target - 1.
      for (int i = 0; i < target; ++i) d.GetNextRecord(reader.get());
      Variant v;
      d.GetFieldAsVariant(FieldAt(d, cE), reader.get(), v);
      d.GetFieldAsVariant(FieldAt(d, cE), reader.get(), v);
      EXPECT_TRUE(SameValue(v, model[static_cast<size_t>(target - 1)][cE], cE));
    }
    if (HasFatalFailure() || HasFailure()) break;
  }
  verifyAll();
  releaseAll(true);
}

// ---- Blob edits with the rollback copy ---------------------------------------------------

// What a blob in cached mode must show: its content (and whether it is null) and the copy
// saved by the first change since the last Commit or Cancel.
struct TBlobModel {
  TBytes data;
  // Can stay true after SetSize has grown a null blob, so it counts only together with empty data.
  // Growing a null blob to 10 bytes makes it non-null, and truncating it to 0 makes it null again.
  bool isNull = true;
  bool saved = false;
  TBytes savedData;
  bool savedNull = true;

  void Save() {
    // Later changes must not replace the older copy, since Cancel goes back to the state before
    // the first of them.
    if (saved) return;
    saved = true;
    savedData = data;
    savedNull = isNull;
  }
};

// An ASSERT here returns only to the caller, which checks HasFailure after each step.
void ExpectContent(TBlob& blob, const TBytes& want, bool wantNull, TGen& g, int step) {
  ASSERT_EQ(blob.GetSize(), want.size()) << "step " << step;
  EXPECT_EQ(blob.IsNull(), wantNull && want.empty()) << "step " << step;
  EXPECT_EQ(blob.GetAsBytes(), want) << "step " << step;
  // A random range, possibly reaching past the end.
  const Cardinal pos = static_cast<Cardinal>(g.Int(0, static_cast<int>(want.size()) + 3));
  const Cardinal count = static_cast<Cardinal>(g.Int(0, 70000));
  std::vector<Byte> out(count + 1, 0xA5);
  const Cardinal got = blob.Read(pos, count, out.data());
  Cardinal expect = 0;
  if (!want.empty() && pos <= want.size()) {
    const Cardinal c = count == 0 ? static_cast<Cardinal>(want.size()) : count;
    // A range that runs past the end is shortened: with 100 bytes, position 90 and count 50 give
    // 10. Position 100 gives 0.
    expect = std::min<Cardinal>(c, static_cast<Cardinal>(want.size()) - pos);
  }
  ASSERT_EQ(got, expect) << "step " << step;
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, want.begin() + pos)) << "step " << step;
}

TEST_F(MemDataStress, RandomBlobEditsWithRollback) {
  // One generator serves all four rounds, so each round gets a different sequence of edits on a
  // fresh blob.
  TGen g(4242u);
  for (int round = 0; round < 4; ++round) {
    auto blob = NewShared<TCountingBlob>(false);
    blob->EnableRollback();
    TBlobModel m;
    for (int step = 0; step < 700; ++step) {
      const int op = g.Int(0, 99);
      const Cardinal size = static_cast<Cardinal>(m.data.size());
      if (op < 35) {
        const Cardinal pos = static_cast<Cardinal>(g.Int(0, static_cast<int>(size) + 100));
        const TBytes bytes = g.Bytes(g.Chance(10) ? g.Int(60000, 140000) : g.Int(0, 3000));
        blob->Write(pos, static_cast<Cardinal>(bytes.size()), bytes.data());
        // The model saves after the blob has changed but before its own data does, so it still
        // captures the old content.
        m.Save();
        // A write beyond the end is appended without a gap: with 50 bytes stored, position 120
        // becomes 50. Writing zero bytes still saves a copy and makes the blob non-null.
        const size_t at = std::min<size_t>(pos, m.data.size());
        if (at + bytes.size() > m.data.size()) m.data.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), m.data.begin() + static_cast<std::ptrdiff_t>(at));
        m.isNull = false;
      } else if (op < 45) {
        const Cardinal n = static_cast<Cardinal>(g.Int(0, static_cast<int>(size) + 10));
        blob->Truncate(n);
        // The copy is saved even when n is not below the current size and the content stays as it
        // was.
        m.Save();
        if (n < m.data.size()) m.data.resize(n);
      } else if (op < 52) {
        const Cardinal n = static_cast<Cardinal>(g.Int(0, static_cast<int>(size) + 5000));
        blob->SetSize(n);
        // There is no Save here: resizing alone takes no rollback copy, so a Cancel right after it
        // changes nothing. Added bytes are zero.
        m.data.resize(n, 0);
      } else if (op < 58) {
        // Has to be worked out before the model is cleared. Clearing a null blob takes no copy,
        // but clearing an empty, non-null one does.
        const bool wasNull = m.isNull && m.data.empty();
        blob->Clear();
        if (!wasNull) m.Save();
        m.data.clear();
        m.isNull = true;
      } else if (op < 66) {
        blob->Commit();
        m.saved = false;
      } else if (op < 72) {
        blob->Cancel();
        // Without a saved copy Cancel leaves the content alone.
        if (m.saved) {
          m.data = m.savedData;
          m.isNull = m.savedNull;
          m.saved = false;
        }
      } else if (op < 82) {
        // The rollback view shows the saved copy while it is on, the content afterwards.
        blob->SetUseRollback(true);
        // Asking for the rollback view when no copy is saved leaves the view off.
        EXPECT_EQ(blob->GetUseRollback(), m.saved);
        if (m.saved) {
          ExpectContent(*blob, m.savedData, m.savedNull, g, step);
        } else {
          ExpectContent(*blob, m.data, m.isNull, g, step);
        }
        blob->SetUseRollback(false);
      } else {
        ExpectContent(*blob, m.data, m.isNull, g, step);
      }
      EXPECT_EQ(blob->CanRollback(), m.saved) << "step " << step;
      if (HasFailure()) return;
    }
    ExpectContent(*blob, m.data, m.isNull, g, -1);
  }
}

// ---- The record set with block fetch ---------------------------------------------------

class TStressCommand : public TKyCommand {
public:
  TSQLParserClass GetParserClass() override { return TSQLParserClassRef; }
  void Prepare() override { State = csPrepared; }
  // Relies on the order of the TCursorState values: csPrepared and everything above it count as
  // prepared.
  bool GetPrepared() override { return State >= csPrepared; }
  void Execute() override {
    State = csExecuted;
    FCommandType = ctCursor;
  }
  TCursorState GetCursorState() override { return State; }
  void SetCursorState(TCursorState value) override { State = value; }
  UnicodeString ParseSQL(const UnicodeString& sql, TParamDescs*, const UnicodeString&) override { return sql; }

  TCursorState State = csInactive;
};

// The values of server row id, the same every time they are made.
std::string RowText(Integer id) {
  static const int lengths[] = {0, 3, 2000, 2001, 17, 2600, 1, 9};
  const int n = lengths[static_cast<unsigned>(id) % 8];
  std::string s(static_cast<size_t>(n), static_cast<char>('a' + id % 26));
  if (n > 0) s[0] = static_cast<char>('A' + id % 26);
  return s;
}

// Serves Total rows in blocks of random size (at most the block's slots), marking the end
// either with the fetched state or with an empty fetch, and sometimes failing a fetch after
// it stored some rows.
class TStressRecordSet : public TKyRecordSet {
public:
  TStressRecordSet(unsigned seed, Integer total) : FGen(seed), FTotal(total) {}
  ~TStressRecordSet() override {
    Close();
    // Drops the extra references only after Close has released the records, and while the string
    // heap of the base class still exists.
    for (void* buf : SysBufs) StringHeap().DisposeBuf(buf);
  }

  void CreateCommand() override { SetCommand(std::make_unique<TStressCommand>()); }
  TStressCommand* Cmd() { return static_cast<TStressCommand*>(GetCommand()); }
  void CreateComplexField(void* RecBuf, TFieldDesc* Field) override { CreateCounted(*this, RecBuf, Field); }

  // Set after construction and before Open, because opening can already fetch.
  int FailPercent = 0;
  int Failures = 0;
  std::vector<void*> SysBufs;  // system-memory strings served, with an extra reference each
  Integer Served() const { return FServed; }

protected:
  void CreateFieldDescs() override {
    // StoreRow and the reading loop address these fields by position, 0 to 3, so the order here is
    // fixed.
    Add(u"ID", dtInt32, 0);
    Add(u"E", dtExtString, 3000);
    Add(u"B", dtMemo, 0);
    Add(u"S", dtString, 4);
  }
  void FetchBlock(TBlockHeader* Block, bool, Integer& RowsObtained) override {
    RowsObtained = 0;
    const Integer left = FTotal - FServed;
    // No rows means the end of the data, so a block brings some while rows are left.
    Integer rows = left == 0 ? 0 : std::min<Integer>(left, FGen.Int(1, Block->ItemCount));
    const bool fail = FGen.Chance(FailPercent);
    // Leaves at least one slot unfilled and may store nothing, so the cleanup after the exception
    // meets partly filled and empty blocks. Strings from these rows remain in SysBufs, which lets
    // the final count check cover this path too.
    if (fail) rows = std::min<Integer>(rows, FGen.Int(0, Block->ItemCount - 1));
    for (Integer k = 0; k < rows; ++k) StoreRow(Block, k);
    if (fail) {
      ++Failures;
      // The stored rows of a failed fetch are not delivered: the server sends them again.
      FServed -= rows;
      throw EKyError(3, UnicodeString(u"fetch failed"));
    }
    RowsObtained = rows;
    if (FServed == FTotal && FGen.Chance(50)) Cmd()->State = csFetched;
  }

private:
  void Add(const UnicodeString& name, Word type, Integer length) {
    std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
    f->FName = name;
    f->FActualName = name;
    f->SetDataType(type);
    f->FLength = static_cast<Word>(length);
    f->FSize = GetBufferSize(type, length);
    // Field numbers start at 1; the count is read before this field is added.
    f->FFieldNo = static_cast<Word>(FFields->Count() + 1);
    FFields->Add(std::unique_ptr<TObject>(f.release()));
  }
  void StoreRow(TBlockHeader* Block, Integer slot) {
    Byte* rec = TBlockManager::GetRecordPtr(BlockMan->GetItem(Block, slot));
    // Incremented first, so ids run from 1 and equal the record numbers the reader expects.
    const Integer id = ++FServed;
    TFieldDesc* idField = FFields->GetItems(0);
    TFieldDesc* eField = FFields->GetItems(1);
    TFieldDesc* bField = FFields->GetItems(2);
    TFieldDesc* sField = FFields->GetItems(3);
    std::memcpy(rec + idField->FDataOffset, &id, sizeof(id));
    SetNull(idField, rec, false);
    // Null bytes and length words as a converter writes them.
    const std::string text = RowText(id);
    void* buf = FStringHeap->AllocStr(text.data(), static_cast<Integer>(text.size()));
    if (TStringHeap::GetBufSize(buf) > TStringHeap::MaxSmallSize) {
      // The slot keeps the reference from AllocStr, and this one is the test's own. After Close it
      // should be the only one left.
      FStringHeap->AddRef(buf);
      SysBufs.push_back(buf);
    }
    std::memcpy(rec + eField->FDataOffset, &buf, sizeof(buf));
    const Word len = static_cast<Word>(text.size());
    // The length word goes to FOffset, while the buffer pointer went to FDataOffset; the field
    // uses both places.
    std::memcpy(rec + eField->FOffset, &len, sizeof(len));
    SetNull(eField, rec, false);
    // The blob object has to be in the slot before GetBlob can return it. Every fifth row is then
    // marked null although its blob has content, so the reader must trust the null mark.
    CreateComplexField(rec, bField);
    GetBlob(bField, rec)->SetAsAnsiString(text.substr(0, 40));
    SetNull(bField, rec, id % 5 == 0);
    PutFieldAsVariant(sField, rec, Variant(text));
  }

  TGen FGen;
  Integer FTotal;
  Integer FServed = 0;
};

TEST_F(MemDataStress, RandomBlockFetchesInBothModes) {
  TGen g(77u);
  int failures = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const Integer total = g.Int(0, 90);
    TStressRecordSet rs(1000u + static_cast<unsigned>(trial), total);
    const bool uni = g.Chance(50);
    // Each trial turns on exactly one of the two reading modes.
    rs.SetProp(uni ? prUniDirectional : prFetchAll, true);
    rs.SetProp(prFetchRows, g.Int(1, 30));
    // About 40 percent of the trials can fail, with a 15 percent chance on each fetch; the others
    // must deliver every row.
    rs.FailPercent = g.Chance(40) ? 15 : 0;

    Integer expected = 1;  // next row id the reader must see
    bool open = false;
    try {
      // Opening may fetch, so an injected failure can surface here. The record set must then be
      // inactive with no blocks left, and the trial goes straight to the closing checks.
      rs.Open();
      open = true;
    } catch (const EKyError&) {
      EXPECT_FALSE(rs.GetActive());
      EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
    }
    if (open) {
      TRecBufPtr buf = rs.NewRecBuf();
      // At most 90 rows exist, so 400 passes are ample; the bound keeps a missing end-of-data from
      // looping forever.
      for (int guard = 0; guard < 400; ++guard) {
        try {
          rs.GetNextRecord(buf.get());
        } catch (const EKyError&) {
          // A failed fetch ends the reading; nothing may point into released blocks.
          EXPECT_TRUE(rs.GetEOF());
          for (TItemHeader* item = rs.FirstItem; item; item = item->Next) {
            const Byte flag = item->Flag;
            EXPECT_EQ(flag, TBlockManager::ItemInUse);
          }
          break;
        }
        if (rs.GetEOF()) break;
        Variant id, e, b, s;
        rs.GetFieldAsVariant(rs.Fields().GetItems(0), buf.get(), id);
        rs.GetFieldAsVariant(rs.Fields().GetItems(1), buf.get(), e);
        rs.GetFieldAsVariant(rs.Fields().GetItems(2), buf.get(), b);
        rs.GetFieldAsVariant(rs.Fields().GetItems(3), buf.get(), s);
        ASSERT_EQ(id.AsInteger(), expected) << "trial " << trial;
        EXPECT_EQ(rs.GetRecordNo(), expected);
        const std::string text = RowText(expected);
        EXPECT_EQ(e.AsAnsiString(), text);
        if (expected % 5 == 0) {
          EXPECT_TRUE(b.IsNull());
        } else {
          EXPECT_EQ(b.AsAnsiString(), text.substr(0, 40));
        }
        EXPECT_EQ(s.AsAnsiString(), text.substr(0, 4));
        ++expected;
      }
      // A failed fetch ends the reading early, so the full count is required only without
      // failures. The value is one past the last id: 91 after 90 rows, 1 after none.
      if (rs.Failures == 0) {
        EXPECT_EQ(expected, total + 1) << "trial " << trial;
      }
    }
    failures += rs.Failures;
    rs.Close();
    EXPECT_EQ(gLiveObjects, 0) << "trial " << trial;
    EXPECT_EQ(rs.BlockMan->FirstBlock, nullptr);
    // Reads the counts after Close but before the destructor of rs gives back these references.
    for (void* buf : rs.SysBufs) EXPECT_EQ(TStringHeap::GetRefCount(buf), TStringHeap::RefOneHolder);
    if (HasFailure()) break;
  }
  // Keeps the test from passing without having reached the failure path, for example after a
  // change to the seeds or percentages.
  EXPECT_GT(failures, 0) << "the sequence should exercise failing fetches";
}

}  // namespace
