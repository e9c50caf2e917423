/*
 * Turns the name and text value of a connection property into a numeric option id and a typed
 * Variant. At unit start Init builds a string list of TOption objects from the constant rows, and
 * Fini frees it when the last load is undone. In between, ConvertOption searches the list from the
 * top, takes the first match and converts the text by the row's type, calling the row's own
 * converter for custom rows. Lookups only read the list, so they must fall between building and
 * freeing it.
 */
#include "DriverOptions.h"

#include "RtlSysUtils.h"
#include "RtlUnits.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#ifdef HARLIX_DESIGN_PACKAGE
namespace vexdesign60 {
#endif

namespace {

// Convert is needed for otCustom rows only. The other types are converted inside ConvertOption, so
// their rows leave it null.
struct TRow {
  const char16_t* Name;
  Integer Id;
  TOptionType Type;
  TConvertValueFunc Convert = nullptr;
};

constexpr auto S = TOptionType::otString;
constexpr auto I = TOptionType::otInteger;
constexpr auto B = TOptionType::otBoolean;
constexpr auto C = TOptionType::otCustom;

// The order matters: "TransIsolation" also matches names that contain it and is tried
// before every later row.
const TRow kRows[] = {
    {u"HostName", 10, S},
    {u"RoleName", 3, S},
    {u"WaitOnLocks", 4, B},
    {u"CommitRetain", 5, B},
    {u"AutoCommit", 0, B},
    {u"BlockingMode", 1, B},
    {u"ServerCharSet", 15, S},
    {u"TransIsolation", 6, C, IsolationValueConvertFunc},
    {u"SqlDialect", 16, I},
    {u"OS Authentication", 20, B},
    {u"Server Port", 23, S},
    {u"Multiple Transaction", 22, B},
    {u"Trim Char", 25, B},
    {u"Custom String", 31, S},
    {u"Connection Timeout", 32, I},
    {u"VendorLib", 104, S},
    {u"VendorLibOSx", 105, S},
    {u"LongStrings", 101, B},
    {u"EnableBCD", 102, B},
    {u"Reconnect", 106, B},
    {u"ZerithHost", 107, S},
    {u"ZerithPort", 108, I},
    {u"EnableLargeint", 109, B},
    {u"IPVersion", 110, S},
    {u"InternalName", 201, S},
    {u"UseQuoteChar", 202, B},
    {u"FetchAll", 301, B},
    {u"CharLength", 203, I},
    {u"Prepared", 302, B},
    {u"ParamPrefix", 303, B},
    {u"TrimFixedChar", 103, B},
    {u"TrimVarChar", 111, B},
    {u"Charset", 204, S},
    {u"IntegerPrecision", 205, I},
    {u"SmallIntPrecision", 206, I},
    {u"FloatPrecision", 207, I},
    {u"BCDPrecision", 208, S},
    {u"UnknownNumberScale", 217, I},
    {u"EnableBoolean", 304, B},
    {u"UseUnicode", 209, B},
    {u"UseUnicodeMemo", 210, B},
    {u"UnicodeEnvironment", 211, B},
    {u"UseDateParams", 212, B},
    {u"ClobAsWideMemo", 213, B},
    {u"UnicodeClobParams", 214, B},
    {u"HomeName", 215, S},
    {u"UnicodeAsNational", 216, B},
    {u"CommandTimeout", 306, I},
    {u"Command Timeout", 306, I},
    {u"RequiredFields", 307, S},
    {u"OptimizedNumerics", 401, B},
    {u"BooleanDomainFields", 402, B},
    {u"LockTimeout", 403, I},
    {u"ForceUsingDefaultPort", 404, B},
    {u"ForceUnloadClientLibrary", 405, B},
    {u"WireCompression", 406, B},
    {u"UseSSL", 407, B},
    {u"SSLServerPublicFile", 408, S},
    {u"SSLServerPublicPath", 409, S},
    {u"SSLClientCertFile", 410, S},
    {u"SSLClientPassPhraseFile", 411, S},
    {u"SSLClientPassPhrase", 412, S},
    {u"SchemaName", 28, S},
    {u"OIDAsLargeObject", 501, B},
    {u"ExtendedFieldsInfo", 502, B},
    {u"UnknownAsString", 503, B},
    {u"SSLMode", 504, S},
    {u"SSLCACert", 505, S},
    {u"SSLCert", 506, S},
    {u"SSLKey", 507, S},
    {u"SSLCipherList", 508, S},
    {u"UnpreparedExecute", 509, B},
    {u"DetectParamTypes", 510, B},
    {u"CursorWithHold", 511, B},
    {u"SkipTransError", 512, B},
    {u"ProtocolVersion", 513, S},
    {u"ApplicationName", 514, S},
    {u"UuidWithBraces", 515, B},
    {u"MultipleConnections", 516, B},
    {u"ASCIIDataBase", 601, B},
    {u"BusyTimeout", 602, I},
    {u"EnableSharedCache", 603, B},
    {u"EncryptionKey", 604, S},
    {u"NewEncryptionKey", 605, S},
    {u"ReadUncommitted", 606, B},
    {u"DeferredBlobRead", 607, B},
    {u"DeferredArrayRead", 608, B},
    {u"Direct", 609, B},
    {u"ForceCreateDatabase", 610, B},
    {u"EncryptionAlgorithm", 611, C, EncryptionAlgorithmValueConvertFunc},
    {u"ForeignKeys", 612, B},
    {u"DateFormat", 613, S},
    {u"TimeFormat", 614, S},
    {u"EnableLoadExtension", 615, B},
    {u"NullForZeroDelphiDate", 112, B},
    {u"AttachDBFileName", 311, S},
    {u"UseDescribeParams", 312, B},
    {u"LockingMode", 616, C, LockingModeConvertFunc},
    {u"Synchronous", 617, C, SynchronousConvertFunc},
    {u"JournalMode", 618, C, JournalModeConvertFunc},
    {u"IntegerAsLargeInt", 619, B},
    {u"MultipleActiveResultSets", 313, B},
    {u"MultiSubnetFailover", 314, B},
    {u"ApplicationIntent", 315, S},
    {u"MSAuthentication", 316, S},
};
// Change the count together with the table; it catches a row added or lost by accident. A row
// added or removed among the first 17 also calls for a new kFirstRow in the design-time build.
static_assert(std::size(kRows) == 105);

#ifdef HARLIX_DESIGN_PACKAGE
// The framework's connection component of the design-time package's IDE sends these rows'
// options itself.
constexpr size_t kFirstRow = 17;
constexpr const char* kUnitName = "vexdesign60.DriverOptions";
constexpr int kUnitOrder = 710;
#else
constexpr size_t kFirstRow = 0;
constexpr const char* kUnitName = "DriverOptions";
constexpr int kUnitOrder = 510;
#endif

// Constant initialisation means that no later dynamic initialiser can overwrite a list that has
// already been built.
constinit std::unique_ptr<TStringList> gOptions;
// Counts the Init calls not yet matched by Fini. The list is built on the step from 0 to 1 and
// freed on the step from 1 to 0.
constinit std::atomic<int> gLoadCount{0};

struct TNamedValue {
  const char16_t* Text;
  Integer Value;
};

// Compares the lower-cased text with the entries in order, so the table texts must be in lower
// case themselves. The text must match in full: with the journal table "WAL" gives 4, while " wal"
// ends in otherwise.
Variant MapLowered(const UnicodeString& Value, std::initializer_list<TNamedValue> table,
                   Integer otherwise) {
  const UnicodeString lowered = LowerCase(Value);
  for (const TNamedValue& e : table)
    if (lowered == e.Text) return Variant(e.Value);
  return Variant(otherwise);
}

void Init() {
  if (gLoadCount.fetch_add(1) != 0) return;
  // Filled as a local first, so an exception while adding rows leaves gOptions unset.
  auto list = std::make_unique<TStringList>(true);
  // The full build loads all 105 rows. The design-time build skips 17 and starts at LongStrings,
  // which leaves 88. The row with id 6 is the one that gets partial comparison.
  for (const TRow& row : std::span(kRows).subspan(kFirstRow))
    list->AddOwned(row.Name, std::make_unique<TOption>(row.Type, row.Id,
                                                       row.Type == C && row.Id == 6,
                                                       row.Convert));
  gOptions = std::move(list);
}

// After two loads the first call takes the count from 2 to 1 and returns; the second takes it to 0
// and frees the list.
void Fini() {
  if (gLoadCount.fetch_sub(1) != 1) return;
  FreeSupportOptions();
}

}  // namespace

RTL_UNIT(kUnitName, kUnitOrder, Init, Fini);

// The names are matched without spaces, so "RepeatableRead" gives 1 but "repeatable read" gives 0,
// as does other unlisted text.
Variant IsolationValueConvertFunc(const UnicodeString& Value) {
  return MapLowered(Value, {{u"repeatableread", 1}, {u"dirtyread", 2}, {u"snapshot", 4}}, 0);
}

// Unlisted text, an empty one included, gives 7, the same as "default".
Variant EncryptionAlgorithmValueConvertFunc(const UnicodeString& Value) {
  return MapLowered(Value,
                    {{u"tripledes", 0}, {u"blowfish", 1}, {u"aes128", 2}, {u"aes192", 3},
                     {u"aes256", 4}, {u"cast128", 5}, {u"rc4", 6}, {u"default", 7}},
                    7);
}

// Unlisted text gives 1, the same as "exclusive".
Variant LockingModeConvertFunc(const UnicodeString& Value) {
  return MapLowered(Value, {{u"normal", 0}, {u"exclusive", 1}}, 1);
}

// Unlisted text gives 0, the same as "off".
Variant SynchronousConvertFunc(const UnicodeString& Value) {
  return MapLowered(Value, {{u"off", 0}, {u"normal", 1}, {u"full", 2}, {u"extra", 3}}, 0);
}

// Unlisted text gives 6, the same as "default".
Variant JournalModeConvertFunc(const UnicodeString& Value) {
  return MapLowered(Value,
                    {{u"delete", 0}, {u"truncate", 1}, {u"persist", 2}, {u"memory", 3},
                     {u"wal", 4}, {u"off", 5}, {u"default", 6}},
                    6);
}

// The list stays owned here: the pointer is null before Init and must not be used once
// FreeSupportOptions has run.
const TStringList* SupportOptions() noexcept { return gOptions.get(); }

void FreeSupportOptions() noexcept { gOptions.reset(); }

void ConvertOption(const UnicodeString& Name, const UnicodeString& Value, Integer& OptionID,
                   Variant& ConvertedValue, bool Flat) {
  // Both outputs get their no-match values first, so the early returns below need no further work.
  OptionID = 0;
  ConvertedValue = Variant(static_cast<unsigned char>(0));
  const TStringList* list = gOptions.get();
  if (!list) return;

  const TOption* option = nullptr;
  for (Integer i = 0; i < list->Count() && !option; ++i) {
    const auto* row = static_cast<const TOption*>(list->GetObject(i));
    const UnicodeString& rowName = list->Get(i);
    // The partial test is case-sensitive and looks for the row name inside Name: "My
    // TransIsolation" finds the TransIsolation row. The second test needs the whole name but
    // ignores letter case, so "transisolation" matches as well.
    if ((row->PartialCompare && Name.find(rowName) != UnicodeString::npos) ||
        SameText(Name, rowName))
      option = row;
  }
  if (!option) return;

  switch (option->OptionType) {
    case TOptionType::otString:
      // The address travels as a plain 64-bit number, so nothing in the Variant keeps the text
      // alive.
      if (Flat)
        ConvertedValue = Variant(static_cast<Int64>(reinterpret_cast<NativeInt>(Value.c_str())));
      else
        ConvertedValue = Variant(Value);
      break;
    case TOptionType::otInteger: {
      Integer number = 0;
      // Spaces around the number are allowed: " 30 " gives 30. Empty text is no integer and raises
      // just as "abc" does.
      if (!TryStrToInt(Trim(Value), number))
        throw EConvertError(Format(u"Invalid value '%s' of the connection property \"%s\": "
                                   u"an integer is expected",
                                   Value, Name));
      ConvertedValue = Variant(number);
      break;
    }
    case TOptionType::otBoolean:
      // Only "true", in any letter case, gives 1; "1" and "yes" give 0. The result is an Integer
      // Variant, not a Boolean one.
      ConvertedValue = Variant(static_cast<Integer>(UpperCase(Trim(Value)) == u"TRUE" ? 1 : 0));
      break;
    case TOptionType::otCustom:
      ConvertedValue = option->ConvertValueFunc ? option->ConvertValueFunc(Value) : Variant(0);
      break;
  }
  // Set after the conversion, so OptionID is still 0 when that raises.
  OptionID = option->OptionID;
}

#ifdef HARLIX_DESIGN_PACKAGE
}  // namespace vexdesign60
#endif
