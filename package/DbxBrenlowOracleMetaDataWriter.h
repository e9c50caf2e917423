// The metadata writer of the other server kind: the same capability answers as the
// PostgreSQL writer, its own reader, and the framework's DDL for everything. Delivered as an
// object file of its own; whoever links it registers it.
#pragma once

#include "DbxMetaDataWriter.h"

class TDBXBrenlowOracleMetaDataWriter : public TDBXBaseMetaDataWriter {
  RTL_CLASS(TDBXBrenlowOracleMetaDataWriter, TDBXBaseMetaDataWriter)
  // Opens the writer: it has its reader from the start.
  TDBXBrenlowOracleMetaDataWriter();

  // Creates the server kind's reader when the writer has none; an existing one stays.
  void Open() override;
  UnicodeString GetSqlRenameTable() const override;
  Integer GetAlterTableSupport() const override;
  bool IsCatalogsSupported() const override { return false; }
  bool IsSchemasSupported() const override { return true; }
  bool IsMultipleStatementsSupported() const override { return false; }
  bool IsIndexNamesGlobal() const override { return true; }
  bool IsDescendingIndexConstraintsSupported() const override { return false; }
};
