/*
 * Connects the PostgreSQL metadata reader to the framework's class registry: Initialization enters
 * the factory class, Finalization removes it, and each factory call makes a fresh reader.
 */
#include "DbxBrenlowPostgreSQLReadOnlyMetaData.h"

#include "DbxBrenlowPostgreSQLMetaDataReader.h"

std::unique_ptr<TDBXBaseMetaDataReader>
TDBXBrenlowPostgreSQLMetaDataCommandFactory::CreateMetaDataReader() {
  return std::make_unique<TDBXPostgreSQLMetaDataReader>();
}

void TDBXBrenlowPostgreSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(
    const TDBXMetaDataCommandFactoryClass& cls) {
  // The key is the class's own name, and the removal below derives it the same way, so both must
  // be given the same class.
  TClassRegistry::GetClassRegistry().RegisterClass(ClassNameOf(cls.Class), cls);
}

void TDBXBrenlowPostgreSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(
    const TDBXMetaDataCommandFactoryClass& cls) {
  TClassRegistry::GetClassRegistry().UnregisterClass(ClassNameOf(cls.Class));
}

namespace DbxBrenlowPostgreSQLReadOnlyMetaData {

void Initialization() {
  TDBXBrenlowPostgreSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(
      TDBXMetaDataCommandFactoryClass::Of<TDBXBrenlowPostgreSQLMetaDataCommandFactory>());
}

// Must name the same class as Initialization, or its entry stays registered.
void Finalization() {
  TDBXBrenlowPostgreSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(
      TDBXMetaDataCommandFactoryClass::Of<TDBXBrenlowPostgreSQLMetaDataCommandFactory>());
}

}  // namespace DbxBrenlowPostgreSQLReadOnlyMetaData
