// The dbExpress framework of generation 6 as its design-time package sees it: the driver
// connection interface that receives options, the loading of a driver library by name, the
// connection component TSQLConnection and a dataset that refers to one. The option ids are
// the framework's, the same in every generation (DbxTypes.h). A stand-in of our
// own: that framework is not on this platform.
//
// Texts reach the driver connection as 8-bit strings; the 8-bit code page here is UTF-8.
// Option values are pointer-sized, so the address of a text fits on a 64-bit build.
#pragma once

#include "DbxTypes.h"
#include "IdeComponents.h"

#include <functional>
#include <memory>
#include <string>

// The framework's database errors (a driver's failure, a missing driver).
class EDatabaseError : public Exception { public: using Exception::Exception; };

// The driver connection of generation 6. Results: 0 success, anything else a failure whose
// text getErrorMessage gives.
class ISQLConnection {
public:
  virtual ~ISQLConnection() = default;
  virtual Word connect(const char* ServerName, const char* UserName, const char* Password) = 0;
  virtual Word disconnect() = 0;
  // A number, a boolean (1 or 0) or the address of a zero-terminated 8-bit text, valid
  // only during the call.
  virtual Word SetOption(Integer eConnectOption, NativeInt lValue) = 0;
  virtual std::string getErrorMessage() = 0;
};

// The entry point of a driver library: the vendor library's name in, a driver connection out.
using TGetSQLConnectionFunc = std::function<std::unique_ptr<ISQLConnection>(const UnicodeString& VendorLib)>;

// Makes a driver library known under its file name and entry point (the role of loading the
// library and looking the entry point up). A later registration of the same pair replaces
// the earlier; an empty function removes it.
void RegisterSQLDriverLibrary(const UnicodeString& LibraryName, const UnicodeString& GetDriverFunc,
                              TGetSQLConnectionFunc func);

class TSQLConnection;
using TSQLConnectionLoginEvent = std::function<void(TSQLConnection* Database, TStringList* LoginParams)>;

// The framework's connection component. Opening it (Connected true): BeforeConnect, the
// driver library named by LibraryName and GetDriverFunc gives the driver connection,
// ConnectionOptions sends the options, OnLogin (when LoginPrompt is on and a handler is set)
// may change the login parameters, connect gets "Database", "User_Name" and "Password" of
// Params as 8-bit texts, then AfterConnect. Any failure on the way leaves it closed and
// raises (a driver failure as EDatabaseError with the driver's text).
// Published, in this order: Name, Tag, ConnectionName, DriverName, GetDriverFunc,
// LibraryName, VendorLib, KeepConnection, LoginPrompt, Params, Connected, AfterConnect,
// AfterDisconnect, BeforeConnect, BeforeDisconnect, OnLogin.
class TSQLConnection : public TComponent {
  RTL_CLASS(TSQLConnection, TComponent)
  IDE_COMPONENT_CLASS(TSQLConnection)
  TSQLConnection();
  ~TSQLConnection() override;

  UnicodeString ConnectionName() const { return FConnectionName; }
  void SetConnectionName(const UnicodeString& v) { FConnectionName = v; }
  UnicodeString DriverName() const { return FDriverName; }
  void SetDriverName(const UnicodeString& v) { FDriverName = v; }
  UnicodeString GetDriverFunc() const { return FGetDriverFunc; }
  void SetGetDriverFunc(const UnicodeString& v) { FGetDriverFunc = v; }
  UnicodeString LibraryName() const { return FLibraryName; }
  void SetLibraryName(const UnicodeString& v) { FLibraryName = v; }
  UnicodeString VendorLib() const { return FVendorLib; }
  void SetVendorLib(const UnicodeString& v) { FVendorLib = v; }
  bool KeepConnection() const noexcept { return FKeepConnection; }
  void SetKeepConnection(bool v) noexcept { FKeepConnection = v; }
  bool LoginPrompt() const noexcept { return FLoginPrompt; }
  void SetLoginPrompt(bool v) noexcept { FLoginPrompt = v; }
  // Name=value lines; setting copies the lines.
  TStringList* Params() const noexcept { return FParams.get(); }
  void SetParams(TStringList* value);
  bool Connected() const noexcept { return FSQLConnection != nullptr; }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  TNotifyEvent AfterConnect, AfterDisconnect, BeforeConnect, BeforeDisconnect;
  TSQLConnectionLoginEvent OnLogin;

  // The driver connection while connected, else nullptr.
  ISQLConnection* SQLConnection() const noexcept { return FSQLConnection.get(); }

  const TPropList& PublishedProps() const override;

protected:
  // Sends the options of Params that the framework knows itself, each only when its value
  // is not empty: "HostName" and "RoleName" (texts), "AutoCommit", "BlockingMode",
  // "WaitOnLocks" and "CommitRetain" (1 for a trimmed "True" in any letter case, else 0),
  // "<DriverName> TransIsolation" ("RepeatableRead" 1, "DirtyRead" 2, else 0) and
  // "SqlDialect" (a number). The driver connection exists when it runs.
  virtual void ConnectionOptions();

  // Sends one text option as the address of its 8-bit form; EConvertError naming the
  // parameter for a text that has no 8-bit form.
  void SetTextOption(Integer option, const UnicodeString& value, UnicodeStringView parameter);

private:
  void DoConnect();
  void DoDisconnect() noexcept;

  UnicodeString FConnectionName, FDriverName, FGetDriverFunc, FLibraryName, FVendorLib;
  bool FKeepConnection = true;
  bool FLoginPrompt = true;
  std::unique_ptr<TStringList> FParams;
  std::unique_ptr<ISQLConnection> FSQLConnection;
};

// The 8-bit form of a text (UTF-8); EConvertError naming what for a text with an unpaired
// surrogate.
std::string To8Bit(const UnicodeString& text, UnicodeStringView what);

// A dataset of the framework, as far as it refers to a connection: published Name, Tag,
// SQLConnection (a reference, cleared when that connection goes) and CommandText.
class TSQLDataSet : public TComponent {
  RTL_CLASS(TSQLDataSet, TComponent)
  IDE_COMPONENT_CLASS(TSQLDataSet)
  TSQLConnection* SQLConnection() const noexcept { return FSQLConnection; }
  void SetSQLConnection(TSQLConnection* value) noexcept { FSQLConnection = value; }
  UnicodeString CommandText() const { return FCommandText; }
  void SetCommandText(const UnicodeString& v) { FCommandText = v; }

  const TPropList& PublishedProps() const override;

private:
  TSQLConnection* FSQLConnection = nullptr;  // not owned
  UnicodeString FCommandText;
};
