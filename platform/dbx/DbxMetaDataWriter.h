// Stand-in of the framework's metadata writing, as far as a driver package's writers build on
// it: the writer base class with the DDL text operations (PostgreSQL syntax), the writer
// registry that finds a writer by driver name, the metadata command factory base, the class
// registry that resolves a factory by class name, and the running of a writer's script.
#pragma once

#include "DbxMetaData.h"

#include <functional>

// ---- Writer base ------------------------------------------------------------------------------

// The framework's metadata writer: the context and the reader it writes for (owned), and the
// text operations a writer builds its DDL from. Every name goes into the text through the
// reader's QuoteIdentifierIfNeeded; numbers are written as numbers.
class TDBXBaseMetaDataWriter : public TObject {
  RTL_CLASS(TDBXBaseMetaDataWriter, TObject)
  TDBXBaseMetaDataWriter() = default;
  ~TDBXBaseMetaDataWriter() override;

  // Also hands the context to the reader.
  virtual void SetContext(TDBXProviderContext* context);
  TDBXProviderContext* Context() const noexcept { return FContext; }
  TDBXBaseMetaDataReader* MetaDataReader() const noexcept { return FReader.get(); }
  void SetMetaDataReader(std::unique_ptr<TDBXBaseMetaDataReader> reader);

  virtual void Open() {}
  virtual UnicodeString GetSqlRenameTable() const { return {}; }
  virtual Integer GetAlterTableSupport() const { return 0; }
  virtual bool IsCatalogsSupported() const { return true; }
  virtual bool IsSchemasSupported() const { return true; }
  virtual bool IsMultipleStatementsSupported() const { return true; }
  virtual bool IsIndexNamesGlobal() const { return false; }
  virtual bool IsDescendingIndexConstraintsSupported() const { return true; }
  virtual bool IsSerializedIsolationSupported() const { return true; }
  virtual UnicodeString GetSqlAutoIncrementKeyword() const { return {}; }
  virtual UnicodeString GetSqlKeyGeneratedIndexName() const { return {}; }

  // The DDL that changes item (a row of a collection, its original row holding the names it
  // has now) as parts (the item's child rows, e.g. the columns of a table) say. The base
  // alters nothing: it raises TDBXError "Cannot alter an item of the collection <name>".
  virtual void MakeSqlAlter(UnicodeString& buffer, const TDBXTableRow& item, TDBXTable* parts);

  // "ALTER TABLE " and the object name of the row's values 0 to 2.
  virtual void MakeSqlAlterTablePrefix(UnicodeString& buffer, const TDBXTableRow& row);
  virtual void MakeSqlIdentifier(UnicodeString& buffer, UnicodeStringView identifier);
  // [catalog.][schema.]name; an empty part, or one the writer does not support, is left out.
  virtual void MakeSqlObjectName(UnicodeString& buffer, UnicodeStringView catalog,
                                 UnicodeStringView schema, UnicodeStringView name);
  // The type text for typeName with the column row's precision (value 5) and scale (value 6):
  // the create format of the reader's data type of that name, else the name as an identifier.
  virtual void MakeSqlDataType(UnicodeString& buffer, UnicodeStringView typeName,
                               const TDBXTableRow& columnRow);
  // " NOT NULL" when the column row's value 9 says not nullable; nothing otherwise.
  virtual void MakeSqlNullable(UnicodeString& buffer, const TDBXTableRow& columnRow);
  // The statement that drops the foreign key of a foreign-key-column row (values 0 to 3).
  virtual void MakeSqlDropForeignKey(UnicodeString& buffer, const TDBXTableRow& foreignKeyRow);

private:
  TDBXBaseMetaDataReader& Reader() const;

  TDBXProviderContext* FContext = nullptr;
  std::unique_ptr<TDBXBaseMetaDataReader> FReader;
};

// ---- Registries -------------------------------------------------------------------------------

// A class as a registry keeps it: its class information and a constructor without arguments.
template <class TBase>
struct TDBXRegisteredClass {
  TClass Class = nullptr;
  std::function<std::unique_ptr<TBase>()> Create;

  template <class T>
  static TDBXRegisteredClass Of() {
    return {T::StaticClass(), []() -> std::unique_ptr<TBase> { return std::make_unique<T>(); }};
  }
  explicit operator bool() const noexcept { return Class != nullptr && Create != nullptr; }
};

using TDBXMetaDataWriterClass = TDBXRegisteredClass<TDBXBaseMetaDataWriter>;

// The process-wide writer registry: writer classes by driver name (ignoring ASCII case).
class TDBXMetaDataWriterFactory {
public:
  // A class registered earlier under that name is replaced.
  static void RegisterWriter(UnicodeStringView driverName, TDBXMetaDataWriterClass cls);
  // Removes the name when cls is the class registered under it.
  static void UnRegisterWriter(UnicodeStringView driverName, TDBXMetaDataWriterClass cls);
  // The class of that name; an empty one when there is none.
  static TDBXMetaDataWriterClass FindWriterClass(UnicodeStringView driverName);
  // A new writer of that driver name; raises TDBXError "No metadata writer for <name>".
  static std::unique_ptr<TDBXBaseMetaDataWriter> CreateWriter(UnicodeStringView driverName);
};

// The framework's metadata command factory: what the class registry resolves a driver's
// "MetaDataPackageLoader" class name to.
class TDBXMetaDataCommandFactory : public TObject {
  RTL_CLASS(TDBXMetaDataCommandFactory, TObject)
  TDBXMetaDataCommandFactory() = default;
  ~TDBXMetaDataCommandFactory() override;

  // A reader over context (not owned), made by CreateMetaDataReader.
  virtual std::unique_ptr<TDBXBaseMetaDataReader> CreateCommand(TDBXProviderContext* context);
  // The base has none: it fails the "Must be overrided" assertion.
  virtual std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReader();
  virtual UnicodeString GetProductName() const { return {}; }
};

using TDBXMetaDataCommandFactoryClass = TDBXRegisteredClass<TDBXMetaDataCommandFactory>;

// The framework's process-wide class registry, here for the metadata command factories:
// classes by name (ignoring ASCII case).
class TClassRegistry {
public:
  static TClassRegistry& GetClassRegistry();

  // A class registered earlier under that name is replaced.
  void RegisterClass(UnicodeStringView name, TDBXMetaDataCommandFactoryClass cls);
  // Nothing happens for a name not registered.
  void UnregisterClass(UnicodeStringView name);
  bool HasClass(UnicodeStringView name) const;
  // A new object of the class of that name; raises TDBXError "Class <name> is not registered".
  std::unique_ptr<TDBXMetaDataCommandFactory> CreateInstance(UnicodeStringView name) const;

private:
  TClassRegistry() = default;
};

// ---- Running a script -------------------------------------------------------------------------

// The statements of a script: split at each ";" that stands outside string constants, quoted
// names, dollar-quoted texts and comments; statements with nothing but blanks and comments
// are left out.
std::vector<UnicodeString> SplitSqlStatements(UnicodeStringView script);

// Runs a writer's script through the writer's context: one statement at a time when the
// writer does not support several at once, else as one text; inside one transaction of the
// context when the writer supports serialized isolation, rolled back when a statement fails.
void ExecuteMetaDataScript(TDBXBaseMetaDataWriter& writer, UnicodeStringView script);
