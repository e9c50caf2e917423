// The PostgreSQL metadata writer the framework's writer registry creates for the driver name
// "BrenlowPostgreSQL": its capability answers and its reader.
#pragma once

#include "DbxBrenlowPostgreSQLBaseMetaDataWriter.h"

class TDBXBrenlowPostgreSQLMetaDataWriter : public TDBXBrenlowPostgreSQLBaseMetaDataWriter {
  RTL_CLASS(TDBXBrenlowPostgreSQLMetaDataWriter, TDBXBrenlowPostgreSQLBaseMetaDataWriter)
  // Opens the writer: it has its reader from the start.
  TDBXBrenlowPostgreSQLMetaDataWriter();

  // Creates the PostgreSQL reader when the writer has none; an existing one stays.
  void Open() override;
  UnicodeString GetSqlRenameTable() const override;
  Integer GetAlterTableSupport() const override;
  bool IsCatalogsSupported() const override { return false; }
  bool IsSchemasSupported() const override { return true; }
  bool IsMultipleStatementsSupported() const override { return false; }
  bool IsIndexNamesGlobal() const override { return true; }
  bool IsDescendingIndexConstraintsSupported() const override { return false; }
};
