#include "PgSQLProtocol.h"

#include "CLRClasses.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

TPgSQLReaderFactory GReaderFactory = nullptr;
TPgSQLReadStreamFactory GReadStreamFactory = nullptr;

constexpr Cardinal VoidTypeOid = 2278;
// The four length bytes of an error in the old text form: "FATA" of "FATAL: ...".
constexpr Cardinal OldStyleFatal = 0x46415441u;
constexpr Integer MaxWireCount = 65535;

// A name given by the caller, as an SQL identifier: in double quotes, inner quotes doubled.
UnicodeString QuoteIdent(const UnicodeString& name) {
  UnicodeString s = u"\"";
  for (char16_t c : name) {
    if (c == u'"') s += u'"';
    s += c;
  }
  s += u'"';
  return s;
}

// The decimal number at the start of text; 0 when there is none. Saturates instead of
// wrapping: the server counts rows in 64 bits.
UInt64 LeadingNumber(UnicodeStringView text) {
  UInt64 v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    const UInt64 digit = static_cast<UInt64>(c - u'0');
    if (v > (std::numeric_limits<UInt64>::max() - digit) / 10) return std::numeric_limits<UInt64>::max();
    v = v * 10 + digit;
  }
  return v;
}

// Tags whose last number is a row count.
bool IsCountingTag(const UnicodeString& word) {
  return word == u"UPDATE" || word == u"DELETE" || word == u"SELECT" || word == u"MERGE" || word == u"COPY" ||
         word == u"FETCH" || word == u"MOVE";
}

Integer AddRows(Integer current, UInt64 rows) {
  const UInt64 sum = static_cast<UInt64>(std::max<Integer>(current, 0)) + rows;
  return sum > static_cast<UInt64>(std::numeric_limits<Integer>::max()) ? std::numeric_limits<Integer>::max()
                                                                         : static_cast<Integer>(sum);
}

// Appends a whole request to the wire buffer, or nothing: a failure while it is assembled
// discards what was appended, so no half request is ever sent.
template <class F>
void BuildRequest(TPgSQLNet& net, F&& build) {
  try {
    build();
  } catch (...) {
    net.DiscardWriteBuffer();
    throw;
  }
}

Encoding* ValidEncoding(Encoding* enc) { return enc ? enc : Encoding::UTF8(); }

}  // namespace

void SetPgSQLReaderFactories(TPgSQLReaderFactory reader, TPgSQLReadStreamFactory stream) noexcept {
  GReaderFactory = reader;
  GReadStreamFactory = stream;
}

// ---- TPgSQLStatement --------------------------------------------------------------------------

TPgSQLStatement::TPgSQLStatement() {
  if (GReadStreamFactory) FReadStream = GReadStreamFactory(*this);
}

TPgSQLStatement::~TPgSQLStatement() {
  // The stream first: a background reader still filling it stops before the engine forgets
  // this statement.
  FReadStream.reset();
  if (FActiveOn) FActiveOn->StatementGone(this);
}

// ---- Error texts ---------------------------------------------------------------------------------

TPgSeverity StringToSeverity(const UnicodeString& text) {
  static const struct {
    const char16_t* Word;
    TPgSeverity Severity;
  } table[] = {{u"ERROR", sError}, {u"FATAL", sFatal}, {u"PANIC", sPanic}, {u"WARNING", sWarning},
               {u"NOTICE", sNotice}, {u"DEBUG", sDebug}, {u"INFO", sInfo},   {u"LOG", sLog}};
  for (const auto& row : table) {
    if (text == row.Word) return row.Severity;
  }
  return sUnknown;
}

TPgSeverity ErrorCodeToSeverity(const UnicodeString& code) { return code == u"28000" ? sFatal : sUnknown; }

namespace {

bool IsBlankOrControl(char16_t c) { return c <= u' '; }

UnicodeString TrimBlanks(UnicodeStringView s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return UnicodeString(s.substr(b, e - b));
}

}  // namespace

void SplitErrorMsg(UnicodeString& msg, TPgSeverity& severity) {
  const std::size_t p = msg.find(u':');
  if (p == UnicodeString::npos) {
    msg = TrimBlanks(msg);
    severity = sError;
    return;
  }
  severity = StringToSeverity(TrimBlanks(UnicodeStringView(msg).substr(0, p)));
  msg = TrimBlanks(UnicodeStringView(msg).substr(p + 1));
}

// ---- TPgSQLProtocol: life cycle -----------------------------------------------------------------

TPgSQLProtocol::TPgSQLProtocol() { Init(); }

TPgSQLProtocol::~TPgSQLProtocol() { Finalize(); }

void TPgSQLProtocol::Init() {
  FNet = std::make_unique<TPgSQLNet>();
  if (GReaderFactory) FReader = GReaderFactory(*this);
  FBufferProvider = std::make_unique<TPgNetBufferProvider>(FNet.get());
}

void TPgSQLProtocol::Finalize() noexcept {
  // The reader first: its thread may still read through the net.
  FReader.reset();
  FBufferProvider.reset();
  FNet.reset();
  SetActiveStmt(nullptr);
  FActiveError.reset();
  FActiveNotices.reset();
  FBodyPending = false;
  FLastMessageType = 0;
  ResetConversationState();
}

void TPgSQLProtocol::ResetConversationState() noexcept {
  FUnreadError.reset();
  FHandlerError = nullptr;
  FRowTaken = false;
  FLostReason.clear();
  FResultStarted = false;
  FResultDone = false;
  FNextResultWaiting = false;
}

void TPgSQLProtocol::Reset() {
  Finalize();
  Init();
}

// ---- Properties and settings ----------------------------------------------------------------------

void TPgSQLProtocol::SetMessagesCharset(const UnicodeString& value) {
  if (FMessagesCharset != value) FMessagesCharset = value;
}

TPgSQLCriticalSection& TPgSQLProtocol::Lock() {
  FLock.Enter();
  if (FReader) {
    try {
      FReader->WaitForStop();
    } catch (...) {
      FLock.Leave();
      throw;
    }
  }
  return FLock;
}

void TPgSQLProtocol::Unlock() { FLock.Leave(); }

void TPgSQLProtocol::SetTimeout(Integer value) {
  KY_ASSERT(FNet != nullptr && FNet->Vio() != nullptr);
  FNet->Vio()->SetTimeout(value);
}

void TPgSQLProtocol::SetUseUnicode(bool value) {
  FNet->SetUseUnicode(value);
  if (!FNet->ClientEncoding()) FNet->SetClientEncoding(value ? Encoding::UTF8() : Encoding::Default());
}

void TPgSQLProtocol::SetClientEncoding(Encoding* value) { FNet->SetClientEncoding(value); }

void TPgSQLProtocol::FollowClientEncoding(const UnicodeString& name) {
  // The server converts every text to and from this encoding, also after a SET
  // client_encoding. One without a code page here (SQL_ASCII) or one this system cannot
  // convert leaves the current encoding.
  // Servers before 8.1 call UTF-8 "UNICODE".
  const Integer codePage =
      SameText(UnicodeStringView(name), UnicodeStringView(u"UNICODE")) ? 65001 : EncodingToCodePage(name);
  if (codePage == 0) return;
  Encoding* enc = codePage == 65001 ? Encoding::UTF8() : Encoding::GetEncoding(codePage);
  try {
    (void)enc->GetBytes(UnicodeStringView(u"a"));
  } catch (const Exception&) {
    return;
  }
  FNet->SetClientEncoding(enc);
}

UnicodeString TPgSQLProtocol::GetServerParameter(const UnicodeString& name) const {
  for (const auto& [n, v] : FServerDefaults) {
    if (n == name) return v;
  }
  return {};
}

Encoding* TPgSQLProtocol::MessagesEncoding(bool useClientEncoding) {
  // During start-up the server may write its texts in the messages character set; the
  // connection of this system never sets one, so this is the client encoding in practice.
  if (useClientEncoding || FMessagesCharset.empty()) {
    FMessagesEncoding = ValidEncoding(FNet->ClientEncoding());
  } else {
    FMessagesEncoding = Encoding::GetEncoding(EncodingToCodePage(FMessagesCharset));
  }
  return FMessagesEncoding;
}

UnicodeString TPgSQLProtocol::NewStatementID() {
  const Int64 n = FStmtCounter;
  FStmtCounter = n == std::numeric_limits<Int64>::max() ? 0 : n + 1;
  return u"ST" + UIntToStr(reinterpret_cast<std::uintptr_t>(this)) + IntToStr(n);
}

void TPgSQLProtocol::SetActiveStmt(TPgSQLStatement* stmt) noexcept {
  if (FActiveStmt == stmt) return;
  if (FActiveStmt) FActiveStmt->FActiveOn = nullptr;
  if (stmt && stmt->FActiveOn) stmt->FActiveOn->FActiveStmt = nullptr;  // moved to this engine
  FActiveStmt = stmt;
  if (stmt) stmt->FActiveOn = this;
}

void TPgSQLProtocol::SetProtocolState(TPgProtocolState state, TPgSQLStatement* stmt) {
  FProtocolState = state;
  if (state == psIsReadyForQuery || state == psStmtPreparing || state == psStmtExecuting) SetActiveStmt(stmt);
  if (state == psStmtPreparing || state == psStmtExecuting) FResultStarted = FResultDone = false;
  if (state == psStmtFetching && FActiveStmt) FActiveStmt->FNoData = false;
}

// ---- Message writing and the loop ------------------------------------------------------------------

void TPgSQLProtocol::PutMsgStart(AnsiChar msgType) { FNet->WriteAnsiChar(msgType); }

void TPgSQLProtocol::PutMsgEnd() {}

void TPgSQLProtocol::Flush() {
  try {
    FNet->FlushSend();
  } catch (...) {
    // Whatever did not leave must not go out in front of the next request.
    FNet->DiscardWriteBuffer();
    throw;
  }
}

Integer TPgSQLProtocol::GetSize() { return 0; }

std::unique_ptr<EPgError> TPgSQLProtocol::ReadError(bool, bool) { KY_ABSTRACT(); }

void TPgSQLProtocol::UnexpectedMessage(AnsiChar msgType) {
  UnicodeString text = u"Unexpected server response : ";
  text += static_cast<char16_t>(static_cast<Byte>(msgType));
  FNet->ProtocolViolation(text);
}

void TPgSQLProtocol::ProcessMessageQueue(AnsiChar requiredResponse, bool whileEqual, bool /*wait*/) {
  RunMessageLoop(requiredResponse, whileEqual);
  RaisePending();
}

void TPgSQLProtocol::RunMessageLoop(AnsiChar requiredResponse, bool whileEqual) {
  KY_ASSERT(!FActiveError && !FActiveNotices && !FHandlerError);
  if (!FNet || !FNet->Vio()) return;
  // The response is over, or what is left of it is not for this loop.
  const auto responseEnded = [this](AnsiChar t) {
    return t == 'Z' || t == 'R' || (FActiveError && FActiveError->IsFatalError());
  };
  try {
    for (;;) {
      // Keep the framing: a body left behind by an earlier reader is skipped, never read as
      // the next message.
      if (FNextResultWaiting) {
        // A further result's description whose type byte was read before this loop.
        ReadWaitingColDescs();
      } else if (FBodyPending) {
        SkipPendingBody();
      } else if (FNet->InMessage()) {
        FNet->SkipMessage();
      }
      FRowTaken = false;
      const AnsiChar t = FNet->ReadAnsiChar();
      FLastMessageType = t;
      const bool goOn = ProcessMessage(t);
      if (FNet->InMessage()) FNet->EndMessage();
      if (FHandlerError) {
        // A caller's handler failed: the request fails, but the conversation goes on. The
        // response is read to its end and its rows are dropped.
        if (t == 'D' && FActiveStmt) FActiveStmt->FNoData = true;
        if (responseEnded(t)) break;
        continue;
      }
      if (!goOn) break;
      if (whileEqual ? t != requiredResponse : t == requiredResponse) break;
    }
    DeliverNotices();
    // The notice handler runs after the loop: when it failed in the middle of the response,
    // the rest is read the same way.
    while (FHandlerError && !responseEnded(FLastMessageType) && FNet->Vio()) {
      std::exception_ptr handlerError = std::exchange(FHandlerError, nullptr);
      std::unique_ptr<EPgError> error = std::move(FActiveError);
      RunMessageLoop(0, false);
      if (error && !(FActiveError && FActiveError->IsFatalError())) FActiveError = std::move(error);
      FHandlerError = handlerError;
    }
  } catch (...) {
    // A failure that leaves the loop early (channel, framing) outranks what was pending. The
    // rest of the response is still on the wire and would be taken for the answer to the
    // next request: the conversation is given up.
    FActiveError.reset();
    FActiveNotices.reset();
    FHandlerError = nullptr;
    ConversationLost();
  }
}

void TPgSQLProtocol::DeliverNotices() {
  if (!FActiveNotices) return;
  const std::unique_ptr<TPgErrors> notices = std::move(FActiveNotices);
  // A copy: the handler may replace or clear itself while it runs.
  const TPgProtocolNoticeEvent handler = FOnNotice;
  if (!handler) return;
  try {
    handler(*notices);
  } catch (...) {
    KeepHandlerError();
  }
}

void TPgSQLProtocol::KeepHandlerError() noexcept {
  if (!FHandlerError) FHandlerError = std::current_exception();
}

void TPgSQLProtocol::RaisePending() {
  const std::unique_ptr<EPgError> e = std::move(FActiveError);
  const std::exception_ptr handlerError = std::exchange(FHandlerError, nullptr);
  if (e && e->IsFatalError()) {
    // The server ends the session after a fatal error: the next request says so at once.
    FLostReason = e->Message().empty() ? UnicodeString(u"The server closed the connection") : e->Message();
    throw EPgError(*e);
  }
  if (handlerError) std::rethrow_exception(handlerError);
  if (e) throw EPgError(*e);
}

namespace {

bool IsConnectionClass(const UnicodeString& sqlState) { return sqlState.size() == 5 && sqlState.starts_with(u"08"); }

UnicodeString OrClosedText(const UnicodeString& msg) {
  return msg.empty() ? UnicodeString(u"The server closed the connection") : msg;
}

}  // namespace

void TPgSQLProtocol::ConversationLost() {
  UnicodeString code = u"08006";
  UnicodeString msg;
  try {
    throw;
  } catch (const EPgError& e) {
    if (e.IsFatalError() && IsConnectionClass(e.ErrorCode())) {
      FLostReason = OrClosedText(e.Message());
      if (FNet) FNet->Abandon();
      throw;
    }
    // A channel failure (its socket error code) or an error made on the way.
    msg = OrClosedText(e.Message());
  } catch (const SocketException& e) {
    msg = OrClosedText(e.Message());
  } catch (const Exception& e) {
    // What the server sent could not be read.
    code = u"08P01";
    msg = u"Protocol error: " + e.Message();
  } catch (const std::exception& e) {
    msg = u"The connection failed: " + FromUtf8(e.what());
  } catch (...) {
    msg = u"The connection failed";
  }
  FLostReason = msg;
  if (FNet) FNet->Abandon();
  throw EPgError(sFatal, code, msg, {}, {}, {}, {}, {}, 0, 0);
}

void TPgSQLProtocol::CheckConnected() {
  if (!FNet || !FNet->Vio()) throw EPgError(sFatal, u"08003", u"Not connected", {}, {}, {}, {}, {}, 0, 0);
  if (FLostReason.empty() && FNet->Vio()->GetConnected()) return;
  const UnicodeString reason = OrClosedText(FLostReason);
  // Whatever is still on the wire belongs to the conversation that ended.
  FNet->Abandon();
  throw EPgError(sFatal, u"08006", reason, {}, {}, {}, {}, {}, 0, 0);
}

void TPgSQLProtocol::BeginRequest() {
  CheckConnected();
  DiscardPendingResult();
  if (FUnreadError) {
    const std::unique_ptr<EPgError> e = std::move(FUnreadError);
    throw EPgError(*e);
  }
}

void TPgSQLProtocol::SendRequest() {
  try {
    Flush();
  } catch (...) {
    // Part of the request may have left: the conversation is out of step.
    ConversationLost();
  }
}

void TPgSQLProtocol::RunQuietly(const std::function<void()>& request) noexcept {
  std::unique_ptr<EPgError> unread = std::move(FUnreadError);
  try {
    CheckConnected();
    DiscardPendingResult();
    if (!unread) unread = std::move(FUnreadError);
    FUnreadError.reset();
    request();
  } catch (...) {
    // swallowed by the caller's contract
  }
  if (!FUnreadError) FUnreadError = std::move(unread);
}

bool TPgSQLProtocol::ProcessMessage(AnsiChar msgType) {
  switch (msgType) {
    case 'A':
      ReadNotifications();
      return true;
    case 'C':
      ReadCompleteStatus();
      if (FResultStarted) FResultDone = true;
      return true;
    case 'D':
      SetProtocolState(psStmtFetching);
      FBodyPending = true;
      return false;
    case 'E': {
      const bool useClientEncoding = FProtocolState != psAuthenticating && FProtocolState != psAuthenticated;
      std::unique_ptr<EPgError> e = ReadError(true, useClientEncoding);
      const bool fatal = e->IsFatalError();
      FActiveError = std::move(e);
      SetProtocolState(psError);
      return !fatal;
    }
    case 'I':
      GetSize();
      FActiveError = std::make_unique<EPgError>(sError, u"No SQL statement provided");
      return true;
    case 'K':
      GetSize();
      FProcessID = FNet->ReadInt32();
      FKey = FNet->ReadInt32();
      return true;
    case 'N': {
      std::unique_ptr<EPgError> notice = ReadError(false, true);
      if (!FActiveNotices) FActiveNotices = std::make_unique<TPgErrors>();
      FActiveNotices->Add(std::move(notice));
      return true;
    }
    case 'R':
      // The body is read by the authentication code that asked for this message.
      FBodyPending = true;
      return true;
    case 'S': {
      GetSize();
      UnicodeString name = FNet->ReadString(-1);
      UnicodeString value = FNet->ReadString(-1);
      auto it = std::find_if(FServerDefaults.begin(), FServerDefaults.end(),
                             [&](const auto& entry) { return entry.first == name; });
      if (name == u"client_encoding") FollowClientEncoding(value);
      if (it != FServerDefaults.end()) {
        it->second = std::move(value);
      } else {
        FServerDefaults.emplace_back(std::move(name), std::move(value));
      }
      return true;
    }
    case 'T':
      if (FResultDone && FActiveStmt && FActiveStmt->FSimpleQueryExecute) {
        // A further result of the text: it waits, so that the caller sees the end of this
        // one (even when it had no rows) before its columns replace this one's.
        FNextResultWaiting = true;
        FHasMoreResultSets = true;
        FProtocolState = psStmtFetching;  // the response is not over
        FActiveStmt->FNoData = true;
        return false;
      }
      FHasMoreResultSets = FProtocolState == psStmtFetching;
      ReadColDescs();
      FResultStarted = true;
      return FActiveStmt && FActiveStmt->FSimpleQueryExecute;
    case 'V':
      SetProtocolState(psFunctionExecuted);
      FBodyPending = true;
      return false;
    default:
      UnexpectedMessage(msgType);
  }
}

// ---- Operations the protocol versions fill ------------------------------------------------------

void TPgSQLProtocol::SendStartUpMsg(const UnicodeString&, const UnicodeString&, const UnicodeString&) {
  KY_ABSTRACT();
}
void TPgSQLProtocol::AuthenticateClearText(const UnicodeString&) { KY_ABSTRACT(); }
void TPgSQLProtocol::AuthenticateCrypt(const UnicodeString&) { KY_ABSTRACT(); }
void TPgSQLProtocol::AuthenticateMD5(const UnicodeString&, const UnicodeString&) { KY_ABSTRACT(); }
void TPgSQLProtocol::AuthenticateScram(const UnicodeString&, const UnicodeString&, bool) { KY_ABSTRACT(); }
void TPgSQLProtocol::ReadColDescs() { KY_ABSTRACT(); }
void TPgSQLProtocol::ReadParamDescs() { KY_ABSTRACT(); }
void TPgSQLProtocol::ReadNotifications() { KY_ABSTRACT(); }
void TPgSQLProtocol::FetchRow(TPgSQLStatement*, Integer, void*, const TFetchFieldProc&) { KY_ABSTRACT(); }
void TPgSQLProtocol::PreFetchRow(TPgSQLStatement*, IPgSQLReadStream*) { KY_ABSTRACT(); }
void TPgSQLProtocol::ReExecuteStmt(TPgSQLStatement*) { KY_ABSTRACT(); }
void TPgSQLProtocol::PrepareStmt(TPgSQLStatement*, const UnicodeString&, TParsedSQLType, const std::vector<Cardinal>&) {
  KY_ABSTRACT();
}
void TPgSQLProtocol::UnPrepareStmt(TPgSQLStatement*) { KY_ABSTRACT(); }
void TPgSQLProtocol::BindPreparedStmt(TPgSQLStatement*, const TBindParamProc&) { KY_ABSTRACT(); }
void TPgSQLProtocol::ExecutePreparedStmt(TPgSQLStatement*) { KY_ABSTRACT(); }
void TPgSQLProtocol::BindExecutePreparedStmt(TPgSQLStatement*, const TBindParamProc&, bool) { KY_ABSTRACT(); }
void TPgSQLProtocol::Ping(bool) { KY_ABSTRACT(); }

void TPgSQLProtocol::ReadWaitingColDescs() {
  FNextResultWaiting = false;
  FResultDone = false;
  // A statement freed in the meantime: the description is read into nothing.
  TPgSQLStatement sink;
  const bool orphan = FActiveStmt == nullptr;
  if (orphan) SetActiveStmt(&sink);
  try {
    ReadColDescs();
    if (FNet->InMessage()) FNet->EndMessage();
  } catch (...) {
    if (orphan) SetActiveStmt(nullptr);
    throw;
  }
  if (orphan) SetActiveStmt(nullptr);
}

bool TPgSQLProtocol::NextResult(TPgSQLStatement* stmt) {
  if (!FNextResultWaiting || stmt == nullptr || stmt != FActiveStmt) return false;
  CheckConnected();
  FHasMoreResultSets = false;
  stmt->FNoData = true;
  // The loop reads the waiting description first, then stops at the first row, at the end
  // of the response or before the description of the result after this one.
  ProcessMessageQueue();
  return true;
}

void TPgSQLProtocol::SkipPendingBody() {
  GetSize();
  FNet->SkipMessage();
}

bool TPgSQLProtocol::AcceptsAuthRequest(Integer) { return true; }

void TPgSQLProtocol::DeliverNotification(const UnicodeString& name, Integer pid, const UnicodeString& payload) {
  // A copy: the handler may replace or clear itself while it runs.
  const TPgProtocolNotificationEvent handler = FOnNotification;
  if (!handler) return;
  try {
    handler(name, pid, payload);
  } catch (...) {
    KeepHandlerError();
  }
}

std::unique_ptr<EPgError> TPgSQLProtocol::ReadErrorText(bool isError, bool useClientEncoding,
                                                        const UnicodeString& prefix) {
  FBodyPending = false;
  Encoding* enc = MessagesEncoding(useClientEncoding);
  Integer count = -1;
  const std::span<const Byte> bytes = FNet->ReadStringAsBytes(count);
  UnicodeString msg = prefix + (count > 0 ? enc->GetString(bytes.first(static_cast<std::size_t>(count))) : UnicodeString());
  TPgSeverity severity = sError;
  SplitErrorMsg(msg, severity);
  if (isError) SetProtocolState(psError);
  return std::make_unique<EPgError>(severity, msg);
}

void TPgSQLProtocol::DiscardPendingResult() {
  if (FProtocolState != psStmtFetching) return;
  // The rows belong to no one now; a sink statement takes their descriptions.
  TPgSQLStatement sink;
  sink.FSimpleQueryExecute = FActiveStmt ? FActiveStmt->FSimpleQueryExecute : true;
  sink.FFieldsCount = FActiveStmt ? FActiveStmt->FFieldsCount : 0;
  SetActiveStmt(&sink);
  try {
    while (FProtocolState == psStmtFetching && FNet && FNet->Vio()) {
      RunMessageLoop(0, false);
      // The abandoned result's own error still belongs to the caller: the next request
      // raises it. A lost connection and a failed handler are raised now.
      if (FActiveError && !FActiveError->IsFatalError()) {
        if (!FUnreadError) FUnreadError = std::move(FActiveError);
        FActiveError.reset();
      }
      RaisePending();
    }
  } catch (...) {
    SetActiveStmt(nullptr);
    throw;
  }
  SetActiveStmt(nullptr);
}

// ---- The simple road --------------------------------------------------------------------------------

void TPgSQLProtocol::ReadCompleteStatus() {
  GetSize();
  if (FProtocolState == psFunctionExecuting) {
    FNet->SkipMessage();
    return;
  }
  const UnicodeString tag = FNet->ReadString(-1);
  TPgSQLStatement* stmt = FActiveStmt;
  if (!stmt) return;
  const std::size_t b1 = tag.find(u' ');
  const UnicodeString word = b1 == UnicodeString::npos ? tag : tag.substr(0, b1);
  stmt->FStmtType = word;
  const UnicodeString upper = UpperCase(word);
  const UnicodeStringView rest =
      b1 == UnicodeString::npos ? UnicodeStringView() : UnicodeStringView(tag).substr(b1 + 1);
  if (upper == u"INSERT") {
    const UInt64 oid = LeadingNumber(rest);
    stmt->FLastInsertOID = oid > static_cast<UInt64>(std::numeric_limits<Int64>::max()) ? 0 : static_cast<Int64>(oid);
    const std::size_t b2 = rest.find(u' ');
    stmt->FRowsAffected = AddRows(stmt->FRowsAffected, b2 == UnicodeStringView::npos ? 0 : LeadingNumber(rest.substr(b2 + 1)));
    return;
  }
  stmt->FLastInsertOID = 0;
  if (IsCountingTag(upper)) {
    stmt->FRowsAffected = AddRows(stmt->FRowsAffected, LeadingNumber(rest));
  } else {
    stmt->FRowsAffected = 0;
  }
}

UnicodeString TPgSQLProtocol::CursorName(const TPgSQLStatement* stmt) const {
  return stmt->FQuoteStatementID ? QuoteIdent(stmt->FStatementID) : stmt->FStatementID;
}

UnicodeString TPgSQLProtocol::FetchCommand(const TPgSQLStatement* stmt, bool fetchAll, Int64 rows) const {
  // FORWARD 0 would fetch the current row again; no count means all rows, as in Execute.
  if (fetchAll || rows <= 0) return u"FETCH ALL FROM " + CursorName(stmt);
  return u"FETCH FORWARD " + IntToStr(rows) + u" FROM " + CursorName(stmt);
}

void TPgSQLProtocol::InternalExecuteStmt(TPgSQLStatement* stmt, const UnicodeString& sql, bool processResponse) {
  BeginRequest();
  SetProtocolState(psStmtExecuting, stmt);
  stmt->FSimpleQueryExecute = true;
  BuildRequest(*FNet, [&] {
    PutMsgStart('Q');
    FNet->WriteString(sql);
    PutMsgEnd();
  });
  SendRequest();
  if (processResponse) ProcessMessageQueue();
}

void TPgSQLProtocol::ExecuteStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType) {
  stmt->FStatementID.clear();
  stmt->FQuoteStatementID = false;
  UnicodeString text;
  if (parsedSQLType == qtCursor) {
    stmt->FStatementID = sql;
    stmt->FQuoteStatementID = true;
  } else if (parsedSQLType == qtSelect && !stmt->FFetchAll) {
    stmt->FParsedSQLType = parsedSQLType;
    stmt->FStatementID = NewStatementID();
    text = u"DECLARE " + CursorName(stmt) + u" CURSOR " + (stmt->FWithHold ? u"WITH HOLD " : u"") + u"FOR " + sql +
           u"\r\n;";
  }
  if (!stmt->FStatementID.empty()) {
    text += FetchCommand(stmt, stmt->FFetchAll, Int64(stmt->FFetchSize) + stmt->FPrefetchSize);
  } else {
    text = sql;
  }
  InternalExecuteStmt(stmt, text, true);
}

void TPgSQLProtocol::CloseStmt(TPgSQLStatement* stmt) {
  if (stmt->FStatementID.empty()) return;
  const UnicodeString sql = u"CLOSE " + CursorName(stmt);
  // Closed or not, the cursor is gone for this statement: a second close sends nothing.
  stmt->FStatementID.clear();
  stmt->FQuoteStatementID = false;
  // Closing never fails.
  RunQuietly([&] {
    TPgSQLStatement closer;
    InternalExecuteStmt(&closer, sql, true);
  });
}

Integer TPgSQLProtocol::FetchStmt(TPgSQLStatement* stmt, Integer rows, Integer prefetchedRows, void* fetchBlock,
                                  const TFetchFieldProc& fetchFieldProc) {
  FHasMoreResultSets = FNextResultWaiting;
  Integer count = prefetchedRows;
  if (FNextResultWaiting) {
    // This result is over; the next one waits for NextResult.
    stmt->FNoData = true;
    return count;
  }
  if (FProtocolState != psStmtFetching) {
    if (stmt->FFetchAll) {
      stmt->FNoData = true;
      return count;
    }
    if (stmt->FStatementID.empty()) {
      // No cursor and no portal: nothing is left to fetch.
      stmt->FNoData = true;
      return count;
    }
    if (stmt->FSimpleQueryExecute) {
      InternalExecuteStmt(stmt, FetchCommand(stmt, false, Int64(stmt->FFetchSize) + stmt->FPrefetchSize), true);
    } else {
      ExecutePreparedStmt(stmt);
    }
  } else {
    CheckConnected();
    // The field callback of the last row raised after the row was read: the next row is
    // announced now.
    if (FRowTaken) ProcessMessageQueue();
  }
  while (count < rows && FProtocolState == psStmtFetching && !FHasMoreResultSets) {
    KY_ASSERT(stmt == FActiveStmt);
    try {
      FetchRow(stmt, count, fetchBlock, fetchFieldProc);
    } catch (...) {
      // The caller's callback failed on a row that is read to its end: the conversation goes
      // on. Anything else is a fault of the wire.
      if (FRowTaken) throw;
      ConversationLost();
    }
    ++count;
    ProcessMessageQueue();
  }
  if (stmt->FFetchAll) {
    stmt->FNoData = FProtocolState != psStmtFetching || FHasMoreResultSets;
  } else {
    stmt->FNoData = count != rows;
  }
  return count;
}

TPgSQLItemDescs& TPgSQLProtocol::DescribeParams(TPgSQLStatement* stmt) {
  KY_ASSERT(stmt != nullptr);
  return stmt->FParams;
}

TPgSQLItemDescs& TPgSQLProtocol::DescribeFields(TPgSQLStatement* stmt) {
  KY_ASSERT(stmt != nullptr);
  return stmt->FFields;
}

bool TPgSQLProtocol::RowsReturn(const TPgSQLStatement* stmt) const {
  return stmt->FFieldsCount > 0 || stmt->FParsedSQLType == qtSelect || stmt->FParsedSQLType == qtSelectProc;
}

bool TPgSQLProtocol::IsVoidFunc(const TPgSQLStatement* stmt) const {
  return stmt->FFieldsCount == 1 && !stmt->FFields.empty() && stmt->FFields[0].TypeOid == VoidTypeOid;
}

// ---- TPgSQLProtocol30 ---------------------------------------------------------------------------------

TPgSQLProtocol30::TPgSQLProtocol30() = default;

TPgSQLProtocol30::~TPgSQLProtocol30() {
  // The background reader calls this class's operations: it must end while they exist.
  FReader.reset();
}

void TPgSQLProtocol30::PutMsgStart(AnsiChar msgType) {
  FNet->WriteAnsiChar(msgType);
  FNet->EnterSizeBlock();
}

void TPgSQLProtocol30::PutMsgEnd() { FNet->LeaveSizeBlock(true); }

Integer TPgSQLProtocol30::GetSize() {
  KY_ASSERT(!FNet->InMessage());
  const Integer length = FNet->ReadInt32();
  FBodyPending = false;
  FNet->BeginMessage(FLastMessageType, length);
  return length;
}

bool TPgSQLProtocol30::ProcessMessage(AnsiChar msgType) {
  switch (msgType) {
    case '1':  // ParseComplete
    case '2':  // BindComplete
    case 'n':  // NoData
      GetSize();
      return false;
    case '3':  // CloseComplete
      GetSize();
      return true;
    case 'G': {  // CopyInResponse
      GetSize();
      FNet->ReadByte();
      const Integer columns = FNet->ReadWord();
      for (Integer i = 0; i < columns; ++i) FNet->ReadInt16();
      FNet->EndMessage();
      SetProtocolState(psCopyIn);
      // Nothing here sends copy data. Refusing the copy keeps the conversation in step: the
      // server answers with an error and ReadyForQuery, which this loop reads on to.
      BuildRequest(*FNet, [&] {
        WriteCopyFail(u"COPY FROM STDIN is not supported by this driver");
        // On the extended road the Sync sent with Execute was ignored during the copy.
        if (FActiveStmt && !FActiveStmt->FSimpleQueryExecute) WriteSync();
      });
      Flush();
      return true;
    }
    case 'Z':
      GetSize();
      FtxnStatus = FNet->ReadAnsiChar();
      if (FtxnStatus == 'I') ++FIdleReadyCount;
      SetProtocolState(psIsReadyForQuery);
      return false;
    case 's': {  // PortalSuspended
      GetSize();
      // Decide before the state change: ReadyForQuery state clears the active statement.
      const bool simple = FActiveStmt && FActiveStmt->FSimpleQueryExecute;
      SetProtocolState(psIsReadyForQuery);
      return !simple;
    }
    case 't':
      ReadParamDescs();
      return true;
    default:
      return TPgSQLProtocol::ProcessMessage(msgType);
  }
}

std::unique_ptr<EPgError> TPgSQLProtocol30::ReadError(bool isError, bool useClientEncoding) {
  const Integer length = FNet->ReadInt32();
  FBodyPending = false;
  Encoding* enc = MessagesEncoding(useClientEncoding);
  if (static_cast<Cardinal>(length) == OldStyleFatal) {
    // A server that answers the start-up in the old text form: "FATAL: message", no length.
    return ReadErrorText(isError, useClientEncoding, u"FATA");
  }
  FNet->BeginMessage(FLastMessageType, length);

  TPgSeverity severity = sUnknown;
  TPgSeverity plainSeverity = sUnknown;  // field V: never translated
  UnicodeString code, msg, detail, hint, where, file, routine, line, position;
  for (;;) {
    const Byte field = FNet->ReadByte();
    if (field == 0) break;
    Integer count = -1;
    const std::span<const Byte> bytes = FNet->ReadStringAsBytes(count);
    UnicodeString value = count > 0 ? enc->GetString(bytes.first(static_cast<std::size_t>(count))) : UnicodeString();
    switch (field) {
      case 'S':
        severity = StringToSeverity(value);
        break;
      case 'V':
        plainSeverity = StringToSeverity(value);
        break;
      case 'C':
        code = std::move(value);
        if (severity == sUnknown) severity = ErrorCodeToSeverity(code);
        break;
      case 'M': msg = std::move(value); break;
      case 'D': detail = std::move(value); break;
      case 'H': hint = std::move(value); break;
      case 'W': where = std::move(value); break;
      case 'F': file = std::move(value); break;
      case 'L': line = std::move(value); break;
      case 'R': routine = std::move(value); break;
      case 'P': position = std::move(value); break;
      default: break;
    }
  }
  FNet->EndMessage();
  if (isError) SetProtocolState(psError);
  // A translated severity word (field S) is not in the table; field V tells the truth.
  if (plainSeverity != sUnknown) severity = plainSeverity;
  if (severity == sUnknown) severity = sError;
  const Integer lineNumber = line.empty() ? 0 : StrToInt(UnicodeStringView(line));
  const Integer positionNumber = position.empty() ? 0 : StrToInt(UnicodeStringView(position));
  return std::make_unique<EPgError>(severity, code, msg, detail, hint, where, file, routine, positionNumber,
                                    lineNumber);
}

void TPgSQLProtocol30::ReadColDescs() {
  KY_ASSERT(FActiveStmt != nullptr);
  GetSize();
  const Integer count = FNet->ReadWord();
  // Each description takes at least 19 bytes: check before making room for them.
  if (Int64(count) * 19 > FNet->MessageBytesLeft()) {
    FNet->ProtocolViolation(u"Protocol error: a row description announces " + IntToStr(count) +
                            u" columns but is too short for them");
  }
  TPgSQLStatement* stmt = FActiveStmt;
  stmt->FFieldsCount = 0;
  stmt->FFields.assign(static_cast<std::size_t>(count), TPgSQLItemDesc{});
  for (TPgSQLItemDesc& d : stmt->FFields) {
    d.FieldName = FNet->ReadString(-1);
    d.TableOid = FNet->ReadCardinal();
    d.TableCol = FNet->ReadInt16();
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
    d.FormatCode = FNet->ReadInt16();
  }
  stmt->FFieldsCount = count;
}

void TPgSQLProtocol30::ReadParamDescs() {
  KY_ASSERT(FActiveStmt != nullptr);
  GetSize();
  const Integer count = FNet->ReadWord();
  if (Int64(count) * 4 > FNet->MessageBytesLeft()) {
    FNet->ProtocolViolation(u"Protocol error: a parameter description announces " + IntToStr(count) +
                            u" parameters but is too short for them");
  }
  TPgSQLStatement* stmt = FActiveStmt;
  stmt->FParamsCount = 0;
  stmt->FParams.assign(static_cast<std::size_t>(count), TPgSQLItemDesc{});
  for (TPgSQLItemDesc& d : stmt->FParams) d.TypeOid = FNet->ReadCardinal();
  stmt->FParamsCount = count;
}

void TPgSQLProtocol30::ReadNotifications() {
  GetSize();
  const Integer pid = FNet->ReadInt32();
  const UnicodeString name = FNet->ReadString(-1);
  const UnicodeString payload = FNet->ReadString(-1);
  FNet->EndMessage();
  DeliverNotification(name, pid, payload);
}

void TPgSQLProtocol30::FetchRow(TPgSQLStatement* stmt, Integer rowNo, void* fetchBlock,
                                const TFetchFieldProc& fetchFieldProc) {
  GetSize();
  if (!fetchFieldProc) {
    FNet->SkipMessage();
    return;
  }
  const Integer count = FNet->ReadWord();
  if (count != stmt->FFieldsCount) {
    FNet->ProtocolViolation(u"Protocol error: a data row holds " + IntToStr(count) + u" values, but the result has " +
                            IntToStr(stmt->FFieldsCount) + u" columns");
  }
  for (Integer i = 0; i < count; ++i) {
    const Integer size = FNet->ReadInt32();
    const Integer left = FNet->MessageBytesLeft();
    if (size < -1 || size > left) {
      FNet->ProtocolViolation(u"Protocol error: value " + IntToStr(i + 1) + u" of a data row has the length " +
                              IntToStr(size) + u", but only " + IntToStr(left) + u" bytes are left in the row");
    }
    try {
      fetchFieldProc(*FBufferProvider, size, fetchBlock, rowNo, i);
    } catch (...) {
      // A failure of the caller's callback ends the row, not the conversation: the rest of
      // the row is read away so that the next fetch goes on with the next row. A framing
      // fault under the callback has given the message up already.
      if (!FNet->InMessage()) throw;
      FNet->SkipMessage();
      FRowTaken = true;
      throw;
    }
    if (size > 0) {
      const Integer used = left - FNet->MessageBytesLeft();
      KY_ASSERT_MSG(used <= size, "The field callback read beyond its value");
      // A callback that stopped early must not shift the next value.
      if (used < size) FNet->FlushReceive(size - used);
    }
  }
  FNet->EndMessage();
}

void TPgSQLProtocol30::PreFetchRow(TPgSQLStatement* stmt, IPgSQLReadStream* stream) {
  KY_ASSERT(stream != nullptr);
  GetSize();
  const Integer count = FNet->ReadWord();
  if (count != stmt->FFieldsCount) {
    FNet->ProtocolViolation(u"Protocol error: a data row holds " + IntToStr(count) + u" values, but the result has " +
                            IntToStr(stmt->FFieldsCount) + u" columns");
  }
  stream->WriteNetData(*this, FNet->MessageBytesLeft());
  FNet->EndMessage();
}

// ---- 3.0 message writers --------------------------------------------------------------------------------

void TPgSQLProtocol30::WriteQuery(const UnicodeString& sql) {
  PutMsgStart('Q');
  FNet->WriteString(sql);
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteParse(const UnicodeString& stmtName, const UnicodeString& sql,
                                  const std::vector<Cardinal>& paramTypes) {
  if (paramTypes.size() > static_cast<std::size_t>(MaxWireCount)) {
    throw EPgError(sError, u"54000", u"Too many parameter types for one statement: " + IntToStr(Int64(paramTypes.size())),
                   {}, {}, {}, {}, {}, 0, 0);
  }
  PutMsgStart('P');
  FNet->WriteString(stmtName);
  FNet->WriteString(sql);
  FNet->WriteInt16(static_cast<SmallInt>(paramTypes.size()));
  for (Cardinal oid : paramTypes) FNet->WriteCardinal(oid);
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteDescribe(AnsiChar kind, const UnicodeString& name) {
  PutMsgStart('D');
  FNet->WriteAnsiChar(kind);
  FNet->WriteString(name);
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteClose(AnsiChar kind, const UnicodeString& name) {
  PutMsgStart('C');
  FNet->WriteAnsiChar(kind);
  FNet->WriteString(name);
  PutMsgEnd();
}

namespace {

void WriteFormatCodes(TPgSQLNet& net, const TPgSQLItemDescs& items, Integer count) {
  const bool allBinary = std::all_of(items.begin(), items.begin() + count,
                                     [](const TPgSQLItemDesc& d) { return d.FormatCode != 0; });
  if (allBinary) {
    net.WriteInt16(1);
    net.WriteInt16(1);
    return;
  }
  net.WriteInt16(static_cast<SmallInt>(count));
  for (Integer i = 0; i < count; ++i) net.WriteInt16(items[static_cast<std::size_t>(i)].FormatCode);
}

}  // namespace

void TPgSQLProtocol30::WriteBind(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc) {
  const Integer params = stmt->FParamsCount;
  const Integer fields = stmt->FFieldsCount;
  KY_ASSERT(params >= 0 && static_cast<std::size_t>(params) <= stmt->FParams.size());
  KY_ASSERT(fields >= 0 && static_cast<std::size_t>(fields) <= stmt->FFields.size());
  KY_ASSERT(params == 0 || bindParamProc);
  if (params > MaxWireCount) {
    throw EPgError(sError, u"54000", u"Too many parameters for one statement: " + IntToStr(params), {}, {}, {}, {}, {},
                   0, 0);
  }
  PutMsgStart('B');
  FNet->WriteString(stmt->FPortalName);
  FNet->WriteString(stmt->FStatementName);
  WriteFormatCodes(*FNet, stmt->FParams, params);
  FNet->WriteInt16(static_cast<SmallInt>(params));
  for (Integer i = 0; i < params; ++i) {
    const Integer depth = FNet->SizeBlockDepth();
    bindParamProc(*FNet, i, stmt->FParams[static_cast<std::size_t>(i)]);
    KY_ASSERT_MSG(FNet->SizeBlockDepth() == depth, "The parameter writer left a size block open");
  }
  WriteFormatCodes(*FNet, stmt->FFields, fields);
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteExecute(const UnicodeString& portalName, Integer rowLimit) {
  PutMsgStart('E');
  FNet->WriteString(portalName);
  FNet->WriteInt32(rowLimit);
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteSync() {
  PutMsgStart('S');
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteFlush() {
  PutMsgStart('H');
  PutMsgEnd();
}

void TPgSQLProtocol30::WriteCopyFail(const UnicodeString& reason) {
  PutMsgStart('f');
  FNet->WriteString(reason);
  PutMsgEnd();
}

// ---- 3.0: the extended road --------------------------------------------------------------------------------

namespace {

Integer RowLimit(const TPgSQLStatement* stmt) {
  // Reading all rows asks for all of them; a limit would silently cut the result.
  if (stmt->FFetchAll) return 0;
  const Int64 n = Int64(stmt->FFetchSize) + stmt->FPrefetchSize;
  if (n <= 0) return 0;
  return n > std::numeric_limits<Integer>::max() ? std::numeric_limits<Integer>::max() : static_cast<Integer>(n);
}

bool IsQueryKind(TParsedSQLType t) { return t == qtSelect || t == qtCursor || t == qtSelectProc; }

bool UsesUnnamedPortal(TParsedSQLType t) { return t == qtInsert || t == qtUpdate || t == qtDelete; }

// The columns the server describes now differ from those the statement was prepared with:
// in number or in type.
bool ResultShapeChanged(const TPgSQLItemDescs& prepared, Integer preparedCount, const TPgSQLStatement& now) {
  if (now.FFieldsCount != preparedCount) return true;
  for (Integer i = 0; i < preparedCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (k >= prepared.size() || k >= now.FFields.size() || prepared[k].TypeOid != now.FFields[k].TypeOid) return true;
  }
  return false;
}

void NameStatement(TPgSQLProtocol& protocol, TPgSQLStatement* stmt) {
  stmt->FStatementID = protocol.NewStatementID();
  stmt->FQuoteStatementID = false;
  stmt->FStatementName = u"PRSTMT" + stmt->FStatementID;
  stmt->FPortalName = UsesUnnamedPortal(stmt->FParsedSQLType) ? UnicodeString() : u"PORTAL" + stmt->FStatementID;
}

void ForgetStatement(TPgSQLStatement* stmt) {
  stmt->FStatementID.clear();
  stmt->FStatementName.clear();
  stmt->FPortalName.clear();
  stmt->FQuoteStatementID = false;
  stmt->FParsedForExecution = false;
}

}  // namespace

void TPgSQLProtocol30::ContinueResponse() {
  if (FLastMessageType != 'Z') ProcessMessageQueue();
}

void TPgSQLProtocol30::CloseStmt(TPgSQLStatement* stmt) {
  if (!stmt->FSimpleQueryExecute) return;
  TPgSQLProtocol::CloseStmt(stmt);
}

void TPgSQLProtocol30::PrepareStmt(TPgSQLStatement* stmt, const UnicodeString& sql, TParsedSQLType parsedSQLType,
                                   const std::vector<Cardinal>& paramTypes) {
  KY_ASSERT(stmt->FStatementID.empty());
  BeginRequest();
  SetProtocolState(psStmtPreparing, stmt);
  stmt->FFinalSQL = parsedSQLType == qtCursor ? u"FETCH ALL FROM " + QuoteIdent(sql) : sql;
  stmt->FParamTypes = paramTypes;
  stmt->FParsedSQLType = parsedSQLType;
  NameStatement(*this, stmt);
  stmt->FParsedForExecution = false;
  try {
    BuildRequest(*FNet, [&] {
      WriteParse(stmt->FStatementName, stmt->FFinalSQL, stmt->FParamTypes);
      WriteDescribe('S', stmt->FStatementName);
      if (IsQueryKind(parsedSQLType)) {
        // A query is only described here; each execution parses it anew.
        WriteClose('P', stmt->FPortalName);
        WriteClose('S', stmt->FStatementName);
      }
      WriteSync();
    });
    SendRequest();
    ProcessMessageQueue();  // ParseComplete
    ContinueResponse();     // ParameterDescription with RowDescription or NoData
    ContinueResponse();     // CloseComplete(s) and ReadyForQuery
  } catch (...) {
    CloseStmt(stmt);
    // The server statement was never made (or the connection is gone): a new prepare may
    // start from scratch.
    ForgetStatement(stmt);
    throw;
  }
  SetProtocolState(psIsReadyForQuery);
}

void TPgSQLProtocol30::CloseServerStatement(TPgSQLStatement* stmt) {
  // Unpreparing never fails.
  RunQuietly([&] {
    BuildRequest(*FNet, [&] {
      WriteClose('P', stmt->FPortalName);
      WriteClose('S', stmt->FStatementName);
      WriteSync();
    });
    SendRequest();
    ProcessMessageQueue();
  });
  ForgetStatement(stmt);
}

void TPgSQLProtocol30::UnPrepareStmt(TPgSQLStatement* stmt) {
  if (stmt->FSimpleQueryExecute || stmt->FStatementID.empty()) return;
  CloseServerStatement(stmt);
}

void TPgSQLProtocol30::ExecutePreparedStmt(TPgSQLStatement* stmt) {
  BeginRequest();
  SetProtocolState(psStmtExecuting, stmt);
  BuildRequest(*FNet, [&] {
    WriteExecute(stmt->FPortalName, RowLimit(stmt));
    WriteSync();
  });
  SendRequest();
  ProcessMessageQueue();
}

void TPgSQLProtocol30::BindExecutePreparedStmt(TPgSQLStatement* stmt, const TBindParamProc& bindParamProc,
                                               bool isCursor) {
  BeginRequest();
  // The caller's formats and type mapping live in these descriptions, of the columns and of
  // the parameters alike; the Describe below replaces them with plain server ones, and the
  // next Bind would announce every parameter as text while its writer still writes the
  // formats the caller chose.
  TPgSQLItemDescs keptFields;
  Integer keptCount = 0;
  TPgSQLItemDescs keptParams;
  Integer keptParamsCount = 0;
  // An earlier execution whose result was abandoned left its statement on the server.
  const UnicodeString earlierID = stmt->FStatementID;
  const UnicodeString earlierName = stmt->FStatementName;
  const UnicodeString earlierPortal = stmt->FPortalName;
  const bool earlierParsedForExecution = stmt->FParsedForExecution;
  if (isCursor) {
    keptFields = stmt->FFields;
    keptCount = stmt->FFieldsCount;
    keptParams = stmt->FParams;
    keptParamsCount = stmt->FParamsCount;
  }
  const auto putBack = [&] {
    if (!isCursor) return;
    stmt->FFields = std::move(keptFields);
    stmt->FFieldsCount = keptCount;
    stmt->FParams = std::move(keptParams);
    stmt->FParamsCount = keptParamsCount;
  };
  try {
    try {
      BuildRequest(*FNet, [&] {
        if (!isCursor && !stmt->FPortalName.empty()) WriteClose('P', stmt->FPortalName);
        SetProtocolState(psStmtExecuting, stmt);
        if (isCursor) {
          if (!earlierName.empty()) {
            if (!earlierPortal.empty()) WriteClose('P', earlierPortal);
            WriteClose('S', earlierName);
          }
          NameStatement(*this, stmt);
          stmt->FParsedForExecution = true;
          WriteParse(stmt->FStatementName, stmt->FFinalSQL, stmt->FParamTypes);
          WriteDescribe('S', stmt->FStatementName);
        }
        WriteBind(stmt, bindParamProc);
        WriteExecute(stmt->FPortalName, RowLimit(stmt));
        WriteSync();
      });
    } catch (...) {
      // Nothing was sent: the earlier statement is still the one to close.
      stmt->FStatementID = earlierID;
      stmt->FStatementName = earlierName;
      stmt->FPortalName = earlierPortal;
      stmt->FParsedForExecution = earlierParsedForExecution;
      throw;
    }
    SendRequest();
    ProcessMessageQueue();
    if (isCursor) {
      ContinueResponse();  // descriptions
      if (ResultShapeChanged(keptFields, keptCount, *stmt)) {
        // The rows would not fit the columns the caller prepared for.
        const Integer nowCount = stmt->FFieldsCount;
        SkipResponse();
        stmt->FNoData = true;
        CloseServerStatement(stmt);
        throw EPgError(sError, u"0A000",
                       u"The result columns of the prepared statement have changed on the server (" +
                           IntToStr(keptCount) + u" prepared, " + IntToStr(nowCount) +
                           u" now): prepare the statement again",
                       {}, {}, {}, {}, {}, 0, 0);
      }
      ContinueResponse();  // BindComplete
    }
    ContinueResponse();  // first DataRow, or ReadyForQuery
  } catch (...) {
    putBack();
    throw;
  }
  putBack();
}

void TPgSQLProtocol30::SkipResponse() {
  while (FLastMessageType != 'Z' && FNet->Vio()) {
    try {
      ProcessMessageQueue();
    } catch (const EPgError& e) {
      if (e.IsFatalError()) throw;
    }
  }
}

void TPgSQLProtocol30::Ping(bool processResponse) {
  if (FReader) FReader->WaitForStop();
  BeginRequest();
  BuildRequest(*FNet, [&] { WriteSync(); });
  SendRequest();
  if (!processResponse) return;
  do {
    ProcessMessageQueue();
  } while (FLastMessageType != 'Z');
}

Integer TPgSQLProtocol30::FetchStmt(TPgSQLStatement* stmt, Integer rows, Integer prefetchedRows, void* fetchBlock,
                                    const TFetchFieldProc& fetchFieldProc) {
  const Integer count = TPgSQLProtocol::FetchStmt(stmt, rows, prefetchedRows, fetchBlock, fetchFieldProc);
  // A statement parsed for this execution is closed with its portal once read to its end; a
  // cursor of the simple road keeps its name for CloseStmt. A statement prepared for several
  // executions stays: the next Bind names it (its portal goes at the next execution or at
  // the unprepare, as after a run without rows).
  if (stmt->FNoData && !stmt->FSimpleQueryExecute && stmt->FParsedForExecution && !stmt->FStatementID.empty()) {
    BeginRequest();
    BuildRequest(*FNet, [&] {
      WriteClose('P', stmt->FPortalName);
      WriteClose('S', stmt->FStatementName);
      WriteSync();
    });
    SendRequest();
    ProcessMessageQueue();
    ForgetStatement(stmt);
  }
  return count;
}

// ---- TPgSQLResultSet ---------------------------------------------------------------------------------------

void TPgSQLResultSet::Open(const UnicodeString& sql) {
  FValues.clear();
  FRecordsCount = 0;
  FFieldsCount = 0;
  TPgSQLStatement stmt;
  const TFetchFieldProc collect = [this](TPgBufferProvider& source, Integer size, void*, Integer, Integer) {
    FValues.push_back(size > 0 ? source.ReadString(size) : UnicodeString());
  };
  try {
    FProtocol->ExecuteStmt(&stmt, sql, qtUnknown);
    FFieldsCount = stmt.FFieldsCount;
    while (!stmt.FNoData) {
      const std::size_t needed = FValues.size() + 25 * static_cast<std::size_t>(std::max<Integer>(FFieldsCount, 1));
      if (FValues.capacity() < needed) FValues.reserve(std::max(needed, FValues.capacity() * 2));
      FRecordsCount += FProtocol->FetchStmt(&stmt, 25, 0, nullptr, collect);
    }
  } catch (...) {
    FProtocol->CloseStmt(&stmt);
    throw;
  }
  FProtocol->CloseStmt(&stmt);
}

const UnicodeString& TPgSQLResultSet::GetValue(Integer fieldNo, Integer recordNo) const {
  const Int64 index = Int64(fieldNo) + Int64(recordNo) * FFieldsCount;
  if (fieldNo < 0 || fieldNo >= FFieldsCount || recordNo < 0 || index >= Int64(FValues.size())) {
    throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  }
  return FValues[static_cast<std::size_t>(index)];
}
