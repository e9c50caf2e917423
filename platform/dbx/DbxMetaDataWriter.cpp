/*
 * Appends DDL fragments to a buffer the caller passes in, keeps two name-keyed registries of
 * writer and reader-factory classes, and runs a finished script through the provider context.
 * Quoting and type formats come from the attached reader, so a reader must be set before a
 * fragment with a name or type is built. Rows are read by fixed ordinals, which ties the fragments
 * to the column order of the collections. Each registry has its own lock, and instances are
 * created after that lock is released. Running a script needs a context on the writer.
 */
#include "DbxMetaDataWriter.h"

#include "RtlSysUtils.h"

#include <algorithm>
#include <mutex>

// ---- TDBXBaseMetaDataWriter -------------------------------------------------------------------

TDBXBaseMetaDataWriter::~TDBXBaseMetaDataWriter() = default;

// Passes the context on to a reader already attached, and SetMetaDataReader does the same for one
// attached later, so the two can be called in either order.
void TDBXBaseMetaDataWriter::SetContext(TDBXProviderContext* context) {
  FContext = context;
  if (FReader) FReader->SetContext(context);
}

void TDBXBaseMetaDataWriter::SetMetaDataReader(std::unique_ptr<TDBXBaseMetaDataReader> reader) {
  FReader = std::move(reader);
  if (FReader && FContext) FReader->SetContext(FContext);
}

// Raises instead of returning null, so the fragment methods can use the result unchecked.
TDBXBaseMetaDataReader& TDBXBaseMetaDataWriter::Reader() const {
  if (!FReader) throw TDBXError(u"The metadata writer has no metadata reader");
  return *FReader;
}

void TDBXBaseMetaDataWriter::MakeSqlAlter(UnicodeString&, const TDBXTableRow& item, TDBXTable*) {
  throw TDBXError(u"Cannot alter an item of the collection " + item.CollectionName());
}

// The row must hold catalog, schema and table at ordinals 0 to 2. A null there reads as empty
// text, and MakeSqlObjectName then drops that qualifier.
void TDBXBaseMetaDataWriter::MakeSqlAlterTablePrefix(UnicodeString& buffer,
                                                     const TDBXTableRow& row) {
  buffer += u"ALTER TABLE ";
  MakeSqlObjectName(buffer, row.Text(0), row.Text(1), row.Text(2));
}

void TDBXBaseMetaDataWriter::MakeSqlIdentifier(UnicodeString& buffer,
                                               UnicodeStringView identifier) {
  buffer += Reader().QuoteIdentifierIfNeeded(identifier);
}

// A qualifier is written only when the server supports it and it is not empty. With schemas but no
// catalogs supported, db, s, t under the default quotes gives "s"."t".
void TDBXBaseMetaDataWriter::MakeSqlObjectName(UnicodeString& buffer, UnicodeStringView catalog,
                                               UnicodeStringView schema, UnicodeStringView name) {
  if (IsCatalogsSupported() && !catalog.empty()) {
    MakeSqlIdentifier(buffer, catalog);
    buffer += u'.';
  }
  if (IsSchemasSupported() && !schema.empty()) {
    MakeSqlIdentifier(buffer, schema);
    buffer += u'.';
  }
  MakeSqlIdentifier(buffer, name);
}

// Fills in the reader's format for the type from the column row, precision at ordinal 5 and scale
// at 6. With the format "numeric({0},{1})", precision 10 and a null scale give "numeric(10,0)".
void TDBXBaseMetaDataWriter::MakeSqlDataType(UnicodeString& buffer, UnicodeStringView typeName,
                                             const TDBXTableRow& columnRow) {
  // The store must outlive the type pointer, which Find hands out from it.
  TDBXDataTypeStore store;
  std::vector<TDBXDataTypeDescription> list;
  Reader().DataTypes(store, list);
  const TDBXDataTypeDescription* type = store.Find(typeName);
  if (!type || type->CreateFormat.empty()) {
    // A type the reader does not describe is named, never pasted in as text.
    MakeSqlIdentifier(buffer, typeName);
    return;
  }
  const Variant& precision = columnRow.Value(5);
  const Variant& scale = columnRow.Value(6);
  const UnicodeString& format = type->CreateFormat;
  // A format without {0}, such as "integer", is copied even when the precision is null.
  const bool usesParameters = format.find(u"{0}") != UnicodeString::npos;
  if (usesParameters && precision.IsNull()) {
    // No size given: the server's default size of the type.
    buffer += type->TypeName;
    return;
  }
  UnicodeString p = precision.IsNull() ? UnicodeString() : IntToStr(precision.AsInt64());
  UnicodeString s = scale.IsNull() ? UnicodeString(u"0") : IntToStr(scale.AsInt64());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 3, u"{0}") == 0) {
      buffer += p;
      // Together with the loop's own increment this passes the three characters of the marker. The
      // number just added goes to the buffer and is not scanned again.
      i += 2;
    } else if (format.compare(i, 3, u"{1}") == 0) {
      buffer += s;
      i += 2;
    } else {
      buffer += format[i];
    }
  }
}

// Only an explicit false at ordinal 9 adds text; a null leaves the server's default in force.
void TDBXBaseMetaDataWriter::MakeSqlNullable(UnicodeString& buffer,
                                             const TDBXTableRow& columnRow) {
  const Variant& nullable = columnRow.Value(9);
  if (!nullable.IsNull() && !nullable.AsBoolean()) buffer += u" NOT NULL";
}

// The row carries its table at ordinals 0 to 2 and the constraint name at 3. The closing semicolon
// is what SplitSqlStatements later cuts at.
void TDBXBaseMetaDataWriter::MakeSqlDropForeignKey(UnicodeString& buffer,
                                                   const TDBXTableRow& foreignKeyRow) {
  MakeSqlAlterTablePrefix(buffer, foreignKeyRow);
  buffer += u" DROP CONSTRAINT ";
  MakeSqlIdentifier(buffer, foreignKeyRow.Text(3));
  buffer += u";\n";
}

// ---- Registries -------------------------------------------------------------------------------

namespace {

// Classes by name, ignoring case, where a later Put replaces the earlier entry.
template <class TClassRef>
struct TNamedClasses {
  std::mutex Lock;
  std::vector<std::pair<UnicodeString, TClassRef>> Items;

  // Takes no lock itself: the caller must hold Lock while it searches and for as long as it uses
  // the iterator.
  auto Find(UnicodeStringView name) {
    return std::find_if(Items.begin(), Items.end(),
                        [name](const auto& item) { return SameText(item.first, name); });
  }
  void Put(UnicodeStringView name, TClassRef cls) {
    std::lock_guard<std::mutex> guard(Lock);
    auto it = Find(name);
    if (it != Items.end()) {
      it->second = std::move(cls);
    } else {
      Items.emplace_back(UnicodeString(name), std::move(cls));
    }
  }
  // Answers a copy, so the result stays valid if the entry is then replaced or removed; an unknown
  // name gives an empty reference.
  TClassRef Get(UnicodeStringView name) {
    std::lock_guard<std::mutex> guard(Lock);
    auto it = Find(name);
    return it != Items.end() ? it->second : TClassRef{};
  }
};

// Built on first use, so registrations made during static initialization elsewhere find it ready.
TNamedClasses<TDBXMetaDataWriterClass>& Writers() {
  static TNamedClasses<TDBXMetaDataWriterClass> writers;
  return writers;
}

TNamedClasses<TDBXMetaDataCommandFactoryClass>& Factories() {
  static TNamedClasses<TDBXMetaDataCommandFactoryClass> factories;
  return factories;
}

}  // namespace

void TDBXMetaDataWriterFactory::RegisterWriter(UnicodeStringView driverName,
                                               TDBXMetaDataWriterClass cls) {
  Writers().Put(driverName, std::move(cls));
}

// Removes the entry only while it still holds this class, so a class registered later under the
// same name survives. The lock is taken here, not through Get, to make the check and the erase one
// step.
void TDBXMetaDataWriterFactory::UnRegisterWriter(UnicodeStringView driverName,
                                                 TDBXMetaDataWriterClass cls) {
  auto& writers = Writers();
  std::lock_guard<std::mutex> guard(writers.Lock);
  auto it = writers.Find(driverName);
  if (it != writers.Items.end() && it->second.Class == cls.Class) writers.Items.erase(it);
}

TDBXMetaDataWriterClass TDBXMetaDataWriterFactory::FindWriterClass(UnicodeStringView driverName) {
  return Writers().Get(driverName);
}

std::unique_ptr<TDBXBaseMetaDataWriter> TDBXMetaDataWriterFactory::CreateWriter(
    UnicodeStringView driverName) {
  TDBXMetaDataWriterClass cls = FindWriterClass(driverName);
  if (!cls) throw TDBXError(u"No metadata writer for " + UnicodeString(driverName));
  return cls.Create();
}

TDBXMetaDataCommandFactory::~TDBXMetaDataCommandFactory() = default;

// The reader is used without a null check, so CreateMetaDataReader must be overridden to return
// one.
std::unique_ptr<TDBXBaseMetaDataReader> TDBXMetaDataCommandFactory::CreateCommand(
    TDBXProviderContext* context) {
  std::unique_ptr<TDBXBaseMetaDataReader> reader = CreateMetaDataReader();
  reader->SetContext(context);
  return reader;
}

std::unique_ptr<TDBXBaseMetaDataReader> TDBXMetaDataCommandFactory::CreateMetaDataReader() {
  KY_ABSTRACT();
}

TClassRegistry& TClassRegistry::GetClassRegistry() {
  static TClassRegistry registry;
  return registry;
}

void TClassRegistry::RegisterClass(UnicodeStringView name, TDBXMetaDataCommandFactoryClass cls) {
  Factories().Put(name, std::move(cls));
}

// Unlike UnRegisterWriter, this removes whatever class holds the name; an unknown name is ignored.
void TClassRegistry::UnregisterClass(UnicodeStringView name) {
  auto& factories = Factories();
  std::lock_guard<std::mutex> guard(factories.Lock);
  auto it = factories.Find(name);
  if (it != factories.Items.end()) factories.Items.erase(it);
}

bool TClassRegistry::HasClass(UnicodeStringView name) const {
  return static_cast<bool>(Factories().Get(name));
}

std::unique_ptr<TDBXMetaDataCommandFactory> TClassRegistry::CreateInstance(
    UnicodeStringView name) const {
  TDBXMetaDataCommandFactoryClass cls = Factories().Get(name);
  if (!cls) throw TDBXError(u"Class " + UnicodeString(name) + u" is not registered");
  return cls.Create();
}

// ---- Running a script -------------------------------------------------------------------------

namespace {

// True when text holds nothing but blanks and comments.
bool IsEmptyStatement(UnicodeStringView text) {
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f') {
      ++i;
      continue;
    }
    const bool comment = (c == u'-' || c == u'/') && i + 1 < text.size() &&
                         text[i + 1] == (c == u'-' ? u'-' : u'*');
    if (!comment) return false;
    i = SkipSqlQuotedOrComment(text, i);
  }
  return true;
}

}  // namespace

// Cuts at semicolons outside quotes and comments and drops pieces with nothing to run. "a; --
// x;y\n;b" gives "a" and "b".
std::vector<UnicodeString> SplitSqlStatements(UnicodeStringView script) {
  std::vector<UnicodeString> statements;
  size_t start = 0;
  size_t i = 0;
  auto take = [&](size_t end) {
    UnicodeStringView text = script.substr(start, end - start);
    if (!IsEmptyStatement(text)) statements.push_back(Trim(text));
  };
  while (i < script.size()) {
    const size_t skipped = SkipSqlQuotedOrComment(script, i);
    if (skipped != i) {
      i = skipped;
    } else if (script[i] == u';') {
      take(i);
      start = ++i;
    } else {
      ++i;
    }
  }
  // The last statement may lack a semicolon.
  take(script.size());
  return statements;
}

// Sends the script whole or statement by statement, as the server allows. Without a transaction,
// statements that ran before a failure stay in effect.
void ExecuteMetaDataScript(TDBXBaseMetaDataWriter& writer, UnicodeStringView script) {
  TDBXProviderContext* context = writer.Context();
  if (!context) throw TDBXError(u"The metadata writer has no provider context");
  std::vector<UnicodeString> statements;
  if (writer.IsMultipleStatementsSupported()) {
    if (!IsEmptyStatement(script)) statements.emplace_back(script);
  } else {
    // Splitting comes before StartTransaction, so an exception here leaves no transaction open.
    statements = SplitSqlStatements(script);
  }
  const bool transaction = writer.IsSerializedIsolationSupported();
  if (transaction) context->StartTransaction();
  try {
    for (const UnicodeString& statement : statements) context->ExecuteStatement(statement);
  } catch (...) {
    if (transaction) {
      try {
        context->Rollback();
      } catch (...) {
        // The statement's own failure is the one to report.
      }
    }
    // Rethrows the statement's exception, even when the rollback failed too.
    throw;
  }
  if (transaction) context->Commit();
}
