// Stand-in of the framework's dynamic driver loader: the flat driver API as C function types,
// the loaded driver library (dlopen, every function bound by name), the loader class
// TDBXDynalinkDriverLoader, the natively loaded driver TDBXDynalinkDriverNative, and the
// connection, command and reader it hands out over the flat API's handles.
//
// A driver library must export every flat function except the three the framework uses only
// when present (DBXConnection_GetVendorProperty, DBXCommand_GetParameterCount,
// DBXCommand_GetParameterType); a library that lacks one is refused with a TDBXError naming
// the function. Texts cross the API as zero-terminated UTF-16.
#pragma once

#include "DbxCommon.h"
#include "RtlBcd.h"
#include "RtlDateTime.h"

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

using TDBXHandle = void*;
// The trace callback a connection calls: (client info, trace category, message).
using TDBXTraceCallback = Integer (*)(void* clientInfo, Integer category, const char16_t* message);

// X(name, function type, optional)
#define DBX_FLAT_API(X)                                                                         \
  X(DBXLoader_GetDriver,                                                                        \
    Integer(Integer, const char16_t* const*, const char16_t* const*, char16_t*, TDBXHandle*),   \
    false)                                                                                      \
  X(DBXDriver_CreateConnection, Integer(TDBXHandle, TDBXHandle*), false)                        \
  X(DBXDriver_GetVersion, Integer(TDBXHandle, char16_t*, Integer), false)                       \
  X(DBXConnection_Connect,                                                                      \
    Integer(TDBXHandle, Integer, const char16_t* const*, const char16_t* const*), false)        \
  X(DBXConnection_Disconnect, Integer(TDBXHandle), false)                                       \
  X(DBXConnection_SetCallbackEvent, Integer(TDBXHandle, void*, TDBXTraceCallback), false)       \
  X(DBXConnection_CreateCommand, Integer(TDBXHandle, const char16_t*, TDBXHandle*), false)      \
  X(DBXConnection_BeginTransaction, Integer(TDBXHandle, TDBXHandle*, Integer), false)           \
  X(DBXConnection_Commit, Integer(TDBXHandle, TDBXHandle), false)                               \
  X(DBXConnection_Rollback, Integer(TDBXHandle, TDBXHandle), false)                             \
  X(DBXConnection_GetIsolation, Integer(TDBXHandle, Integer*), false)                           \
  X(DBXConnection_GetVendorProperty, Integer(TDBXHandle, const char16_t*, char16_t*, Integer),  \
    true)                                                                                       \
  X(DBXBase_GetErrorMessageLength, Integer(TDBXHandle, Integer, Integer*), false)               \
  X(DBXBase_GetErrorMessage, Integer(TDBXHandle, Integer, char16_t*), false)                    \
  X(DBXBase_Close, Integer(TDBXHandle), false)                                                  \
  X(DBXCommand_CreateParameterRow, Integer(TDBXHandle, TDBXHandle*), false)                     \
  X(DBXCommand_Prepare, Integer(TDBXHandle, const char16_t*, Integer), false)                   \
  X(DBXCommand_Execute, Integer(TDBXHandle, TDBXHandle*), false)                                \
  X(DBXCommand_ExecuteImmediate, Integer(TDBXHandle, const char16_t*, TDBXHandle*), false)      \
  X(DBXCommand_GetNextReader, Integer(TDBXHandle, TDBXHandle*), false)                          \
  X(DBXCommand_GetRowsAffected, Integer(TDBXHandle, Int64*), false)                             \
  X(DBXCommand_SetMaxBlobSize, Integer(TDBXHandle, Int64), false)                               \
  X(DBXCommand_SetRowSetSize, Integer(TDBXHandle, Integer), false)                              \
  X(DBXCommand_GetParameterCount, Integer(TDBXHandle, Integer*), true)                          \
  X(DBXCommand_GetParameterType,                                                                \
    Integer(TDBXHandle, Integer, Integer*, Integer*, Int64*, Int64*, Integer*, Integer*), true)  \
  X(DBXParameterRow_SetParameterType,                                                           \
    Integer(TDBXHandle, Integer, const char16_t*, Integer, Integer, Integer, Integer, Int64,    \
            Int64, Integer),                                                                    \
    false)                                                                                      \
  X(DBXReader_GetColumnCount, Integer(TDBXHandle, Integer*), false)                             \
  X(DBXReader_GetColumnMetadata,                                                                \
    Integer(TDBXHandle, Integer, char16_t*, Integer*, Integer*, Integer*, Integer*, Integer*,   \
            Integer*),                                                                          \
    false)                                                                                      \
  X(DBXReader_Next, Integer(TDBXHandle), false)                                                 \
  X(DBXRow_GetString, Integer(TDBXHandle, Integer, char*, Integer*), false)                     \
  X(DBXRow_GetWideString, Integer(TDBXHandle, Integer, char16_t*, Integer*), false)             \
  X(DBXRow_GetBoolean, Integer(TDBXHandle, Integer, void*, Integer*), false)                    \
  X(DBXRow_GetUInt8, Integer(TDBXHandle, Integer, Byte*, Integer*), false)                      \
  X(DBXRow_GetInt8, Integer(TDBXHandle, Integer, ShortInt*, Integer*), false)                   \
  X(DBXRow_GetInt16, Integer(TDBXHandle, Integer, SmallInt*, Integer*), false)                  \
  X(DBXRow_GetInt32, Integer(TDBXHandle, Integer, Integer*, Integer*), false)                   \
  X(DBXRow_GetInt64, Integer(TDBXHandle, Integer, Int64*, Integer*), false)                     \
  X(DBXRow_GetSingle, Integer(TDBXHandle, Integer, void*, Integer*), false)                     \
  X(DBXRow_GetDouble, Integer(TDBXHandle, Integer, double*, Integer*), false)                   \
  X(DBXRow_GetBcd, Integer(TDBXHandle, Integer, TBcd*, Integer*), false)                        \
  X(DBXRow_GetTimeStamp, Integer(TDBXHandle, Integer, TSQLTimeStamp*, Integer*), false)         \
  X(DBXRow_GetTime, Integer(TDBXHandle, Integer, Integer*, Integer*), false)                    \
  X(DBXRow_GetDate, Integer(TDBXHandle, Integer, Integer*, Integer*), false)                    \
  X(DBXRow_GetTimeStampOffset, Integer(TDBXHandle, Integer, TSQLTimeStampOffset*, Integer*),    \
    false)                                                                                      \
  X(DBXRow_GetBytes,                                                                            \
    Integer(TDBXHandle, Integer, Int64, Byte*, Int64, Int64, Int64, Int64*, Integer*), false)   \
  X(DBXRow_GetFixedBytes, Integer(TDBXHandle, Integer, Byte*, Integer, Integer, Integer*),      \
    false)                                                                                      \
  X(DBXRow_GetByteLength, Integer(TDBXHandle, Integer, Int64*, Integer*), false)                \
  X(DBXRow_GetObjectTypeName, Integer(TDBXHandle, Integer, char16_t*, Integer), false)          \
  X(DBXWritableRow_SetNull, Integer(TDBXHandle, Integer), false)                                \
  X(DBXWritableRow_SetString, Integer(TDBXHandle, Integer, const char*, Integer), false)        \
  X(DBXWritableRow_SetWideString, Integer(TDBXHandle, Integer, const char16_t*, Integer),       \
    false)                                                                                      \
  X(DBXWritableRow_SetBoolean, Integer(TDBXHandle, Integer, Integer), false)                    \
  X(DBXWritableRow_SetUInt8, Integer(TDBXHandle, Integer, Byte), false)                         \
  X(DBXWritableRow_SetInt8, Integer(TDBXHandle, Integer, ShortInt), false)                      \
  X(DBXWritableRow_SetInt16, Integer(TDBXHandle, Integer, SmallInt), false)                     \
  X(DBXWritableRow_SetInt32, Integer(TDBXHandle, Integer, Integer), false)                      \
  X(DBXWritableRow_SetInt64, Integer(TDBXHandle, Integer, Int64), false)                        \
  X(DBXWritableRow_SetTime, Integer(TDBXHandle, Integer, Integer), false)                       \
  X(DBXWritableRow_SetDate, Integer(TDBXHandle, Integer, Integer), false)                       \
  X(DBXWritableRow_SetDouble, Integer(TDBXHandle, Integer, double), false)                      \
  X(DBXWritableRow_SetSingle, Integer(TDBXHandle, Integer, float), false)                       \
  X(DBXWritableRow_SetBcd, Integer(TDBXHandle, Integer, TBcd), false)                           \
  X(DBXWritableRow_SetTimeStamp, Integer(TDBXHandle, Integer, const TSQLTimeStamp*), false)     \
  X(DBXWritableRow_SetTimeStampOffset,                                                          \
    Integer(TDBXHandle, Integer, const TSQLTimeStampOffset*), false)                            \
  X(DBXWritableRow_SetBytes,                                                                    \
    Integer(TDBXHandle, Integer, Int64, const Byte*, Integer, Int64, Int64), false)

// The flat functions of one loaded library; an optional one the library lacks stays nullptr.
struct TDBXFlatApi {
#define DBX_FLAT_API_FIELD(name, type, optional) std::add_pointer_t<type> name = nullptr;
  DBX_FLAT_API(DBX_FLAT_API_FIELD)
#undef DBX_FLAT_API_FIELD
};

// Names of the flat functions in binding order, with whether each may be missing.
struct TDBXFlatFunction {
  const char* Name;
  bool Optional;
};
const std::vector<TDBXFlatFunction>& DBXFlatFunctions();

// Flat-API results the framework itself looks at.
inline constexpr Integer DBXErrSuccess = 0;
inline constexpr Integer DBXErrEndOfRows = 10;

// A driver library loaded with dlopen and its bound functions. Unloaded (dlclose) with its
// last owner; connections, commands and readers keep it alive.
class TDBXDynalinkLibrary {
public:
  // Loads path (RTLD_NOW | RTLD_LOCAL) and binds every flat function by name. Raises
  // TDBXError "Unable to load driver library <path>: <system text>" or
  // "Driver library <path> does not export <function>".
  static std::shared_ptr<TDBXDynalinkLibrary> Load(const std::string& path);
  ~TDBXDynalinkLibrary();
  TDBXDynalinkLibrary(const TDBXDynalinkLibrary&) = delete;
  TDBXDynalinkLibrary& operator=(const TDBXDynalinkLibrary&) = delete;

  const TDBXFlatApi& Api() const noexcept { return FApi; }
  const std::string& Path() const noexcept { return FPath; }

  // Raises TDBXError with the error text the driver keeps on handle when result is not 0.
  void Check(TDBXHandle handle, Integer result) const;
  UnicodeString ErrorMessage(TDBXHandle handle, Integer result) const;

private:
  TDBXDynalinkLibrary(void* handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}

  void* FHandle;
  std::string FPath;
  TDBXFlatApi FApi;
};

// The driver object of a loaded library (from DBXLoader_GetDriver); closed with its last
// owner, before the library is unloaded.
class TDBXDynalinkDriverHandle {
public:
  TDBXDynalinkDriverHandle(std::shared_ptr<TDBXDynalinkLibrary> library, TDBXHandle driver)
      : FLibrary(std::move(library)), FDriver(driver) {}
  ~TDBXDynalinkDriverHandle();
  TDBXDynalinkDriverHandle(const TDBXDynalinkDriverHandle&) = delete;
  TDBXDynalinkDriverHandle& operator=(const TDBXDynalinkDriverHandle&) = delete;

  const TDBXDynalinkLibrary& Library() const noexcept { return *FLibrary; }
  const std::shared_ptr<TDBXDynalinkLibrary>& SharedLibrary() const noexcept { return FLibrary; }
  TDBXHandle Handle() const noexcept { return FDriver; }

private:
  std::shared_ptr<TDBXDynalinkLibrary> FLibrary;
  TDBXHandle FDriver;
};

// The framework's loader: loads the library the driver properties name and asks it for its
// driver, handing it every driver property.
class TDBXDynalinkDriverLoader : public TObject {
  RTL_CLASS(TDBXDynalinkDriverLoader, TObject)
  TDBXDynalinkDriverLoader() = default;

  // The file the loader opens: "LibraryName" ("LibraryNameOsx" on macOS); a bare name is
  // looked for in folder when one is given, else by the system's library search.
  static std::string LibraryPath(const TDBXProperties& driverProperties, const std::string& folder);
  // Loads the library and calls DBXLoader_GetDriver with the properties as two parallel
  // arrays, in list order. Raises TDBXError when the library cannot be loaded or bound, or
  // when DBXLoader_GetDriver answers a code other than 0.
  virtual std::shared_ptr<TDBXDynalinkDriverHandle> Load(const TDBXProperties& driverProperties,
                                                         const std::string& folder);
};

// A loader class as a driver names it (the framework's class reference).
struct TDBXDynalinkDriverLoaderClass {
  TClass Class = nullptr;
  std::unique_ptr<TDBXDynalinkDriverLoader> (*Create)() = nullptr;

  template <class T>
  static TDBXDynalinkDriverLoaderClass Of() {
    return {T::StaticClass(),
            []() -> std::unique_ptr<TDBXDynalinkDriverLoader> { return std::make_unique<T>(); }};
  }
  explicit operator bool() const noexcept { return Create != nullptr; }
};

// Where a host keeps its framework settings: the folder the loader looks in for driver
// libraries. Created by the host; drivers only read it.
class TDBXHostContext : public TDBXContext {
  RTL_CLASS(TDBXHostContext, TDBXContext)
  explicit TDBXHostContext(std::string libraryFolder = {}) : FLibraryFolder(std::move(libraryFolder)) {}
  ~TDBXHostContext() override;
  const std::string& LibraryFolder() const noexcept { return FLibraryFolder; }

private:
  std::string FLibraryFolder;
};

// A framework driver whose library is loaded by a loader class. The library is loaded when
// the first connection is created; the driver properties must be complete by then.
class TDBXDynalinkDriverNative : public TDBXDriver {
  RTL_CLASS(TDBXDynalinkDriverNative, TDBXDriver)
  TDBXDynalinkDriverNative(const TDBXDriverDef& driverDef, TDBXDynalinkDriverLoaderClass loaderClass,
                           std::unique_ptr<TDBXProperties> driverProperties);
  ~TDBXDynalinkDriverNative() override;

  virtual TDBXDynalinkDriverLoaderClass GetDriverLoaderClass() const { return FLoaderClass; }

  std::unique_ptr<TDBXConnection> CreateConnection(
      const TDBXProperties& connectionProperties) override;

  // Loads the library now (CreateConnection does it when needed). Raises as the loader does.
  const TDBXDynalinkDriverHandle& LoadDriver();
  bool DriverLoaded() const;

private:
  TDBXDynalinkDriverLoaderClass FLoaderClass;
  mutable std::mutex FLoadLock;
  std::shared_ptr<TDBXDynalinkDriverHandle> FDriver;
};

class TDBXDynalinkReader;

// A connection over the flat API. Its properties are the driver's with the connection's laid
// over them; they go to DBXConnection_Connect in list order.
class TDBXDynalinkConnection : public TDBXConnection {
public:
  TDBXDynalinkConnection(std::shared_ptr<TDBXDynalinkDriverHandle> driver, TDBXHandle connection,
                         std::unique_ptr<TDBXProperties> properties);
  ~TDBXDynalinkConnection() override;

  const TDBXProperties& Properties() const noexcept { return *FProperties; }

  void Open() override;
  void Close() override;
  bool IsOpen() const noexcept override { return FOpen; }
  std::unique_ptr<TDBXCommand> CreateCommand() override;
  std::unique_ptr<TDBXTransaction> BeginTransaction() override;
  void Commit(std::unique_ptr<TDBXTransaction>& transaction) override;
  void Rollback(std::unique_ptr<TDBXTransaction>& transaction) override;
  UnicodeString GetVendorProperty(UnicodeStringView name) override;

private:
  void EndTransaction(std::unique_ptr<TDBXTransaction>& transaction, bool commit);
  const TDBXDynalinkLibrary& Library() const noexcept { return FDriver->Library(); }

  std::shared_ptr<TDBXDynalinkDriverHandle> FDriver;
  TDBXHandle FConnection;
  std::unique_ptr<TDBXProperties> FProperties;
  bool FOpen = false;
};

class TDBXDynalinkCommand : public TDBXCommand {
public:
  TDBXDynalinkCommand(std::shared_ptr<TDBXDynalinkDriverHandle> driver, TDBXHandle command);
  ~TDBXDynalinkCommand() override;

  void Prepare(UnicodeStringView sql, Integer parameterCount) override;
  void SetParameter(Integer ordinal, const Variant& value) override;
  TDBXReader* Execute() override;
  Int64 RowsAffected() override;

private:
  const TDBXDynalinkLibrary& Library() const noexcept { return FDriver->Library(); }

  std::shared_ptr<TDBXDynalinkDriverHandle> FDriver;
  TDBXHandle FCommand;
  TDBXHandle FRow = nullptr;
  std::unique_ptr<TDBXDynalinkReader> FReader;
};

class TDBXDynalinkReader : public TDBXReader {
public:
  // reader belongs to its command; this object only closes it.
  TDBXDynalinkReader(const TDBXDynalinkLibrary& library, TDBXHandle reader);
  ~TDBXDynalinkReader() override;

  Integer ColumnCount() const override { return static_cast<Integer>(FColumns.size()); }
  const UnicodeString& ColumnName(Integer ordinal) const override { return Column(ordinal).Name; }
  Integer ColumnType(Integer ordinal) const override { return Column(ordinal).Type; }
  bool Next() override;
  Variant Value(Integer ordinal) override;

private:
  struct TColumn {
    UnicodeString Name;
    Integer Type = 0;
    Integer SubType = 0;
    Integer Length = 0;
    Integer Precision = 0;
    Integer Scale = 0;
  };
  const TColumn& Column(Integer ordinal) const;

  const TDBXDynalinkLibrary& FLibrary;
  TDBXHandle FReader;
  std::vector<TColumn> FColumns;
};
