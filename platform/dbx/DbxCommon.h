// Stand-in of the dbExpress framework's common classes, as far as this system's packages use
// them: the framework error, the framework context, the ordered name/value property list, the
// driver definition, the driver base class with its class reference (the framework's
// "virtual constructor"), the process-wide driver registry, the abstract connection, command
// and reader a driver hands out, and the framework's data-type codes.
//
// The framework itself is not on this platform; this layer is written from what the packages
// expect of it. It lives in libdbxframework.so, which a host program and every package link,
// so there is one registry per process.
#pragma once

#include "RtlClasses.h"
#include "RtlExcept.h"
#include "RtlTypes.h"
#include "RtlVariant.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

// Framework data-type codes (TDBXDataTypes), as columns and parameters report them.
namespace TDBXDataTypes {
inline constexpr Integer UnknownType = 0;
inline constexpr Integer AnsiStringType = 1;
inline constexpr Integer DateType = 2;
inline constexpr Integer BlobType = 3;
inline constexpr Integer BooleanType = 4;
inline constexpr Integer Int16Type = 5;
inline constexpr Integer Int32Type = 6;
inline constexpr Integer DoubleType = 7;
inline constexpr Integer BcdType = 8;
inline constexpr Integer BytesType = 9;
inline constexpr Integer TimeType = 10;
inline constexpr Integer VarBytesType = 15;
inline constexpr Integer CursorType = 17;
inline constexpr Integer Int64Type = 18;
inline constexpr Integer TimeStampType = 24;
inline constexpr Integer FmtBcdType = 25;
inline constexpr Integer WideStringType = 26;
inline constexpr Integer SingleType = 27;
inline constexpr Integer IntervalType = 32;
}  // namespace TDBXDataTypes

// Parameter directions of the flat API (TSTMTParamType).
namespace TDBXParameterDirections {
inline constexpr Integer InParameter = 1;
inline constexpr Integer OutParameter = 2;
inline constexpr Integer InOutParameter = 3;
inline constexpr Integer ReturnParameter = 4;
}  // namespace TDBXParameterDirections

// Every failure the framework reports itself; ErrorCode is the driver's result code when the
// failure came from the driver, else 0.
class TDBXError : public Exception {
public:
  explicit TDBXError(UnicodeString msg, Integer errorCode = 0)
      : Exception(std::move(msg)), FErrorCode(errorCode) {}
  Integer ErrorCode() const noexcept { return FErrorCode; }

private:
  Integer FErrorCode;
};

// The framework context a driver, its properties and its connections are created on. The
// stand-in carries nothing but its identity; packages only pass it along.
class TDBXContext : public TObject {
  RTL_CLASS(TDBXContext, TObject)
  TDBXContext() = default;
  ~TDBXContext() override;
};

// The framework's ordered name/value list. Names compare ignoring ASCII letter case, as the
// framework's string list does; SetValue keeps the position of an existing name and appends a
// new one; GetValue of a missing name is the empty text.
class TDBXProperties : public TObject {
  RTL_CLASS(TDBXProperties, TObject)
  explicit TDBXProperties(TDBXContext* context = nullptr) : FContext(context) {}
  ~TDBXProperties() override;
  TDBXProperties(const TDBXProperties&) = delete;
  TDBXProperties& operator=(const TDBXProperties&) = delete;

  TDBXContext* Context() const noexcept { return FContext; }

  UnicodeString GetValue(UnicodeStringView name) const;
  void SetValue(UnicodeStringView name, UnicodeStringView value);
  bool HasKey(UnicodeStringView name) const noexcept;
  // Removes the entry; nothing happens when there is none.
  void Remove(UnicodeStringView name);
  Integer Count() const noexcept { return static_cast<Integer>(FItems.size()); }
  // Names and values in list order.
  const UnicodeString& Name(Integer index) const;
  const UnicodeString& Value(Integer index) const;
  // Copies every entry of other into this list (SetValue per entry, in other's order).
  void AddProperties(const TDBXProperties& other);

private:
  std::vector<std::pair<UnicodeString, UnicodeString>>::const_iterator Find(
      UnicodeStringView name) const noexcept;

  TDBXContext* FContext;
  std::vector<std::pair<UnicodeString, UnicodeString>> FItems;
};

// What the framework hands a driver's constructor: its context, the driver name asked for
// and, optionally, a property list of the definition (not owned by the driver).
struct TDBXDriverDef {
  TDBXContext* DBXContext = nullptr;
  UnicodeString DriverName;
  const TDBXProperties* DriverProperties = nullptr;
};

class TDBXConnection;
class TDBXCommand;
class TDBXReader;

// Base of every framework driver. It owns its property list from construction on.
class TDBXDriver : public TObject {
  RTL_CLASS(TDBXDriver, TObject)
  TDBXDriver(const TDBXDriverDef& driverDef, std::unique_ptr<TDBXProperties> driverProperties);
  ~TDBXDriver() override;
  TDBXDriver(const TDBXDriver&) = delete;
  TDBXDriver& operator=(const TDBXDriver&) = delete;

  TDBXContext* DBXContext() const noexcept { return FContext; }
  const UnicodeString& DriverName() const noexcept { return FDriverName; }
  TDBXProperties& DriverProperties() { return *FProperties; }
  const TDBXProperties& DriverProperties() const { return *FProperties; }

  // A new connection, not yet open. connectionProperties are laid over the driver's own
  // properties when it opens (a name given there wins).
  virtual std::unique_ptr<TDBXConnection> CreateConnection(
      const TDBXProperties& connectionProperties) = 0;

private:
  TDBXContext* FContext;
  UnicodeString FDriverName;
  std::unique_ptr<TDBXProperties> FProperties;
};

// A driver class as the registry keeps it: its class information and its constructor.
struct TDBXDriverClass {
  TClass Class = nullptr;
  std::unique_ptr<TDBXDriver> (*Create)(const TDBXDriverDef&) = nullptr;

  template <class T>
  static TDBXDriverClass Of() {
    return {T::StaticClass(),
            [](const TDBXDriverDef& def) -> std::unique_ptr<TDBXDriver> {
              return std::make_unique<T>(def);
            }};
  }
  explicit operator bool() const noexcept { return Create != nullptr; }
};

// The process-wide driver registry: driver classes by name (ignoring ASCII case) and the
// driver object created for each name on first use.
class TDBXDriverRegistry {
public:
  // Registers cls under name; a class registered earlier under that name is replaced (its
  // driver object, if any, is unloaded first).
  static void RegisterDriverClass(UnicodeStringView name, TDBXDriverClass cls);
  // Frees the driver object of that name and removes the name. Unknown names are ignored.
  static void UnloadDriver(UnicodeStringView name);
  // The class registered under name; an empty reference when there is none.
  static TDBXDriverClass FindDriverClass(UnicodeStringView name);
  static bool HasDriver(UnicodeStringView name);
  static std::vector<UnicodeString> DriverNames();
  // The driver object of def.DriverName, created with def on first use. The registry owns it
  // until UnloadDriver. Raises TDBXError "Unknown driver: <name>" when nothing is registered.
  static TDBXDriver& GetDriver(const TDBXDriverDef& def);
};

// ---- Connections as the framework sees them -------------------------------------------------

// A forward-only result of a command: the current row's values by 0-based ordinal.
class TDBXReader {
public:
  virtual ~TDBXReader() = default;
  virtual Integer ColumnCount() const = 0;
  virtual const UnicodeString& ColumnName(Integer ordinal) const = 0;
  virtual Integer ColumnType(Integer ordinal) const = 0;
  // Moves to the next row; false after the last one.
  virtual bool Next() = 0;
  // The value of the current row: Null for a null value, else a value of the column's kind
  // (text, integer, float, boolean, BCD, time stamp, bytes).
  virtual Variant Value(Integer ordinal) = 0;
};

// A statement of a connection. Parameters are positional ("?" markers), 0-based.
class TDBXCommand {
public:
  virtual ~TDBXCommand() = default;
  virtual void Prepare(UnicodeStringView sql, Integer parameterCount) = 0;
  // Binds a text parameter (typed as wide text); a null value when value is Null or empty.
  virtual void SetParameter(Integer ordinal, const Variant& value) = 0;
  // Runs the prepared statement; the reader when it returned rows, else nullptr. The reader
  // is valid until the next execution or until the command is freed.
  virtual TDBXReader* Execute() = 0;
  virtual Int64 RowsAffected() = 0;
};

// A transaction begun on a connection; ended by the connection's Commit or Rollback.
class TDBXTransaction {
public:
  virtual ~TDBXTransaction() = default;
};

class TDBXConnection {
public:
  virtual ~TDBXConnection() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const noexcept = 0;
  virtual std::unique_ptr<TDBXCommand> CreateCommand() = 0;
  virtual std::unique_ptr<TDBXTransaction> BeginTransaction() = 0;
  // Commit and Rollback end the transaction; on failure it stays usable for another try.
  virtual void Commit(std::unique_ptr<TDBXTransaction>& transaction) = 0;
  virtual void Rollback(std::unique_ptr<TDBXTransaction>& transaction) = 0;
  // A vendor property of the open connection; the empty text when the driver has none.
  virtual UnicodeString GetVendorProperty(UnicodeStringView name) = 0;
};
