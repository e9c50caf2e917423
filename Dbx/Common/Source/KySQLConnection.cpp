/*
 * Passes the connection's parameters to the driver connection as numbered options, the quote
 * setting ahead of the framework's own options and the rest after them.
 */
#include "KySQLConnection.h"

#include "DriverOptions.h"
#include "RtlSysUtils.h"

namespace vexdesign60 {

namespace {

constexpr Integer kUseQuoteChar = 202;

}  // namespace

void TKySQLConnection::ConnectionOptions() {
  ISQLConnection* conn = SQLConnection();
  if (const UnicodeString v = Params()->Values(u"UseQuoteChar"); !v.empty())
    conn->SetOption(kUseQuoteChar, UpperCase(Trim(v)) == u"TRUE" ? 1 : 0);

  ::TSQLConnection::ConnectionOptions();

  const TStringList& params = *Params();
  for (Integer i = 0; i < params.Count(); ++i) {
    Integer option = 0;
    Variant value;
    const UnicodeString name = params.Names(i);
    ConvertOption(name, params.ValueFromIndex(i), option, value, false);
    // Id 0 means no match here, since the one row with id 0 is not loaded in the design-time
    // build; 202 was dealt with above.
    if (option == 0 || option == kUseQuoteChar) continue;
    if (VarIsOrdinal(value))
      conn->SetOption(option, static_cast<NativeInt>(value.AsInteger()));
    else if (VarIsStr(value))
      SetTextOption(option, value.AsString(), name);
  }
}

}  // namespace vexdesign60
