// The package's metadata reader: what the framework's metadata layer is told about PostgreSQL
// (data types and how to write them, identifier quoting, reserved words) and the SQL texts
// that read each catalog collection through the provider context.
#pragma once

#include "DbxMetaData.h"

class TDBXBrenlowPostgreSQLCustomMetaDataReader : public TDBXBaseMetaDataReader {
  RTL_CLASS(TDBXBrenlowPostgreSQLCustomMetaDataReader, TDBXBaseMetaDataReader)
  TDBXBrenlowPostgreSQLCustomMetaDataReader() = default;

  // Stores the context, then takes "UseQuoteChar" and "SchemaName" from it; later changes of
  // the connection properties are not followed.
  void SetContext(TDBXProviderContext* context) override;
  void PopulateDataTypes(TDBXDataTypeStore& store, std::vector<TDBXDataTypeDescription>& list,
                         const std::vector<TDBXDataTypeDescription>& descriptions) const override;
  std::vector<TDBXDataTypeDescription> GetDataTypeDescriptions() const override;

  bool UseQuoteChar() const noexcept { return FUseQuoteChar; }
  const UnicodeString& SchemaName() const noexcept { return FSchemaName; }

protected:
  bool FUseQuoteChar = false;
  UnicodeString FSchemaName;
};

class TDBXPostgreSQLMetaDataReader : public TDBXBrenlowPostgreSQLCustomMetaDataReader {
  RTL_CLASS(TDBXPostgreSQLMetaDataReader, TDBXBrenlowPostgreSQLCustomMetaDataReader)
  TDBXPostgreSQLMetaDataReader() = default;

  UnicodeString GetProductName() const override;
  UnicodeString GetSqlIdentifierQuotePrefix() const override;
  UnicodeString GetSqlIdentifierQuoteSuffix() const override;
  bool IsLowerCaseIdentifiersSupported() const override { return true; }
  bool IsUpperCaseIdentifiersSupported() const override { return false; }
  bool IsQuotedIdentifiersSupported() const override { return FUseQuoteChar; }
  UnicodeString GetSqlIdentifierQuoteChar() const override;
  UnicodeString GetSqlProcedureQuoteChar() const override;
  bool IsSetRowSizeSupported() const override { return true; }
  // A name as it goes into DDL: quoted when quoting is on, and whatever the setting when it
  // is not a plain lower-case identifier or is reserved (the server would fold it, reject it
  // or read a statement boundary in it); inner double quotes are doubled.
  UnicodeString QuoteIdentifierIfNeeded(UnicodeStringView identifier) const override;

  std::unique_ptr<TDBXTable> FetchCatalogs() override;
  std::unique_ptr<TDBXTable> FetchColumnConstraints(const TDBXName& catalog,
                                                    const TDBXName& schema,
                                                    const TDBXName& table) override;
  std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXName& catalog, const TDBXName& schema,
                                           const TDBXName& synonym) override;
  std::unique_ptr<TDBXTable> FetchPackages(const TDBXName& catalog, const TDBXName& schema,
                                           const TDBXName& package) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXName& catalog,
                                                    const TDBXName& schema,
                                                    const TDBXName& package,
                                                    const TDBXName& procedure,
                                                    const TDBXName& procedureType) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(const TDBXName& catalog,
                                                             const TDBXName& schema,
                                                             const TDBXName& package,
                                                             const TDBXName& procedure,
                                                             const TDBXName& parameter) override;
  std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXName& catalog, const TDBXName& schema,
                                                 const TDBXName& package) override;
  std::unique_ptr<TDBXTable> FetchRoles() override;

  // The words the server reserves (keyword categories R and T), upper case.
  std::vector<UnicodeString> GetReservedWords() const override;

  UnicodeString GetSqlForSchemas() const override;
  UnicodeString GetSqlForTables() const override;
  UnicodeString GetSqlForViews() const override;
  UnicodeString GetSqlForColumns() const override;
  UnicodeString GetSqlForIndexes() const override;
  UnicodeString GetSqlForIndexColumns() const override;
  UnicodeString GetSqlForForeignKeys() const override;
  UnicodeString GetSqlForForeignKeyColumns() const override;
  UnicodeString GetSqlForProcedures() const override;
  UnicodeString GetSqlForProcedureSources() const override;
  UnicodeString GetSqlForProcedureParameters() const override;
  UnicodeString GetSqlForUsers() const override;

  // The server's type name in column text c, mapped to the type names of the descriptions.
  UnicodeString GetSQLForDataTypeRename(UnicodeStringView c) const;
  // The condition on schema-name column c: the request's schema when it names one, else the
  // configured "SchemaName" when there is one, else every schema.
  UnicodeString GetSQLSchemaCondition(UnicodeStringView c) const;

  // The server version (GetVersion) as major and minor number; {0, 0} when it gives none.
  struct TServerVersion {
    Integer Major = 0;
    Integer Minor = 0;
    friend auto operator<=>(const TServerVersion&, const TServerVersion&) = default;
  };
  static TServerVersion ParseServerVersion(UnicodeStringView text);

private:
  TServerVersion ServerVersion() const;
};
