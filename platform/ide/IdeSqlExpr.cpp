/*
 * Opens and closes driver connections for the connection component, feeds them options and login
 * texts, and lists the published properties of both components. Driver entry points live in one
 * map guarded by a mutex, and a driver must be registered there before a connection that names it
 * is opened. Opening looks up the entry point, creates the driver connection, sends the options,
 * and only then connects. The driver pointer itself is the connected state, so there is no
 * separate flag to keep in step.
 */
#include "IdeSqlExpr.h"

#include "RtlSysUtils.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct TLibraryKey {
  UnicodeString Library, Func;
  // The library name decides first and the function name breaks ties. CompareText ignores letter
  // case, so two spellings that differ only in case are one key.
  bool operator<(const TLibraryKey& o) const {
    if (const int c = CompareText(Library, o.Library); c != 0) return c < 0;
    return CompareText(Func, o.Func) < 0;
  }
};

struct TLibraries {
  std::mutex Lock;
  std::map<TLibraryKey, TGetSQLConnectionFunc> Funcs;
};

TLibraries& Libraries() {
  // Built on first use, so a registration made from another file's static initialiser still finds
  // a constructed map.
  static TLibraries libraries;
  return libraries;
}

TGetSQLConnectionFunc FindLibrary(const UnicodeString& library, const UnicodeString& func) {
  TLibraries& l = Libraries();
  std::lock_guard guard(l.Lock);
  auto it = l.Funcs.find({library, func});
  // The function is copied out under the lock; the caller can run it after the lock is released,
  // even if the entry is replaced meanwhile.
  return it == l.Funcs.end() ? TGetSQLConnectionFunc() : it->second;
}

// A copy runs: a handler may replace or clear itself.
void Fire(const TNotifyEvent& event, TObject* sender) {
  if (!event) return;
  const TNotifyEvent handler = event;
  handler(sender);
}

// " true " counts as true; "1" and "yes" do not.
bool IsTrue(const UnicodeString& text) { return UpperCase(Trim(text)) == u"TRUE"; }

}  // namespace

void RegisterSQLDriverLibrary(const UnicodeString& LibraryName, const UnicodeString& GetDriverFunc,
                              TGetSQLConnectionFunc func) {
  TLibraries& l = Libraries();
  std::lock_guard guard(l.Lock);
  if (func)
    l.Funcs[{LibraryName, GetDriverFunc}] = std::move(func);
  else
    l.Funcs.erase({LibraryName, GetDriverFunc});
}

std::string To8Bit(const UnicodeString& text, UnicodeStringView what) {
  std::string out;
  if (!SysUtf16ToUtf8(text, out))
    throw EConvertError(Format(u"The text of %s has no 8-bit form", what));
  return out;
}

// ---- TSQLConnection --------------------------------------------------------------------------

TSQLConnection::TSQLConnection() : FParams(std::make_unique<TStringList>()) {}

// Calls DoDisconnect directly, so the disconnect events do not fire during destruction.
TSQLConnection::~TSQLConnection() { DoDisconnect(); }

void TSQLConnection::SetParams(TStringList* value) { FParams->Assign(value); }

void TSQLConnection::SetConnected(bool value) {
  // Assigning the current state does nothing, so the events fire only around a real change.
  if (value == Connected()) return;
  if (!value) {
    Fire(BeforeDisconnect, this);
    DoDisconnect();
    Fire(AfterDisconnect, this);
    return;
  }
  // An exception from the handler or from DoConnect leaves this method before AfterConnect can
  // fire.
  Fire(BeforeConnect, this);
  DoConnect();
  Fire(AfterConnect, this);
}

void TSQLConnection::DoConnect() {
  if (FDriverName.empty()) throw EDatabaseError(u"Missing Driver Name");
  TGetSQLConnectionFunc func = FindLibrary(FLibraryName, FGetDriverFunc);
  // The first message names the library when no entry point is registered; the next names the
  // vendor library when the entry point returns no connection.
  if (!func) throw EDatabaseError(Format(u"Unable to load %s", FLibraryName));
  std::unique_ptr<ISQLConnection> conn = func(FVendorLib);
  if (!conn) throw EDatabaseError(Format(u"Unable to load %s", FVendorLib));

  // Connected() answers true from here on; any failure below closes again.
  FSQLConnection = std::move(conn);
  try {
    // Options go out before connect, so they are already set when the driver opens the database.
    ConnectionOptions();
    // The login goes into a list of its own, so what a handler changes there never reaches Params.
    // The database name is read from Params below and is not affected by the login list.
    TStringList login;
    login.SetValue(u"User_Name", FParams->Values(u"User_Name"));
    login.SetValue(u"Password", FParams->Values(u"Password"));
    if (FLoginPrompt && OnLogin) {
      const TSQLConnectionLoginEvent handler = OnLogin;
      handler(this, &login);
    }
    // The converted texts are named locals because the pointers given to connect must stay valid
    // during the call.
    const std::string database = To8Bit(FParams->Values(u"Database"), u"Database");
    const std::string user = To8Bit(login.Values(u"User_Name"), u"User_Name");
    const std::string password = To8Bit(login.Values(u"Password"), u"Password");
    if (FSQLConnection->connect(database.c_str(), user.c_str(), password.c_str()) != 0)
      throw EDatabaseError(FromUtf8(FSQLConnection->getErrorMessage()));
  } catch (...) {
    // The driver's error text was read before this point, since the object that supplies it is
    // destroyed here. Connected() is false again when the caller sees the exception.
    FSQLConnection.reset();
    throw;
  }
}

void TSQLConnection::DoDisconnect() noexcept {
  if (!FSQLConnection) return;
  FSQLConnection->disconnect();
  FSQLConnection.reset();
}

void TSQLConnection::SetTextOption(Integer option, const UnicodeString& value,
                                   UnicodeStringView parameter) {
  // This local keeps the bytes alive until SetOption returns; the driver receives only their
  // address.
  const std::string text = To8Bit(value, parameter);
  FSQLConnection->SetOption(option, reinterpret_cast<NativeInt>(text.c_str()));
}

void TSQLConnection::ConnectionOptions() {
  struct TFlag {
    const char16_t* Name;
    Integer Option;
  };
  static constexpr TFlag kFlags[] = {{u"AutoCommit", eConnAutoCommit},
                                     {u"BlockingMode", eConnBlockingMode},
                                     {u"WaitOnLocks", eConnWaitOnLocks},
                                     {u"CommitRetain", eConnCommitRetain}};
  if (const UnicodeString v = FParams->Values(u"HostName"); !v.empty()) SetTextOption(eConnHostName, v, u"HostName");
  if (const UnicodeString v = FParams->Values(u"RoleName"); !v.empty()) SetTextOption(eConnRoleName, v, u"RoleName");
  for (const TFlag& f : kFlags)
    if (const UnicodeString v = FParams->Values(f.Name); !v.empty())
      FSQLConnection->SetOption(f.Option, IsTrue(v) ? 1 : 0);
  // With the DriverName "Demo" the line read is "Demo TransIsolation". " DirtyRead " gives 2, and
  // a text that matches neither known level gives 0.
  if (const UnicodeString v = FParams->Values(FDriverName + u" TransIsolation"); !v.empty()) {
    const UnicodeString level = LowerCase(Trim(v));
    FSQLConnection->SetOption(eConnTxnIsoLevel, level == u"repeatableread" ? 1 : level == u"dirtyread" ? 2 : 0);
  }
  if (const UnicodeString v = FParams->Values(u"SqlDialect"); !v.empty())
    FSQLConnection->SetOption(eConnSQLDialect, StrToInt(Trim(v)));
}

const TPropList& TSQLConnection::PublishedProps() const {
  using C = TSQLConnection;
  // Built once and shared by all instances: it holds member pointers, not values of one object.
  // The inherited properties are passed in first.
  static const TPropList list = ExtendProps(
      TComponent::PublishedProps(),
      {
          StrProp<C>(u"ConnectionName", &C::ConnectionName, &C::SetConnectionName),
          StrProp<C>(u"DriverName", &C::DriverName, &C::SetDriverName),
          StrProp<C>(u"GetDriverFunc", &C::GetDriverFunc, &C::SetGetDriverFunc),
          StrProp<C>(u"LibraryName", &C::LibraryName, &C::SetLibraryName),
          StrProp<C>(u"VendorLib", &C::VendorLib, &C::SetVendorLib),
          BoolProp<C>(u"KeepConnection", &C::KeepConnection, &C::SetKeepConnection),
          BoolProp<C>(u"LoginPrompt", &C::LoginPrompt, &C::SetLoginPrompt),
          ObjProp<C, TStringList>(u"Params", &C::Params, &C::SetParams),
          BoolProp<C>(u"Connected", &C::Connected, &C::SetConnected),
          EventProp<C>(u"AfterConnect", &C::AfterConnect),
          EventProp<C>(u"AfterDisconnect", &C::AfterDisconnect),
          EventProp<C>(u"BeforeConnect", &C::BeforeConnect),
          EventProp<C>(u"BeforeDisconnect", &C::BeforeDisconnect),
          EventProp<C>(u"OnLogin", &C::OnLogin),
      });
  return list;
}

// ---- TSQLDataSet -----------------------------------------------------------------------------

const TPropList& TSQLDataSet::PublishedProps() const {
  using C = TSQLDataSet;
  static const TPropList list = ExtendProps(
      TComponent::PublishedProps(),
      {
          ObjProp<C, TSQLConnection>(u"SQLConnection", &C::SQLConnection, &C::SetSQLConnection),
          StrProp<C>(u"CommandText", &C::CommandText, &C::SetCommandText),
      });
  return list;
}
