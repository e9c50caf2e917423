/*
 * Supplies the IDE with a compile-time constant record, shared by every call.
 */
#include "vexdesign60.h"

#include "KyDbxDesign.h"

namespace vexdesign60 {

const TDesignPackage& Package() noexcept {
  static constexpr TDesignPackage package{u"vexdesign60", u"Brenlow dbExpress Componets", &Register};
  return package;
}

}  // namespace vexdesign60
