/*
 * Carries out the framework's connection, command and reader interfaces by calling functions in a
 * shared library opened at run time. A driver's first connection loads the library, binds its
 * functions and obtains a driver handle; the connection, its commands and their readers then wrap
 * handles obtained one from the other. Result codes go through a common check that turns a failure
 * into a TDBXError with the driver's own text. Connections and commands share the driver handle,
 * which holds the library, so its code stays mapped while they live. A reader only borrows the
 * library and must not outlive its command.
 */
#include "DbxDynalink.h"

#include "RtlSysUtils.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace {

// Room the framework gives the loader's error text and a vendor property.
constexpr Integer kLoaderMessageChars = 256;
constexpr Integer kVendorPropertyChars = 128;
// Room for a column name: PostgreSQL names are at most 63 bytes, so this is ample.
constexpr size_t kColumnNameChars = 1024;
// Smallest text buffer for a string column whose length is not told.
constexpr size_t kMinTextChars = 256;
// Blob subtypes of text columns.
constexpr Integer kMemoSubType = 22;
constexpr Integer kWideMemoSubType = 32;

// Stops at the first zero or at capacity, so a buffer filled to the end without a terminator is
// not read past. With 'a', 'b', 0 and capacity 5 the view has length 2. The view points into
// buffer; callers copy it before the buffer goes away.
std::u16string_view BufferText(const char16_t* buffer, size_t capacity) {
  size_t n = 0;
  while (n < capacity && buffer[n] != 0) ++n;
  return {buffer, n};
}

// Two parallel arrays of zero-terminated texts over a property list; valid while it lives.
struct TPropertyArrays {
  // Stores only pointers into the list's own texts, so the list must not be changed while the
  // arrays are in use.
  explicit TPropertyArrays(const TDBXProperties& props) {
    for (Integer i = 0; i < props.Count(); ++i) {
      Names.push_back(props.Name(i).c_str());
      Values.push_back(props.Value(i).c_str());
    }
  }
  Integer Count() const { return static_cast<Integer>(Names.size()); }
  std::vector<const char16_t*> Names;
  std::vector<const char16_t*> Values;
};

// Carries the driver's transaction handle between BeginTransaction and EndTransaction; destroying
// the object makes no call to the driver.
class TDynalinkTransaction : public TDBXTransaction {
public:
  explicit TDynalinkTransaction(TDBXHandle handle) : Handle(handle) {}
  TDBXHandle Handle;
};

}  // namespace

const std::vector<TDBXFlatFunction>& DBXFlatFunctions() {
  // Built once, on the first call. The macro turns each table row into an entry such as
  // {"DBXDriver_GetVersion", false}; the same table produces the fields of TDBXFlatApi and the
  // binding in Load, so the three cannot drift apart.
  static const std::vector<TDBXFlatFunction> functions{
#define DBX_FLAT_API_NAME(name, type, optional) {#name, optional},
      DBX_FLAT_API(DBX_FLAT_API_NAME)
#undef DBX_FLAT_API_NAME
  };
  return functions;
}

// ---- TDBXDynalinkLibrary --------------------------------------------------------------------

std::shared_ptr<TDBXDynalinkLibrary> TDBXDynalinkLibrary::Load(const std::string& path) {
  // LibraryPath returns an empty path when the library name property is missing or blank; stopping
  // here lets the error name that cause.
  if (path.empty()) throw TDBXError(u"The driver properties name no driver library");
  // Clears an error left by an earlier loader call, so the text read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved function references fail here instead of in the middle of a later
  // call. RTLD_LOCAL keeps the library's symbols out of the lookup for others, which matters as
  // every driver library exports the same names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw TDBXError(u"Unable to load driver library " + FromUtf8(path) + u": " +
                    FromUtf8(why ? why : "unknown error"));
  }
  // From here the object owns the handle, so an exception during binding unloads the library
  // through the destructor.
  std::shared_ptr<TDBXDynalinkLibrary> lib(new TDBXDynalinkLibrary(handle, path));
  // Binding by name; the cast goes through the symbol's address as dlsym gives it.
#define DBX_FLAT_API_BIND(name, type, optional)                                           \
  {                                                                                       \
    void* sym = dlsym(handle, #name);                                                     \
    if (!sym && !(optional))                                                              \
      throw TDBXError(u"Driver library " + FromUtf8(path) + u" does not export " + FromUtf8(#name)); \
    lib->FApi.name = reinterpret_cast<std::add_pointer_t<type>>(sym);                                        \
  }
  // Binding stops at the first required function that is missing. A missing optional one leaves a
  // null pointer, so callers must test it before the call, as GetVendorProperty does.
  DBX_FLAT_API(DBX_FLAT_API_BIND)
#undef DBX_FLAT_API_BIND
  return lib;
}

TDBXDynalinkLibrary::~TDBXDynalinkLibrary() {
  // After this the pointers in FApi lead to unmapped code, which is why the objects that call them
  // must keep the library alive.
  if (FHandle) dlclose(FHandle);
}

// Asks for the length first, then for the text. A null handle, a failing call or a length of 0 or
// less gives the empty text instead of an exception, so Check can still report the original result
// code.
UnicodeString TDBXDynalinkLibrary::ErrorMessage(TDBXHandle handle, Integer result) const {
  Integer length = 0;
  if (!handle || FApi.DBXBase_GetErrorMessageLength(handle, result, &length) != 0 || length <= 0)
    return {};
  // One more for the terminator, one more in case the driver counts without it differently.
  std::vector<char16_t> buffer(static_cast<size_t>(length) + 2, u'\0');
  if (FApi.DBXBase_GetErrorMessage(handle, result, buffer.data()) != 0) return {};
  return UnicodeString(BufferText(buffer.data(), buffer.size()));
}

// Treats each code but 0 as a failure, DBXErrEndOfRows included, so a caller that expects another
// code must test it first. If the driver has no text for code 7, the message is "Driver error 7"
// and ErrorCode is 7.
void TDBXDynalinkLibrary::Check(TDBXHandle handle, Integer result) const {
  if (result == DBXErrSuccess) return;
  UnicodeString message = ErrorMessage(handle, result);
  if (message.empty()) message = u"Driver error " + IntToStr(result);
  throw TDBXError(std::move(message), result);
}

// ---- TDBXDynalinkDriverHandle ---------------------------------------------------------------

TDBXDynalinkDriverHandle::~TDBXDynalinkDriverHandle() {
  // The body runs before the FLibrary member is released, so the close function is still mapped
  // when it is called.
  if (FDriver) FLibrary->Api().DBXBase_Close(FDriver);
}

// ---- TDBXDynalinkDriverLoader ---------------------------------------------------------------

std::string TDBXDynalinkDriverLoader::LibraryPath(const TDBXProperties& driverProperties,
                                                  const std::string& folder) {
#ifdef __APPLE__
  UnicodeString name = driverProperties.GetValue(u"LibraryNameOsx");
#else
  UnicodeString name = driverProperties.GetValue(u"LibraryName");
#endif
  std::string file = ToUtf8(Trim(name));
  // Returned unchanged in three cases: an empty name, which Load refuses; no folder, which leaves
  // the search to the system; and a name containing a slash, which is already a path.
  if (file.empty() || folder.empty() || file.find('/') != std::string::npos) return file;
  // Folder "/opt/drv" or "/opt/drv/" with file "libx.so" both give "/opt/drv/libx.so".
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

std::shared_ptr<TDBXDynalinkDriverHandle> TDBXDynalinkDriverLoader::Load(
    const TDBXProperties& driverProperties, const std::string& folder) {
  std::shared_ptr<TDBXDynalinkLibrary> lib = TDBXDynalinkLibrary::Load(LibraryPath(driverProperties, folder));
  TPropertyArrays props(driverProperties);
  // Zero-filled with one extra place, so the message reads as empty when the driver writes
  // nothing.
  char16_t message[kLoaderMessageChars + 1] = {};
  TDBXHandle driver = nullptr;
  Integer rc = lib->Api().DBXLoader_GetDriver(props.Count(), props.Names.data(),
                                              props.Values.data(), message, &driver);
  // A null driver counts as a failure even with a success code; the error then reports code 0. The
  // text comes from the message buffer because there is no handle yet to ask for it.
  if (rc != DBXErrSuccess || !driver) {
    UnicodeString text(BufferText(message, kLoaderMessageChars));
    throw TDBXError(u"Driver library " + FromUtf8(lib->Path()) + u" gave no driver (code " +
                        IntToStr(rc) + u")" + (text.empty() ? UnicodeString() : u": " + text),
                    rc);
  }
  // The library moves into the driver handle, which from now on decides how long it stays loaded.
  return std::make_shared<TDBXDynalinkDriverHandle>(std::move(lib), driver);
}

TDBXHostContext::~TDBXHostContext() = default;

// ---- TDBXDynalinkDriverNative ---------------------------------------------------------------

TDBXDynalinkDriverNative::TDBXDynalinkDriverNative(const TDBXDriverDef& driverDef,
                                                   TDBXDynalinkDriverLoaderClass loaderClass,
                                                   std::unique_ptr<TDBXProperties> driverProperties)
    : TDBXDriver(driverDef, std::move(driverProperties)), FLoaderClass(loaderClass) {}

TDBXDynalinkDriverNative::~TDBXDynalinkDriverNative() = default;

bool TDBXDynalinkDriverNative::DriverLoaded() const {
  std::lock_guard guard(FLoadLock);
  return FDriver != nullptr;
}

// Loads at most once: callers arriving during the first load wait on the lock and then find
// FDriver set. If loading throws, FDriver stays null and the next call tries again. The returned
// reference is valid as long as this driver object.
const TDBXDynalinkDriverHandle& TDBXDynalinkDriverNative::LoadDriver() {
  std::lock_guard guard(FLoadLock);
  if (!FDriver) {
    // Asked through the virtual method rather than the field, so a derived driver can supply its
    // own loader class.
    TDBXDynalinkDriverLoaderClass cls = GetDriverLoaderClass();
    if (!cls) throw TDBXError(u"Driver " + DriverName() + u" names no loader class");
    std::unique_ptr<TDBXDynalinkDriverLoader> loader = cls.Create();
    // The cast gives null for a plain context or for none at all; the folder is then empty and a
    // bare library name goes to the system's search.
    const auto* host = dynamic_cast<const TDBXHostContext*>(DBXContext());
    FDriver = loader->Load(DriverProperties(), host ? host->LibraryFolder() : std::string());
  }
  return *FDriver;
}

std::unique_ptr<TDBXConnection> TDBXDynalinkDriverNative::CreateConnection(
    const TDBXProperties& connectionProperties) {
  LoadDriver();
  std::shared_ptr<TDBXDynalinkDriverHandle> driver;
  {
    std::lock_guard guard(FLoadLock);
    // The connection gets its own share of the driver handle, so it keeps working if this driver
    // object is freed first.
    driver = FDriver;
  }
  auto props = std::make_unique<TDBXProperties>(DBXContext());
  // The order decides who wins: driver properties go in first, then the connection's replace those
  // of the same name. A driver entry "Port" = 1 and a connection entry "port" = 2 leave one entry,
  // at the driver's position, with value 2.
  props->AddProperties(DriverProperties());
  props->AddProperties(connectionProperties);
  TDBXHandle connection = nullptr;
  const TDBXDynalinkLibrary& lib = driver->Library();
  // The error text is read from the driver handle, since a failed call leaves no connection handle
  // to ask.
  lib.Check(driver->Handle(), lib.Api().DBXDriver_CreateConnection(driver->Handle(), &connection));
  if (!connection) throw TDBXError(u"The driver created no connection");
  return std::make_unique<TDBXDynalinkConnection>(std::move(driver), connection, std::move(props));
}

// ---- TDBXDynalinkConnection -----------------------------------------------------------------

TDBXDynalinkConnection::TDBXDynalinkConnection(std::shared_ptr<TDBXDynalinkDriverHandle> driver,
                                               TDBXHandle connection,
                                               std::unique_ptr<TDBXProperties> properties)
    : FDriver(std::move(driver)), FConnection(connection), FProperties(std::move(properties)) {}

// The handle is closed whether or not the connection was ever opened. FDriver is released only
// after the body, so the driver and its library outlast the call.
TDBXDynalinkConnection::~TDBXDynalinkConnection() {
  // Closing a connection handle disconnects it and frees it.
  if (FConnection) Library().Api().DBXBase_Close(FConnection);
}

// Does nothing on an open connection, so CreateCommand and BeginTransaction can call it each time.
// FOpen is set only after a successful connect, so a failed attempt can be repeated.
void TDBXDynalinkConnection::Open() {
  if (FOpen) return;
  TPropertyArrays props(*FProperties);
  Library().Check(FConnection, Library().Api().DBXConnection_Connect(
                                   FConnection, props.Count(), props.Names.data(), props.Values.data()));
  FOpen = true;
}

void TDBXDynalinkConnection::Close() {
  if (!FOpen) return;
  // Cleared before the call, so the connection counts as closed even if the disconnect raises, and
  // a second Close does nothing. The handle itself remains until the destructor, and Open can
  // connect it again.
  FOpen = false;
  Library().Check(FConnection, Library().Api().DBXConnection_Disconnect(FConnection));
}

std::unique_ptr<TDBXCommand> TDBXDynalinkConnection::CreateCommand() {
  Open();
  TDBXHandle command = nullptr;
  Library().Check(FConnection,
                  Library().Api().DBXConnection_CreateCommand(FConnection, u"Dbx.SQL", &command));
  if (!command) throw TDBXError(u"The driver created no command");
  // The command shares the driver handle but holds no reference to this connection object.
  return std::make_unique<TDBXDynalinkCommand>(FDriver, command);
}

std::unique_ptr<TDBXTransaction> TDBXDynalinkConnection::BeginTransaction() {
  Open();
  TDBXHandle transaction = nullptr;
  // Isolation 0: read committed.
  Integer rc = Library().Api().DBXConnection_BeginTransaction(FConnection, &transaction, 0);
  Library().Check(FConnection, rc);
  if (!transaction) throw TDBXError(u"The driver started no transaction");
  return std::make_unique<TDynalinkTransaction>(transaction);
}

void TDBXDynalinkConnection::EndTransaction(std::unique_ptr<TDBXTransaction>& transaction,
                                            bool commit) {
  // The cast gives null for an empty pointer as well as for a transaction object of another class,
  // so both end in the error below.
  auto* t = dynamic_cast<TDynalinkTransaction*>(transaction.get());
  if (!t) throw TDBXError(u"Not a transaction of this connection");
  const TDBXFlatApi& api = Library().Api();
  Integer rc = commit ? api.DBXConnection_Commit(FConnection, t->Handle)
                      : api.DBXConnection_Rollback(FConnection, t->Handle);
  // An exception here leaves the caller's pointer untouched, so the transaction can be tried again
  // or rolled back; only success empties it.
  Library().Check(FConnection, rc);
  // The driver frees the transaction handle when it ends well.
  transaction.reset();
}

void TDBXDynalinkConnection::Commit(std::unique_ptr<TDBXTransaction>& transaction) {
  EndTransaction(transaction, true);
}

void TDBXDynalinkConnection::Rollback(std::unique_ptr<TDBXTransaction>& transaction) {
  EndTransaction(transaction, false);
}

UnicodeString TDBXDynalinkConnection::GetVendorProperty(UnicodeStringView name) {
  const TDBXFlatApi& api = Library().Api();
  // The function is optional in a driver library, so its pointer may be null. That case, a closed
  // connection and a driver error all give the empty text; nothing is raised.
  if (!api.DBXConnection_GetVendorProperty || !FOpen) return {};
  // Copied because a view need not end in a zero, while the driver reads up to one.
  UnicodeString key(name);
  char16_t buffer[kVendorPropertyChars + 1] = {};
  // The driver is told 128 characters while the buffer holds 129.
  if (api.DBXConnection_GetVendorProperty(FConnection, key.c_str(), buffer, kVendorPropertyChars) !=
      DBXErrSuccess)
    return {};
  return UnicodeString(BufferText(buffer, kVendorPropertyChars));
}

// ---- TDBXDynalinkCommand --------------------------------------------------------------------

TDBXDynalinkCommand::TDBXDynalinkCommand(std::shared_ptr<TDBXDynalinkDriverHandle> driver,
                                         TDBXHandle command)
    : FDriver(std::move(driver)), FCommand(command) {}

TDBXDynalinkCommand::~TDBXDynalinkCommand() {
  FReader.reset();  // its handle belongs to the command: close it first
  if (FCommand) Library().Api().DBXBase_Close(FCommand);
}

void TDBXDynalinkCommand::Prepare(UnicodeStringView sql, Integer parameterCount) {
  // Closes the previous result before the statement changes; a reader pointer obtained from
  // Execute is invalid from here on.
  FReader.reset();
  UnicodeString text(sql);
  Library().Check(FCommand, Library().Api().DBXCommand_Prepare(FCommand, text.c_str(), parameterCount));
}

void TDBXDynalinkCommand::SetParameter(Integer ordinal, const Variant& value) {
  const TDBXFlatApi& api = Library().Api();
  // The parameter row is created with the first parameter and reused for later ones, also across
  // repeated executions.
  if (!FRow) {
    Library().Check(FCommand, api.DBXCommand_CreateParameterRow(FCommand, &FRow));
    if (!FRow) throw TDBXError(u"The driver gave no parameter row");
  }
  bool isNull = value.IsNull() || value.IsEmpty();
  // Values of other kinds are sent as their text. The number 42 becomes "42": chars is 2 and the
  // byte size passed below is (2 + 1) * 2 = 6, terminator included. A null value is still given
  // the wide text type, with chars 0 and size 2.
  UnicodeString text = isNull ? UnicodeString() : value.AsString();
  auto chars = static_cast<Int64>(text.size());
  // The driver keeps the name's address: a literal lives as long as the library does.
  Library().Check(FCommand, api.DBXParameterRow_SetParameterType(
                                FRow, ordinal, u"", 0, TDBXParameterDirections::InParameter,
                                TDBXDataTypes::WideStringType, 0, (chars + 1) * 2, chars, 0));
  Integer rc = isNull ? api.DBXWritableRow_SetNull(FRow, ordinal)
                      : api.DBXWritableRow_SetWideString(FRow, ordinal, text.c_str(),
                                                         static_cast<Integer>(chars));
  Library().Check(FCommand, rc);
}

TDBXReader* TDBXDynalinkCommand::Execute() {
  // The old reader is closed before the command runs again, so at most one reader exists per
  // command.
  FReader.reset();
  TDBXHandle reader = nullptr;
  Library().Check(FCommand, Library().Api().DBXCommand_Execute(FCommand, &reader));
  // No reader handle means the statement returned no rows set, which is not an error.
  if (!reader) return nullptr;
  FReader = std::make_unique<TDBXDynalinkReader>(Library(), reader);
  // The command keeps ownership; the caller must not delete the pointer.
  return FReader.get();
}

Int64 TDBXDynalinkCommand::RowsAffected() {
  Int64 rows = 0;
  Library().Check(FCommand, Library().Api().DBXCommand_GetRowsAffected(FCommand, &rows));
  return rows;
}

// ---- TDBXDynalinkReader ---------------------------------------------------------------------

TDBXDynalinkReader::TDBXDynalinkReader(const TDBXDynalinkLibrary& library, TDBXHandle reader)
    : FLibrary(library), FReader(reader) {
  // Column descriptions are read once here, so the column methods and Value need no further
  // metadata calls.
  const TDBXFlatApi& api = FLibrary.Api();
  Integer count = 0;
  FLibrary.Check(FReader, api.DBXReader_GetColumnCount(FReader, &count));
  std::vector<char16_t> name(kColumnNameChars + 1, u'\0');
  for (Integer i = 0; i < count; ++i) {
    TColumn c;
    Integer flags = 0;
    // The buffer is shared by all columns; without clearing, a column for which the driver writes
    // no name would take over the previous one's.
    std::fill(name.begin(), name.end(), u'\0');
    FLibrary.Check(FReader, api.DBXReader_GetColumnMetadata(FReader, i, name.data(), &c.Type,
                                                            &c.SubType, &c.Length, &c.Precision,
                                                            &c.Scale, &flags));
    c.Name = UnicodeString(BufferText(name.data(), kColumnNameChars));
    FColumns.push_back(std::move(c));
  }
}

TDBXDynalinkReader::~TDBXDynalinkReader() {
  if (FReader) FLibrary.Api().DBXBase_Close(FReader);
}

const TDBXDynalinkReader::TColumn& TDBXDynalinkReader::Column(Integer ordinal) const {
  // Tested while still signed, because the cast below would turn -1 into a huge index.
  if (ordinal < 0 || ordinal >= ColumnCount()) ListIndexError(ordinal);
  return FColumns[static_cast<size_t>(ordinal)];
}

bool TDBXDynalinkReader::Next() {
  Integer rc = FLibrary.Api().DBXReader_Next(FReader);
  // The end of the rows arrives as a result code of its own and must be caught before Check, which
  // would raise it as an error.
  if (rc == DBXErrEndOfRows) return false;
  FLibrary.Check(FReader, rc);
  return true;
}

// Picks the getter by the type the driver reported for the column, not by what the caller expects.
// The null flag is looked at only after the result code has been checked.
Variant TDBXDynalinkReader::Value(Integer ordinal) {
  const TColumn& c = Column(ordinal);
  const TDBXFlatApi& api = FLibrary.Api();
  Integer isNull = 0;
  // Fixed-size values land in a zeroed buffer wider than any of them: the width a driver
  // writes follows the column's type, not the getter's name.
  alignas(8) Byte fixed[64] = {};
  auto check = [&](Integer rc) { FLibrary.Check(FReader, rc); };
  // Counts characters with the terminator, at least 256: a length of 10 gives 256, a length of
  // 1000 gives 1001. The callers below multiply this by the units one character may need.
  auto text = [&](size_t chars) {
    return std::max(kMinTextChars, chars + 1);
  };
  switch (c.Type) {
    case TDBXDataTypes::WideStringType: {
      // Doubled because a character outside the basic plane takes two UTF-16 units: length 1000
      // gives 2002 units. A negative length is raised to 0 first, as it would otherwise become an
      // enormous size.
      std::vector<char16_t> buf(text(static_cast<size_t>(std::max(c.Length, 0))) * 2, u'\0');
      check(api.DBXRow_GetWideString(FReader, ordinal, buf.data(), &isNull));
      if (isNull) return Variant::Null();
      return Variant(UnicodeString(BufferText(buf.data(), buf.size())));
    }
    case TDBXDataTypes::AnsiStringType: {
      // A character takes up to four bytes in UTF-8, so length 1000 gives 4004 bytes.
      std::vector<char> buf(text(static_cast<size_t>(std::max(c.Length, 0))) * 4, '\0');
      check(api.DBXRow_GetString(FReader, ordinal, buf.data(), &isNull));
      if (isNull) return Variant::Null();
      return Variant(FromUtf8(std::string_view(buf.data(), strnlen(buf.data(), buf.size()))));
    }
    case TDBXDataTypes::BooleanType: {
      check(api.DBXRow_GetBoolean(FReader, ordinal, fixed, &isNull));
      if (isNull) return Variant::Null();
      // Looks at the first eight bytes, so true is recognised whether the driver wrote a flag of
      // one, two, four or eight bytes.
      return Variant(std::any_of(fixed, fixed + 8, [](Byte b) { return b != 0; }));
    }
    case TDBXDataTypes::Int16Type: {
      SmallInt v = 0;
      check(api.DBXRow_GetInt16(FReader, ordinal, reinterpret_cast<SmallInt*>(fixed), &isNull));
      // Takes just the leading bytes. On a little-endian machine a 5 written as four bytes still
      // reads as 5 here.
      std::memcpy(&v, fixed, sizeof v);
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::Int32Type: {
      Integer v = 0;
      check(api.DBXRow_GetInt32(FReader, ordinal, reinterpret_cast<Integer*>(fixed), &isNull));
      std::memcpy(&v, fixed, sizeof v);
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::Int64Type: {
      Int64 v = 0;
      check(api.DBXRow_GetInt64(FReader, ordinal, reinterpret_cast<Int64*>(fixed), &isNull));
      std::memcpy(&v, fixed, sizeof v);
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::DoubleType: {
      double v = 0;
      check(api.DBXRow_GetDouble(FReader, ordinal, reinterpret_cast<double*>(fixed), &isNull));
      std::memcpy(&v, fixed, sizeof v);
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::SingleType: {
      float v = 0;
      check(api.DBXRow_GetSingle(FReader, ordinal, fixed, &isNull));
      std::memcpy(&v, fixed, sizeof v);
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::BcdType:
    case TDBXDataTypes::FmtBcdType: {
      // Decimal and time stamp values have their own structures, so the driver fills those
      // directly instead of the shared buffer.
      TBcd v;
      check(api.DBXRow_GetBcd(FReader, ordinal, &v, &isNull));
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::TimeStampType: {
      TSQLTimeStamp v;
      check(api.DBXRow_GetTimeStamp(FReader, ordinal, &v, &isNull));
      return isNull ? Variant::Null() : Variant(v);
    }
    case TDBXDataTypes::BlobType:
    case TDBXDataTypes::BytesType:
    case TDBXDataTypes::VarBytesType: {
      Int64 length = 0;
      // The size is needed before the buffer can be allocated; a null value ends here without
      // fetching any bytes.
      check(api.DBXRow_GetByteLength(FReader, ordinal, &length, &isNull));
      if (isNull) return Variant::Null();
      if (length < 0) throw TDBXError(u"The driver reported a negative value length");
      // Room for a length word in front of a var-bytes value.
      TBytes bytes(static_cast<size_t>(length) + 2, 0);
      Int64 read = 0;
      // For a length of 10 the buffer has 12 bytes, the driver is passed 11, and 10 bytes are
      // requested.
      check(api.DBXRow_GetBytes(FReader, ordinal, 0, bytes.data(),
                                static_cast<Int64>(bytes.size()) - 1, 0, length, &read, &isNull));
      if (isNull) return Variant::Null();
      // Keeps the reported count within the requested length: with length 10, a count of 12
      // becomes 10 and a count of -1 becomes 0. This also drops the spare bytes at the end.
      bytes.resize(static_cast<size_t>(std::clamp<Int64>(read, 0, length)));
      // Memo columns are text: UTF-16 for a wide memo, UTF-8 for a narrow one.
      if (c.Type == TDBXDataTypes::BlobType && c.SubType == kWideMemoSubType) {
        // Two bytes make one unit, so an odd last byte is dropped: 7 bytes give 3 units.
        std::u16string text(bytes.size() / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
        return Variant(UnicodeString(text));
      }
      if (c.Type == TDBXDataTypes::BlobType && c.SubType == kMemoSubType)
        return Variant(FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      // Blobs of other subtypes, and both byte types, are returned as raw bytes.
      return Variant(bytes);
    }
    default:
      break;
  }
  // Reached by a column type without a case above, such as TimeType. The error comes when the
  // value is read, so a result with such a column can still be opened and its other columns used.
  throw TDBXError(u"Column " + c.Name + u" has type " + IntToStr(c.Type) +
                  u", which the framework cannot read");
}
