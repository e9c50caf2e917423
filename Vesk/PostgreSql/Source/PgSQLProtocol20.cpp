// Protocol 2.0 of the engine: messages without lengths, the fixed-size startup packet, the
// password packets, errors as plain texts, the message dispatch, rows with a null bitmap
// (handed to the field callback, or rebuilt in the 3.0 row layout for the read stream), the
// empty query as ping, and the function call.
#include "PgSQLProtocol.h"

#include "PgCrypt.h"
#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr Integer StartupPacketLength = 296;
constexpr Integer ProtocolVersion20 = 131072;
// Fixed fields of the startup packet after length and version: database, user, then
// options, an unused field and tty, all sent empty.
constexpr Integer DatabaseFieldSize = 64;
constexpr Integer UserFieldSize = 32;
constexpr Integer EmptyFieldsSize = 3 * 64;

enum : Integer { AuthSSPI = 9, AuthSASL = 10 };

// Bytes of a value read at a time while a row is rebuilt.
constexpr Integer RowReadChunk = 65536;

// The bytes cut to width or filled up with zero bytes: a name of exactly width bytes has no
// terminator. A zero byte inside would end the name early on the server.
void WriteFixed(TPgSQLNet& net, const std::string& value, Integer width) {
  if (value.find('\0') != std::string::npos) {
    throw EPgError(sError, u"22021", u"A text sent to the server cannot contain a zero character", {}, {}, {}, {}, {},
                   0, 0);
  }
  const Integer n = std::min<Integer>(static_cast<Integer>(value.size()), width);
  net.WriteBytes(value.data(), 0, n);
  for (Integer i = n; i < width; ++i) net.WriteByte(0);
}

std::span<const Byte> AsBytes(const std::string& s) { return {reinterpret_cast<const Byte*>(s.data()), s.size()}; }

// A password packet: int32 length and the payload, no type byte. Nothing of it stays behind
// in the write buffer, sent or not, nor in storage the buffer outgrew meanwhile.
template <class F>
void SendPasswordPacket(TPgSQLProtocol& protocol, TPgSQLNet& net, F&& writePayload) {
  net.SetSecretWrites(true);
  try {
    net.EnterSizeBlock();
    writePayload();
    net.LeaveSizeBlock(true);
    protocol.Flush();
  } catch (...) {
    net.WipeWriteBuffer();
    throw;
  }
  net.WipeWriteBuffer();
}

void PutBE32(Byte* p, Integer v) {
  const auto u = static_cast<Cardinal>(v);
  p[0] = static_cast<Byte>(u >> 24);
  p[1] = static_cast<Byte>(u >> 16);
  p[2] = static_cast<Byte>(u >> 8);
  p[3] = static_cast<Byte>(u);
}

[[noreturn]] void Only30(const char* file, int line) { AssertFailed("Supported in 3.0 protocol only", file, line); }

}  // namespace

TPgSQLProtocol20::TPgSQLProtocol20() = default;

TPgSQLProtocol20::~TPgSQLProtocol20() = default;

Integer TPgSQLProtocol20::GetSize() {
  // Whoever asks for the size reads the body.
  FBodyPending = false;
  return 0;
}

// ---- Start-up and authentication ----------------------------------------------------------------

void TPgSQLProtocol20::SendStartUpMsg(const UnicodeString& database, const UnicodeString& userName,
                                      const UnicodeString& /*applicationName*/) {
  FNet->WriteInt32(StartupPacketLength);
  FNet->WriteInt32(ProtocolVersion20);
  try {
    WriteFixed(*FNet, ToUtf8(database), DatabaseFieldSize);
    WriteFixed(*FNet, ToUtf8(userName), UserFieldSize);
  } catch (...) {
    FNet->DiscardWriteBuffer();
    throw;
  }
  WriteFixed(*FNet, std::string(), EmptyFieldsSize);
  Flush();
}

bool TPgSQLProtocol20::AcceptsAuthRequest(Integer code) { return code != AuthSSPI && code != AuthSASL; }

void TPgSQLProtocol20::AuthenticateClearText(const UnicodeString& password) {
  std::string pw = ToUtf8(password);
  try {
    SendPasswordPacket(*this, *FNet, [&] { FNet->WriteAnsiString(pw); });
  } catch (...) {
    SecureZeroMemory(pw.data(), pw.size());
    throw;
  }
  SecureZeroMemory(pw.data(), pw.size());
}

void TPgSQLProtocol20::AuthenticateCrypt(const UnicodeString& password) {
  Byte salt[2];
  FNet->ReadBytes(salt, 0, 2);
  std::string pw = ToUtf8(password);
  TBytes hash = TUnixCrypt::Crypt(salt, AsBytes(pw));
  SecureZeroMemory(pw.data(), pw.size());
  SendPasswordPacket(*this, *FNet, [&] {
    FNet->WriteBytes(hash);
    FNet->WriteByte(0);
  });
}

void TPgSQLProtocol20::AuthenticateMD5(const UnicodeString& userName, const UnicodeString& password) {
  Byte salt[4];
  FNet->ReadBytes(salt, 0, 4);
  TBytes hash = CalMD5PasswordHash(userName, password, salt);
  SendPasswordPacket(*this, *FNet, [&] {
    FNet->WriteBytes(hash);
    FNet->WriteByte(0);
  });
}

void TPgSQLProtocol20::AuthenticateScram(const UnicodeString&, const UnicodeString&, bool) {
  throw EPgError(sFatal, u"Unknown auth method");
}

// ---- Messages -----------------------------------------------------------------------------------

std::unique_ptr<EPgError> TPgSQLProtocol20::ReadError(bool isError, bool useClientEncoding) {
  return ReadErrorText(isError, useClientEncoding, UnicodeString());
}

bool TPgSQLProtocol20::ProcessMessage(AnsiChar msgType) {
  switch (msgType) {
    case 'I':  // EmptyQueryResponse
      // Its body is an empty text. The ReadyForQuery after it is read as a message of its
      // own, so that whatever comes first keeps its framing.
      if (FNet->ReadByte() != 0) FNet->ProtocolViolation(u"Protocol error: an empty query response holds a text");
      return true;
    case 'P': {  // CursorResponse: the portal name
      Integer count = -1;
      FNet->ReadStringAsBytes(count);
      return true;
    }
    case 'Z':
      SetProtocolState(psIsReadyForQuery);
      return false;
    case 'G':  // CopyInResponse
      SetProtocolState(psCopyIn);
      // Nothing here sends copy data. Ending the copy at once (no rows) keeps the
      // conversation in step; the request fails once the server has answered.
      FNet->DiscardWriteBuffer();
      FNet->WriteBytes("\\.\n", 0, 3);
      SendRequest();
      if (!FActiveError) {
        FActiveError = std::make_unique<EPgError>(sError, u"0A000", u"COPY FROM STDIN is not supported by this driver",
                                                  UnicodeString(), UnicodeString(), UnicodeString(), UnicodeString(),
                                                  UnicodeString(), 0, 0);
      }
      return true;
    case 'n':  // NoData
      return false;
    case 's': {  // PortalSuspended
      const bool simple = FActiveStmt && FActiveStmt->FSimpleQueryExecute;
      SetProtocolState(psIsReadyForQuery);
      return !simple;
    }
    case 'R':
      // Authentication requests are read by the authentication loop only.
      UnexpectedMessage(msgType);
    default:
      return TPgSQLProtocol::ProcessMessage(msgType);
  }
}

void TPgSQLProtocol20::ReadNotifications() {
  const Integer pid = FNet->ReadInt32();
  const UnicodeString name = FNet->ReadString(-1);
  DeliverNotification(name, pid, UnicodeString());
}

void TPgSQLProtocol20::ReadCompleteStatus() {
  if (FProtocolState == psFunctionExecuting) {
    Integer count = -1;
    FNet->ReadStringAsBytes(count);
    return;
  }
  TPgSQLProtocol::ReadCompleteStatus();
}

// ---- Rows ---------------------------------------------------------------------------------------

void TPgSQLProtocol20::ReadColDescs() {
  KY_ASSERT(FActiveStmt != nullptr);
  const Integer count = FNet->ReadWord();
  TPgSQLStatement* stmt = FActiveStmt;
  stmt->FFieldsCount = 0;
  FResultFieldsCount = 0;
  stmt->FFields.assign(static_cast<std::size_t>(count), TPgSQLItemDesc{});
  stmt->FFieldNulls.assign(static_cast<std::size_t>((count + 7) / 8), 0);
  for (TPgSQLItemDesc& d : stmt->FFields) {
    d.FieldName = FNet->ReadString(-1);
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
  }
  stmt->FFieldsCount = count;
  FResultFieldsCount = count;
}

// The row's null bitmap: (count + 7) div 8 bytes, column i present when bit 7 - (i mod 8)
// of byte i div 8 is set. Then each present value: int32 length counting itself, the bytes.
// While onValue (column, size; size -1 for null) runs, the value is framed as a message of
// its own, so that nothing read for it can take bytes of the next one; what it leaves
// unread is skipped. A fault here leaves the row half read: the conversation is given up.
template <class F>
void TPgSQLProtocol20::ReadAsciiRow(Integer count, TBytes& nulls, F&& onValue) {
  GetSize();
  try {
    const Integer bitmapSize = (count + 7) / 8;
    nulls.resize(static_cast<std::size_t>(bitmapSize));
    if (bitmapSize > 0) FNet->ReadBytes(nulls.data(), 0, bitmapSize);
    for (Integer i = 0; i < count; ++i) {
      const bool present = (nulls[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8))) != 0;
      Integer size = -1;
      if (present) {
        const Integer length = FNet->ReadInt32();
        FNet->BeginMessage('D', length);
        size = length - 4;
      } else {
        FNet->BeginMessage('D', 4);
      }
      onValue(i, size);
      FNet->SkipMessage();
    }
  } catch (...) {
    ConversationLost();
  }
}

void TPgSQLProtocol20::FetchRow(TPgSQLStatement* stmt, Integer rowNo, void* fetchBlock,
                                const TFetchFieldProc& fetchFieldProc) {
  // The row holds as many values as the last row description announced.
  KY_ASSERT(stmt->FFieldsCount == FResultFieldsCount);
  std::exception_ptr failure;
  ReadAsciiRow(FResultFieldsCount, stmt->FFieldNulls, [&](Integer i, Integer size) {
    if (!fetchFieldProc || failure) return;
    try {
      fetchFieldProc(*FBufferProvider, size, fetchBlock, rowNo, i);
    } catch (...) {
      // A framing fault under the callback has given the conversation up already.
      if (!FNet->InMessage()) throw;
      // A failure of the caller's callback ends the row, not the conversation: the rest of
      // the row is read away, so that the next fetch goes on with the next row.
      failure = std::current_exception();
    }
  });
  if (failure) {
    FRowTaken = true;
    std::rethrow_exception(failure);
  }
}

void TPgSQLProtocol20::ReadRowAsDataRow(TPgSQLStatement* stmt, TBytes& row) {
  ReadAsciiRow(FResultFieldsCount, stmt->FFieldNulls, [&](Integer, Integer size) {
    const std::size_t at = row.size();
    const std::size_t grow = 4 + static_cast<std::size_t>(std::max<Integer>(size, 0));
    // No 3.0 server could send a longer row; the read stream counts in 32 bits.
    if (at + grow > static_cast<std::size_t>(PgMaxMessageLength)) {
      FNet->ProtocolViolation(u"Protocol error: a data row is longer than " + IntToStr(PgMaxMessageLength) + u" bytes");
    }
    row.resize(at + 4);
    PutBE32(row.data() + at, size);
    // The row grows with the bytes that arrive, not with the length the server announces.
    for (Integer left = size; left > 0;) {
      const Integer n = std::min<Integer>(left, RowReadChunk);
      const std::size_t end = row.size();
      row.resize(end + static_cast<std::size_t>(n));
      FNet->ReadBytes(row.data(), static_cast<Integer>(end), n);
      left -= n;
    }
  });
}

void TPgSQLProtocol20::PreFetchRow(TPgSQLStatement* stmt, IPgSQLReadStream* stream) {
  KY_ASSERT(stream != nullptr);
  FRowBuffer.clear();
  ReadRowAsDataRow(stmt, FRowBuffer);
  stream->WriteData(FRowBuffer.data(), static_cast<Integer>(FRowBuffer.size()));
  // One long row does not keep its memory for the rest of the result.
  if (FRowBuffer.capacity() > (std::size_t(1) << 20)) TBytes().swap(FRowBuffer);
}

void TPgSQLProtocol20::SkipPendingBody() {
  switch (FLastMessageType) {
    case 'D':
      ReadAsciiRow(FResultFieldsCount, FSkipNulls, [](Integer, Integer) {});
      return;
    case 'V':
      ReadFunctionResult(nullptr);
      return;
    default: {
      UnicodeString text = u"Protocol error: the body of server message '";
      text += static_cast<char16_t>(static_cast<Byte>(FLastMessageType));
      FNet->ProtocolViolation(text + u"' was left unread");
    }
  }
}

// ---- The extended road does not exist -------------------------------------------------------------

void TPgSQLProtocol20::PrepareStmt(TPgSQLStatement*, const UnicodeString&, TParsedSQLType,
                                   const std::vector<Cardinal>&) {
  Only30(__FILE__, __LINE__);
}
void TPgSQLProtocol20::UnPrepareStmt(TPgSQLStatement*) { Only30(__FILE__, __LINE__); }
void TPgSQLProtocol20::BindPreparedStmt(TPgSQLStatement*, const TBindParamProc&) { Only30(__FILE__, __LINE__); }
void TPgSQLProtocol20::ExecutePreparedStmt(TPgSQLStatement*) { Only30(__FILE__, __LINE__); }
void TPgSQLProtocol20::BindExecutePreparedStmt(TPgSQLStatement*, const TBindParamProc&, bool) {
  Only30(__FILE__, __LINE__);
}

// ---- Ping and function calls ----------------------------------------------------------------------

void TPgSQLProtocol20::Ping(bool processResponse) {
  if (FReader) FReader->WaitForStop();
  TPgSQLStatement probe;
  InternalExecuteStmt(&probe, UnicodeString(), processResponse);
}

bool TPgSQLProtocol20::ReadFunctionResult(TPgSQLFuncParam* out) {
  GetSize();
  bool fits = true;
  const Integer capacity = out ? out->Size : 0;
  if (out) out->Size = -1;  // no value: a null result
  for (;;) {
    const Byte b = FNet->ReadByte();
    if (b == '0') return fits;
    if (b != 'G') FNet->ProtocolViolation(u"Unexpected server response");
    const Integer length = FNet->ReadInt32();
    if (length < 0 || length > FNet->MaxMessageLength()) {
      FNet->ProtocolViolation(u"Protocol error: a function result has the invalid length " + IntToStr(length));
    }
    if (!out) {
      FNet->FlushReceive(length);
      continue;
    }
    out->Size = length;
    if (out->DataType == fdtInteger) {
      if (length == 4) {
        out->VInteger = FNet->ReadInt32();
      } else if (length == 2) {
        out->VInteger = FNet->ReadWord();
      } else {
        FNet->FlushReceive(length);
      }
    } else if (length <= capacity && out->VPointer) {
      FNet->ReadBytes(out->VPointer, 0, length);
    } else {
      // Refused, never written past the caller's buffer.
      FNet->FlushReceive(length);
      out->Size = 0;
      fits = false;
    }
  }
}

void TPgSQLProtocol20::CallServerFunc(Cardinal funcOID, const TPgSQLFuncParams& inParams, TPgSQLFuncParam& outParam) {
  BeginRequest();
  const Integer capacity = outParam.DataType == fdtBuffer ? outParam.Size : 0;
  SetProtocolState(psFunctionExecuting);
  try {
    PutMsgStart('F');
    FNet->WriteString(u" ");
    FNet->WriteInt32(funcOID);
    FNet->WriteInt32(static_cast<Integer>(inParams.size()));
    for (const TPgSQLFuncParam& p : inParams) {
      if (p.IsNull) {
        FNet->WriteInt32(-1);
      } else if (p.DataType == fdtInteger) {
        FNet->WriteInt32(4);
        FNet->WriteInt32(p.VInteger);
      } else {
        KY_ASSERT(p.Size >= 0 && (p.Size == 0 || p.VPointer != nullptr));
        FNet->WriteInt32(p.Size);
        FNet->WriteBytes(p.VPointer, 0, p.Size);
      }
    }
    PutMsgEnd();
  } catch (...) {
    FNet->DiscardWriteBuffer();
    SetProtocolState(psIsReadyForQuery);
    throw;
  }
  SendRequest();
  // Up to FunctionResultResponse; a failing function ends its answer with ReadyForQuery and
  // its error is raised here.
  ProcessMessageQueue();
  if (FProtocolState != psFunctionExecuted) {
    // Whatever came instead leaves the conversation out of step.
    FNet->Abandon();
    KY_ASSERT(FProtocolState == psFunctionExecuted);
  }
  const bool fits = ReadFunctionResult(&outParam);
  SetProtocolState(psIsReadyForQuery);
  ProcessMessageQueue();
  if (!fits) {
    throw EPgError(sError, u"22001",
                   u"The function result is longer than the buffer of " + IntToStr(capacity) + u" bytes", {}, {}, {}, {},
                   {}, 0, 0);
  }
}
