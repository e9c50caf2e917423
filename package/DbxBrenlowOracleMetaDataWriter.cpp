#include "DbxBrenlowOracleMetaDataWriter.h"

#include "DbxBrenlowOracleMetaDataReader.h"

// Open is called here as this class's own: a class derived from this one opens itself.
TDBXBrenlowOracleMetaDataWriter::TDBXBrenlowOracleMetaDataWriter() {
  TDBXBrenlowOracleMetaDataWriter::Open();
}

void TDBXBrenlowOracleMetaDataWriter::Open() {
  if (!MetaDataReader()) SetMetaDataReader(std::make_unique<TDBXBrenlowOracleMetaDataReader>());
}

UnicodeString TDBXBrenlowOracleMetaDataWriter::GetSqlRenameTable() const {
  return u"RENAME :TABLE_NAME TO :NEW_TABLE_NAME";
}

Integer TDBXBrenlowOracleMetaDataWriter::GetAlterTableSupport() const { return 0x23ED; }
