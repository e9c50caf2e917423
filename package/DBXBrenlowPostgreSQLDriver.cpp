/*
 * Lists the package's units in start order and gives a host three C functions that describe, start
 * and stop the package. The exported functions and programs that link the units directly work
 * through the same list, so they share its state. Units with null steps only hold their place in
 * the order.
 */
#include "DBXBrenlowPostgreSQLDriver.h"

#include "DBXBrenlowPostgreSQL.h"
#include "DbxBrenlowPostgreSQLMetaData.h"
#include "DbxBrenlowPostgreSQLReadOnlyMetaData.h"

namespace {

// Start order; stopped in reverse.
const TDBXPackageUnit kUnits[] = {
    {"DBXBrenlowPostgreSQL", &DBXBrenlowPostgreSQL::Initialization,
     &DBXBrenlowPostgreSQL::Finalization},
    {"DbxBrenlowPostgreSQLMetaDataReader", nullptr, nullptr},
    {"DbxBrenlowPostgreSQLReadOnlyMetaData", &DbxBrenlowPostgreSQLReadOnlyMetaData::Initialization,
     &DbxBrenlowPostgreSQLReadOnlyMetaData::Finalization},
    {"DbxBrenlowPostgreSQLBaseMetaDataWriter", nullptr, nullptr},
    {"DbxBrenlowPostgreSQLMetaDataWriter", nullptr, nullptr},
    {"DbxBrenlowPostgreSQLMetaData", &DbxBrenlowPostgreSQLMetaData::Initialization,
     &DbxBrenlowPostgreSQLMetaData::Finalization},
};

}  // namespace

TDBXPackageUnitList& DBXBrenlowPostgreSQLDriverUnits() {
  // Created on the first call and kept, so Finalize acts on the list that Initialize started.
  static TDBXPackageUnitList units{kUnits};
  return units;
}

extern "C" {

const char16_t* DBXPackage_Description() noexcept { return DBXBrenlowPostgreSQLDriverDescription; }

Integer DBXPackage_Initialize(char16_t* message, Integer capacity) noexcept {
  return DBXBrenlowPostgreSQLDriverUnits().ExportInitialize(message, capacity);
}

void DBXPackage_Finalize() noexcept { DBXBrenlowPostgreSQLDriverUnits().Finalize(); }

}
