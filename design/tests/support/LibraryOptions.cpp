/*
 * Copies the driver library's option list into plain rows that tests can compare, a null list
 * giving no rows, and forwards single conversions to ConvertOption with its last argument fixed at
 * false.
 */
#include "LibraryOptions.h"

#include "DriverOptions.h"

std::vector<TLibraryOptionRow> LibraryOptionRows() {
  std::vector<TLibraryOptionRow> rows;
  const TStringList* list = SupportOptions();
  for (Integer i = 0; list && i < list->Count(); ++i) {
    const auto* o = static_cast<const TOption*>(list->GetObject(i));
    rows.push_back({list->Get(i), o->OptionID, static_cast<int>(o->OptionType), o->PartialCompare,
                    o->ConvertValueFunc != nullptr});
  }
  return rows;
}

void LibraryConvertOption(const UnicodeString& Name, const UnicodeString& Value, Integer& OptionID,
                          Variant& ConvertedValue) {
  ConvertOption(Name, Value, OptionID, ConvertedValue, false);
}
