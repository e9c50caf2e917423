// The design package's catalogue next to the library's: the same rows from row 18 on, and
// the same answers for every name it has.
#include "DriverOptions.h"

#include "LibraryOptions.h"
#include "UnitsEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The framework owns the first 17 library rows, so zero-based index 17 is row 18, the first one
// the package's catalogue holds.
constexpr size_t kFrameworkRows = 17;

TEST(DriverOptionsCopy, HoldsTheLibraryRowsFromRow18InOrder) {
  const std::vector<TLibraryOptionRow> library = LibraryOptionRows();
  ASSERT_EQ(library.size(), 105u);
  EXPECT_EQ(library[kFrameworkRows].Name, u"LongStrings");
  const TStringList* copy = vexdesign60::SupportOptions();
  ASSERT_NE(copy, nullptr);
  // An assertion, because the loop uses the copy's count to index the library rows: 105 - 17 = 88
  // entries, and a longer copy would read past the end of the vector.
  ASSERT_EQ(static_cast<size_t>(copy->Count()), library.size() - kFrameworkRows);
  for (Integer i = 0; i < copy->Count(); ++i) {
    // Entry i of the copy answers to library row 17 + i, so entry 0 is LongStrings and entry 87 is
    // the library's last row, 104.
    const TLibraryOptionRow& want = library[kFrameworkRows + static_cast<size_t>(i)];
    const auto* got = static_cast<const vexdesign60::TOption*>(copy->GetObject(i));
    SCOPED_TRACE(ToUtf8(want.Name));
    EXPECT_EQ(copy->Get(i), want.Name);
    EXPECT_EQ(got->OptionID, want.Id);
    EXPECT_EQ(static_cast<int>(got->OptionType), want.Type);
    EXPECT_EQ(got->PartialCompare, want.PartialCompare);
    // The library row tells only whether it has a converter, so presence is all that can be
    // compared here; the converters' results are compared in the next test.
    EXPECT_EQ(got->ConvertValueFunc != nullptr, want.HasConverter);
  }
}

// Feeds 11 values to each of the 88 shared rows. For every pair the two catalogues must either
// both throw EConvertError or agree on id and value.
TEST(DriverOptionsCopy, ConvertsLikeTheLibraryForEveryRowItHas) {
  const UnicodeString values[] = {u"", u"True", u" true ", u"0", u" 42 ", u"wal", u"AES256",
                                  u"exclusive", u"FULL", u"dirtyread", u"h\u00e4llo"};
  const std::vector<TLibraryOptionRow> library = LibraryOptionRows();
  for (size_t i = kFrameworkRows; i < library.size(); ++i) {
    const TLibraryOptionRow& row = library[i];
    for (const UnicodeString& value : values) {
      SCOPED_TRACE(ToUtf8(row.Name + u"=" + value));
      Integer libraryId = -1, copyId = -1;
      Variant libraryValue, copyValue;
      bool libraryFailed = false, copyFailed = false;
      try {
        LibraryConvertOption(row.Name, value, libraryId, libraryValue);
      } catch (const EConvertError&) {
        libraryFailed = true;
      }
      try {
        vexdesign60::ConvertOption(row.Name, value, copyId, copyValue, false);
      } catch (const EConvertError&) {
        copyFailed = true;
      }
      EXPECT_EQ(copyFailed, libraryFailed);
      // After a failure on both sides the id and value are no answer, so they are not compared.
      if (copyFailed) continue;
      EXPECT_EQ(copyId, libraryId);
      EXPECT_EQ(copyValue, libraryValue);
    }
  }
}

TEST(DriverOptionsCopy, FrameworkRowsAreAbsent) {
  const std::vector<TLibraryOptionRow> library = LibraryOptionRows();
  const UnicodeString names[] = {u"hostname", u"Interbase TransIsolation", u"TRANSISOLATION"};
  for (size_t i = 0; i < kFrameworkRows; ++i) {
    // An unknown name gives id 0 and no exception; starting from -1 shows that the call really
    // wrote the 0.
    Integer id = -1;
    Variant value;
    vexdesign60::ConvertOption(library[i].Name, u"1", id, value, false);
    EXPECT_EQ(id, 0) << ToUtf8(library[i].Name);
  }
  for (const UnicodeString& name : names) {
    Integer id = -1;
    Variant value;
    vexdesign60::ConvertOption(name, u"dirtyread", id, value, false);
    EXPECT_EQ(id, 0) << ToUtf8(name);
  }
}

TEST(DriverOptionsCopy, TextsComeBackAsWideStringsOrAsTheCallersAddress) {
  const UnicodeString text = u"verify-full";
  Integer id = 0;
  Variant value;
  vexdesign60::ConvertOption(u"SSLMode", text, id, value, false);
  EXPECT_EQ(id, 504);
  EXPECT_EQ(value, Variant(text));
  // With the last argument true the Variant holds the address of the caller's characters as an
  // integer, so the text has to outlive every use of the value.
  vexdesign60::ConvertOption(u"SSLMode", text, id, value, true);
  EXPECT_EQ(value.AsInt64(), static_cast<Int64>(reinterpret_cast<NativeInt>(text.c_str())));
}

TEST(DriverOptionsCopy, BothCataloguesStartAsUnitsOfTheirOwn) {
  const std::vector<std::string> names = InitializedUnitNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "DriverOptions"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vexdesign60.DriverOptions"), names.end());
}

}  // namespace
