// The design-time package for the IDE of framework generation 6: what the IDE loads.
#pragma once

#include "IdeDesign.h"

namespace vexdesign60 {

// Name "vexdesign60", description "Brenlow dbExpress Componets", Register of KyDbxDesign.
const TDesignPackage& Package() noexcept;

// The palette bitmap resource of TKySQLConnection.
inline constexpr const char16_t* kPaletteBitmap = u"TKYSQLCONNECTION";

}  // namespace vexdesign60
