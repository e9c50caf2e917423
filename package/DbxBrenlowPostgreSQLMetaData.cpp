/*
 * Adds the package's writer class to the framework's registry and takes it out again; both
 * functions pass the same name and class, so the second undoes the first.
 */
#include "DbxBrenlowPostgreSQLMetaData.h"

#include "DBXBrenlowPostgreSQL.h"
#include "DbxBrenlowPostgreSQLMetaDataWriter.h"

namespace DbxBrenlowPostgreSQLMetaData {

void Initialization() {
  TDBXMetaDataWriterFactory::RegisterWriter(
      BrenlowPostgreSQLDriverName, TDBXMetaDataWriterClass::Of<TDBXBrenlowPostgreSQLMetaDataWriter>());
}

void Finalization() {
  TDBXMetaDataWriterFactory::UnRegisterWriter(
      BrenlowPostgreSQLDriverName, TDBXMetaDataWriterClass::Of<TDBXBrenlowPostgreSQLMetaDataWriter>());
}

}  // namespace DbxBrenlowPostgreSQLMetaData
