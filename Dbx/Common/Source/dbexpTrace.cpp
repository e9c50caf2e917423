// Trace events of the driver objects: the texts, the categories, the dispatch to the
// framework's callback and the driver interface's client of the SQL-monitor tool.
#include "dbexp.h"

#include "RtlSync.h"
#include "RtlSysUtils.h"
#include "RtlUnits.h"
#include "ZerithClient.h"

namespace {

// The process-wide monitor client; created once under the lock, freed at unload.
RTL_CONSTINIT_MUTEX std::mutex gZerithClientLock;
// Constant initialization makes the holder ready before any dynamic initializer runs, so it does
// not depend on the order in which units start.
constinit TUnitObject<TZerithClient> gZerithClient;

// Keeps the low 32 bits of an address as a label for the monitor. It can't be turned back into a
// pointer on a 64-bit platform, and it can be negative: low bits F0000000 give -268435456.
Integer Low32(const void* p) noexcept {
  return static_cast<Integer>(static_cast<Cardinal>(reinterpret_cast<std::uintptr_t>(p)));
}

UnicodeString DirectionText(TParamDirection direction) {
  switch (direction) {
    case pdInput:
      return u"IN";
    case pdOutput:
      return u"OUT";
    case pdInputOutput:
      return u"IN/OUT";
    case pdResult:
      return u"RESULT";
    case pdUnknown:
      break;
  }
  return {};
}

UnicodeString IntText(Integer value) { return FromLatin1(std::to_string(value)); }

}  // namespace

// ==== Texts and categories ======================================================================

Integer TraceCategoryOf(Integer eventType, bool failed) noexcept {
  // Failure outranks the kind of event: event 10 maps to traceQEXECUTE when it succeeds and to
  // traceERROR when it fails. Unlisted numbers fall to traceMISC.
  if (failed) return traceERROR;
  switch (eventType) {
    case 2:
    case 3:
      return traceCONNECT;
    case 4:
    case 5:
    case 6:
    case 7:
      return traceTRANSACT;
    case 8:
    case 9:
      return traceQPREPARE;
    case 10:
      return traceQEXECUTE;
    case 11:
      return traceDATAOUT;
    case 12:
      return traceBLOB;
    default:
      return traceMISC;
  }
}

UnicodeString ConnectionTraceText(Integer eventType, const UnicodeString& user, const UnicodeString& server) {
  UnicodeStringView verb;
  switch (eventType) {
    case etConnect:
      verb = u"Connect";
      break;
    case etDisconnect:
      verb = u"Disconnect";
      break;
    case etBeginTransaction:
      verb = u"Begin transaction";
      break;
    case etCommit:
      verb = u"Commit";
      break;
    case etRollback:
      verb = u"Rollback";
      break;
    default:
      verb = u"Event";
      break;
  }
  UnicodeString text(verb);
  text += u": user \"";
  text += user;
  text += u"\", server \"";
  text += server;
  text += u'"';
  return text;
}

UnicodeString PrepareTraceText(const UnicodeString& sql) { return u"Prepare: " + sql; }

UnicodeString NoticeTraceText(const UnicodeString& message) { return u"Notice: " + message; }

// Builds the readable text and the structured parameter list in one pass, so that both carry the
// same numbers, types and values. For a first input parameter with DataType 1, type text String,
// length 5 and value abcde, the line reads :1 (String[5],IN) = abcde. New entries are appended to
// whatever the caller's list already holds.
UnicodeString ExecuteTraceText(const UnicodeString& sql, const std::vector<TTraceParam>& params,
                               TMsgSQLParams& entries) {
  UnicodeString text = u"Execute: " + sql + u"\r\n";
  Integer number = 0;
  for (const TTraceParam& param : params) {
    const UnicodeString n = IntText(++number);
    UnicodeString typeText = param.TypeText;
    // The length goes into the local type text before it is used, so it shows up in the line and
    // in the entry alike. A null value has no length to show.
    if (param.DataType == 1 && !param.IsNull) typeText += u"[" + IntText(param.ValueLength) + u"]";
    const UnicodeString direction = DirectionText(param.Direction);
    UnicodeString kind = typeText;
    // The comma is added only between two non-empty parts. If both the type and the direction are
    // empty, the brackets are left out too.
    if (!kind.empty() && !direction.empty()) kind += u",";
    kind += direction;

    UnicodeString line = u":" + n;
    if (!kind.empty()) line += u" (" + kind + u")";
    if (!param.ValueText.empty()) line += u" = " + param.ValueText;
    text += line + u" \r\n";
    entries.push_back({n, typeText, direction, param.ValueText});
  }
  return text;
}

UnicodeString MaskSecret(const UnicodeString& text, UnicodeStringView secret) {
  // An empty secret has to leave here: find would match it at the same position again and again,
  // and the loop below would not end.
  if (secret.empty() || text.size() < secret.size()) return text;
  UnicodeString out;
  size_t from = 0;
  // Matches are case-sensitive and taken from left to right without overlap. With secret abc, the
  // text x=abc;abc is cut at positions 2 and 6 and becomes x=***;***. The mask has a fixed width,
  // so it does not reveal the length of the secret.
  for (size_t at = text.find(secret); at != UnicodeString::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += u"***";
    from = at + secret.size();
  }
  // Each match moves from past a non-empty secret, so 0 here means that nothing was found.
  if (from == 0) return text;
  out.append(text, from, UnicodeString::npos);
  return out;
}

// ==== Monitor client ============================================================================

TZerithClient::~TZerithClient() { Stop(); }

UnicodeString TZerithClient::GetCaption() { return u"DBX"; }

// Only a cursor reports a parent, namely its connection, which may be null. Null input gives null,
// because dynamic_cast passes it through.
TKySQLObject* TZerithClient::GetParent(TKySQLObject* object) {
  if (auto* cursor = dynamic_cast<TKySQLCursor*>(object)) return cursor->GetConnection();
  return nullptr;
}

// The numbers 1, 3 and 4 are matched again in GetObjectName, so the two switches must change
// together. Null and other kinds give 0, and with it an empty name.
Integer TZerithClient::GetObjectType(TKySQLObject* object) {
  if (dynamic_cast<TKySQLConnection*>(object)) return 1;
  if (dynamic_cast<TKySQLCursor*>(object)) return 4;
  if (object && object->ObjectType() == otCommand) return 3;
  return 0;
}

UnicodeString TZerithClient::GetObjectName(TKySQLObject* object) {
  UnicodeStringView kind;
  switch (GetObjectType(object)) {
    case 1:
      kind = u"Connection";
      break;
    case 3:
      kind = u"Command";
      break;
    case 4:
      kind = u"Cursor";
      break;
    default:
      return {};
  }
  return UnicodeString(kind) + u" (" + IntText(Low32(object)) + u")";
}

void TZerithClient::Start() {
  std::lock_guard<std::mutex> lock(FLock);
  // A running client returns at once, so a host or port set after the start is not passed on until
  // Stop and a new Start.
  if (FZerith) return;
  TZerith& zerith = ::GetZerith();
  zerith.SetCaption(GetCaption());
  zerith.SetHost(FHost);
  zerith.SetPort(FPort);
  zerith.SetReconnectTimeout(static_cast<Cardinal>(FReconnectTimeout));
  zerith.SetSendTimeout(static_cast<Cardinal>(FSendTimeout));
  zerith.Startup();
  // The pointer is stored only after Startup has returned. If that throws, the client still counts
  // as stopped and the next event tries again.
  FZerith = &zerith;
}

void TZerithClient::Stop() noexcept {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FZerith) return;
  try {
    FZerith->Finish();
  } catch (...) {
    // The finish message is a courtesy to the tool; the client detaches anyway.
  }
  // Cleared even when Finish threw, so a later Start sets everything up again. The destructor
  // calls this method, which is one more reason why no exception may get out.
  FZerith = nullptr;
}

bool TZerithClient::Started() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FZerith != nullptr;
}

UnicodeString TZerithClient::Host() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHost;
}

void TZerithClient::SetHost(const UnicodeString& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FHost = value;
}

Integer TZerithClient::Port() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPort;
}

void TZerithClient::SetPort(Integer value) {
  std::lock_guard<std::mutex> lock(FLock);
  FPort = value;
}

void TZerithClient::SendEvent(bool before, Integer eventType, const UnicodeString& description,
                              TKySQLObject* object, const UnicodeString& sql, const TMsgSQLParams& params,
                              Integer rowsAffected, bool failed, const UnicodeString& errorText,
                              Cardinal& eventId) {
  // The first event starts the client, so no separate call is needed. The pointer is then copied
  // under the lock and used outside it, which keeps a slow send from blocking the host and port
  // accessors; if a Stop came in between, the event is dropped.
  Start();
  TZerith* zerith;
  {
    std::lock_guard<std::mutex> lock(FLock);
    zerith = FZerith;
  }
  if (!zerith) return;

  TMonitorEvent event;
  event.EventID = eventId;
  event.EventType = eventType;
  // Object and parent details travel with the start event only; the end event carries just the id,
  // type, texts and results.
  if (before && object) {
    event.ObjectID = Low32(object);
    event.ObjectName = GetObjectName(object);
    event.ObjectType = GetObjectType(object);
    if (TKySQLObject* parent = GetParent(object)) {
      event.ParentID = Low32(parent);
      event.ParentName = GetObjectName(parent);
      event.ParentType = GetObjectType(parent);
    }
  }
  event.Description = description;
  event.SQL = sql;
  event.Params = params;
  event.Failed = failed;
  event.ErrorText = errorText;
  event.RowsAffected = rowsAffected;
  if (before) {
    zerith->SendEventStart(event);
    // The id in the event after the start call goes back to the caller, who must pass the same
    // variable to the matching end call for the two to belong together.
    eventId = event.EventID;
  } else {
    zerith->SendEventEnd(event);
  }
}

// Unlike GetZerith, this does not create a client and may return null. The pointer is borrowed and
// ends with FreeZerithClient.
TZerithClient* CurrentZerithClient() noexcept {
  std::lock_guard<std::mutex> lock(gZerithClientLock);
  return gZerithClient.get();
}

void FreeZerithClient() noexcept {
  std::unique_ptr<TZerithClient> client;
  {
    // The client is taken out under the lock but destroyed after it is released, because its
    // destructor runs Stop, which can send a last message.
    std::lock_guard<std::mutex> lock(gZerithClientLock);
    client = gZerithClient.Take();
  }
}

// ==== Connection side ===========================================================================

TZerithClient* TKySQLConnection::GetZerith() {
  // The first connection that traces decides the class of client for the whole process.
  // CreateZerithClient runs with the lock held, so it must not call CurrentZerithClient or
  // GetZerith: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(gZerithClientLock);
  if (!gZerithClient) {
    gZerithClient = CreateZerithClient();
    if (!gZerithClient) throw EInvalidOperation(UnicodeString(u"The driver connection made no monitor client"));
  }
  return gZerithClient.get();
}

void TKySQLConnection::SendSQLMonitorMsg(bool before, Integer eventType, const UnicodeString& description,
                                         TKySQLObject* object, const UnicodeString& sql,
                                         const TMsgSQLParams& params, Integer rowsAffected, bool failed,
                                         const UnicodeString& errorText, Cardinal& eventId) noexcept {
  // The empty secret makes the second masking pass a no-op; the login password is still masked.
  SendSQLMonitorMsg(before, eventType, description, object, sql, params, rowsAffected, failed, errorText, eventId,
                    {});
}

void TKySQLConnection::SendSQLMonitorMsg(bool before, Integer eventType, const UnicodeString& description,
                                         TKySQLObject* object, const UnicodeString& sql,
                                         const TMsgSQLParams& params, Integer rowsAffected, bool failed,
                                         const UnicodeString& errorText, Cardinal& eventId,
                                         UnicodeStringView secret) noexcept {
  // Without a framework callback nothing is sent at all, not even to the monitor client.
  void* const callback = FSQLMonitorEvent;
  if (!callback) return;
  try {
    // The login password leaves in no text, whatever carried it there.
    const UnicodeString password = FConnection ? FConnection->GetPassword() : UnicodeString();
    const auto mask = [&](const UnicodeString& text) { return MaskSecret(MaskSecret(text, password), secret); };
    const UnicodeString maskedDescription = mask(description);
    const UnicodeString maskedSQL = mask(sql);
    const UnicodeString maskedError = mask(errorText);
    // Masking works on a copy, so the caller's parameters keep their real values.
    TMsgSQLParams maskedParams = params;
    for (TMsgSQLParam& param : maskedParams) {
      param.Name = mask(param.Name);
      param.DataType = mask(param.DataType);
      param.ParamType = mask(param.ParamType);
      param.Value = mask(param.Value);
    }

    const TDBXCallbackFunc bridge = FDBXCallbackFunc;
    // The callback hears of starts and of failures, not of a successful end. A statement that
    // works gives one line, and one that fails at its end gives a second, beginning with "Error:
    // ". The monitor below gets both events in either case.
    if (bridge && (before || failed)) {
      try {
        bridge(callback, failed ? u"Error: " + maskedError : maskedDescription, TraceCategoryOf(eventType, failed),
               FSQLMonitor);
      } catch (...) {
        // A failing callback must not turn the traced operation into a failure.
      }
    }
    try {
      GetZerith()->SendEvent(before, eventType, maskedDescription, object, maskedSQL, maskedParams, rowsAffected,
                             failed, maskedError, eventId);
    } catch (...) {
      // Nor may the monitor queue.
    }
  } catch (...) {
    // Building the texts failed (out of memory): the event is lost, the operation is not.
  }
}

void TKySQLConnection::TraceNotice(const UnicodeString& message) noexcept {
  if (!Tracing()) return;
  try {
    const UnicodeString text = NoticeTraceText(message);
    Cardinal eventId = 0;
    // A notice has no duration, so its start and end are sent back to back with one shared id. The
    // callback sees only the first, as the second is neither a start nor a failure.
    SendSQLMonitorMsg(true, etNotice, text, this, {}, {}, 0, false, {}, eventId);
    SendSQLMonitorMsg(false, etNotice, text, this, {}, {}, 0, false, {}, eventId);
  } catch (...) {
  }
}
