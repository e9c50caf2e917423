// The design-time connection component of the IDE package: the framework's connection
// component that also hands every connection parameter the driver knows to the driver
// connection as a numeric option, through the package's own option catalogue.
#pragma once

#include "IdeSqlExpr.h"

namespace vexdesign60 {

// ConnectionOptions, when the framework opens the connection:
//  1. a non-empty "UseQuoteChar" parameter first, as option 202 (1 for a trimmed "TRUE" in
//     any letter case, else 0);
//  2. the framework's own options;
//  3. every parameter line in list order that the catalogue knows (except 202): a number or
//     boolean as the integer, a text as the address of its 8-bit form, valid only during
//     the call. A value the catalogue cannot convert raises, and the open fails.
class TKySQLConnection : public ::TSQLConnection {
  RTL_CLASS(TKySQLConnection, ::TSQLConnection)
  IDE_COMPONENT_CLASS(TKySQLConnection)

protected:
  void ConnectionOptions() override;
};

}  // namespace vexdesign60
