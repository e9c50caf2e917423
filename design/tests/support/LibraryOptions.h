// The driver library's option catalogue, reached from the design package's tests, which
// see the package's own copy under the same names.
#pragma once

#include "RtlTypes.h"
#include "RtlVariant.h"

#include <vector>

struct TLibraryOptionRow {
  UnicodeString Name;
  Integer Id;
  int Type;  // TOptionType as a number
  bool PartialCompare;
  bool HasConverter;
};

std::vector<TLibraryOptionRow> LibraryOptionRows();
void LibraryConvertOption(const UnicodeString& Name, const UnicodeString& Value, Integer& OptionID,
                          Variant& ConvertedValue);
