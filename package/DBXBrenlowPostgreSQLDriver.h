// The package itself: its description, its units in start order, and the three C functions a
// host calls when it loads and unloads the package (see DbxPackages.h).
#pragma once

#include "DbxPackages.h"

inline constexpr char16_t DBXBrenlowPostgreSQLDriverDescription[] = u"Brenlow PostgreSQL DBX Driver";

// The package's units; a build that links the package's units into a program (tests) starts
// and stops them through this list.
TDBXPackageUnitList& DBXBrenlowPostgreSQLDriverUnits();

extern "C" {
const char16_t* DBXPackage_Description() noexcept;
Integer DBXPackage_Initialize(char16_t* message, Integer capacity) noexcept;
void DBXPackage_Finalize() noexcept;
}
