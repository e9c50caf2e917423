// Stand-in of the framework connection component's unit, as far as packages use it: the list
// of driver names the connection component offers (its drop-down of drivers).
#pragma once

#include "RtlTypes.h"

#include <vector>

namespace TSQLConnectionDrivers {
// Adds name to the list; a name already there (ignoring ASCII case) is not added again.
void RegisterDriver(UnicodeStringView name);
// Removes name from the list; nothing happens when it is absent.
void UnregisterDriver(UnicodeStringView name);
bool IsRegistered(UnicodeStringView name);
// The names in the order they were registered.
std::vector<UnicodeString> DriverNames();
}  // namespace TSQLConnectionDrivers
