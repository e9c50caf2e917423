// The connection-option catalogue: turns a framework connection property (name and text
// value) into the option id and the value that the driver connection's SetOption takes.
// One read-only table shared by every connection, built when the library loads.
//
// The design-time package compiles this unit a second time, with HARLIX_DESIGN_PACKAGE, into
// its own namespace vexdesign60: the same table without the leading rows that the
// framework's connection component sends itself (HostName to VendorLibOSx). One source, so
// the two catalogues cannot drift apart.
#pragma once

#include "RtlClasses.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#ifdef HARLIX_DESIGN_PACKAGE
namespace vexdesign60 {
#endif

enum class TOptionType : Byte { otString = 0, otInteger = 1, otBoolean = 2, otCustom = 3 };

using TConvertValueFunc = Variant (*)(const UnicodeString& Value);

class TOption : public TObject {
  RTL_CLASS(TOption, TObject)
  TOption(TOptionType AOptionType, Integer AOptionID, bool APartialCompare,
          TConvertValueFunc AConvertValueFunc) noexcept
      : OptionType(AOptionType), OptionID(AOptionID), PartialCompare(APartialCompare),
        ConvertValueFunc(AConvertValueFunc) {}

  TOptionType OptionType;
  Integer OptionID;
  bool PartialCompare;
  TConvertValueFunc ConvertValueFunc;
};

// Looks the property name up and converts its value. No match: OptionID 0 and an unsigned
// byte 0. With Flat a text value comes back as the address of Value's characters (valid
// while the caller keeps Value unchanged); otherwise as a copy. An integer property whose
// text is not an integer raises EConvertError naming the property, the text and what was
// expected.
void ConvertOption(const UnicodeString& Name, const UnicodeString& Value, Integer& OptionID,
                   Variant& ConvertedValue, bool Flat);

// The value converters of the otCustom rows (the whole lower-cased text, untrimmed).
Variant IsolationValueConvertFunc(const UnicodeString& Value);
Variant EncryptionAlgorithmValueConvertFunc(const UnicodeString& Value);
Variant LockingModeConvertFunc(const UnicodeString& Value);
Variant SynchronousConvertFunc(const UnicodeString& Value);
Variant JournalModeConvertFunc(const UnicodeString& Value);

// The catalogue itself (built at unit start-up): names in table order, each with its TOption.
const TStringList* SupportOptions() noexcept;
void FreeSupportOptions() noexcept;

#ifdef HARLIX_DESIGN_PACKAGE
}  // namespace vexdesign60
#endif
