#include "DbxBrenlowPostgreSQLMetaDataWriter.h"

#include "DbxBrenlowPostgreSQLMetaDataReader.h"

// Open is called here as this class's own: a class derived from this one opens itself.
TDBXBrenlowPostgreSQLMetaDataWriter::TDBXBrenlowPostgreSQLMetaDataWriter() {
  TDBXBrenlowPostgreSQLMetaDataWriter::Open();
}

void TDBXBrenlowPostgreSQLMetaDataWriter::Open() {
  if (!MetaDataReader()) SetMetaDataReader(std::make_unique<TDBXPostgreSQLMetaDataReader>());
}

UnicodeString TDBXBrenlowPostgreSQLMetaDataWriter::GetSqlRenameTable() const {
  return u"ALTER TABLE :TABLE_NAME RENAME TO :NEW_TABLE_NAME";
}

// Rename and drop and add columns, set and drop defaults and NOT NULL, change types, rename
// the table; no positions and no auto-increment changes.
Integer TDBXBrenlowPostgreSQLMetaDataWriter::GetAlterTableSupport() const { return 0x23ED; }
