// The metadata command factory the driver property "MetaDataPackageLoader" names: the
// framework's class registry resolves its class name to it, and it hands out the package's
// metadata reader. The unit registers the class from package load to unload.
#pragma once

#include "DbxMetaDataWriter.h"

class TDBXBrenlowPostgreSQLMetaDataCommandFactory : public TDBXMetaDataCommandFactory {
  RTL_CLASS(TDBXBrenlowPostgreSQLMetaDataCommandFactory, TDBXMetaDataCommandFactory)
  TDBXBrenlowPostgreSQLMetaDataCommandFactory() = default;

  // A new TDBXPostgreSQLMetaDataReader; the caller owns it.
  std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReader() override;

  // Registers cls in the class registry under its own class name, or removes that entry.
  static void RegisterMetaDataCommandFactory(const TDBXMetaDataCommandFactoryClass& cls);
  static void UnRegisterMetaDataCommandFactory(const TDBXMetaDataCommandFactoryClass& cls);
};

namespace DbxBrenlowPostgreSQLReadOnlyMetaData {
void Initialization();
void Finalization();
}  // namespace DbxBrenlowPostgreSQLReadOnlyMetaData
