// Server function calls (FunctionCall of protocol 3.0) and the large-object functions built
// on them: the one-time lookup of their OIDs and one engine operation per function.
#include "PgSQLProtocol.h"

#include "RtlExcept.h"
#include "RtlSysUtils.h"

#include <limits>

namespace {

// The argument count travels in a 16-bit field, and 65535 is the largest number it can hold.
constexpr std::size_t MaxFuncArgs = 65535;

// Raises with severity sError, not sFatal, and fills in only the SQLSTATE and the text; the other
// error fields stay empty or zero.
[[noreturn]] void RaiseResult(const char16_t* sqlState, const UnicodeString& msg) {
  throw EPgError(sError, sqlState, msg, {}, {}, {}, {}, {}, 0, 0);
}

// A function the server lacks is refused before anything is sent.
Cardinal Required(Cardinal oid, const char16_t* name) {
  // Zero marks an entry of the table for which the lookup found no row.
  if (oid == 0) {
    RaiseResult(u"0A000", UnicodeString(u"The server has no large-object function ") + name);
  }
  return oid;
}

// CallServerFunc leaves VInteger at 0 for a null result, so without this check a null would pass
// for a real 0.
Integer IntegerResult(const TPgSQLFuncParam& result) {
  if (result.IsNull) RaiseResult(u"22004", u"The server function answered null where an integer was expected");
  return result.VInteger;
}

// Decimal digits only, as the server writes an oid: the run-time library's integer reading
// would also take hexadecimal forms.
Cardinal ParseOid(const UnicodeString& text) {
  // The sum is 64 bits wide and tested after each digit, so it cannot wrap: "4294967295" is
  // accepted, while "4294967296" exceeds the limit at its last digit and is refused.
  UInt64 v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') {
      // One above the largest OID serves as the mark for a bad character, so "0x1F" stops at the x
      // and fails the same range test as a number that is too large. Empty text needs its own test
      // because it leaves v at 0.
      v = UInt64(std::numeric_limits<Cardinal>::max()) + 1;
      break;
    }
    v = v * 10 + static_cast<UInt64>(c - u'0');
    if (v > std::numeric_limits<Cardinal>::max()) break;
  }
  if (text.empty() || v > std::numeric_limits<Cardinal>::max()) {
    throw EConvertError(u"'" + text + u"' is not a valid OID");
  }
  return static_cast<Cardinal>(v);
}

}  // namespace

// ---- The call ---------------------------------------------------------------------------------

void TPgSQLProtocol::CallServerFunc(Cardinal, const TPgSQLFuncParams&, TPgSQLFuncParam&) { KY_ABSTRACT(); }

// outParam works in both directions. On entry its DataType selects how the result is read and, for
// a buffer, Size is the room behind VPointer; on return Size is the length the server sent, or -1
// for null. The arguments are checked before BeginRequest, so a refused call leaves the
// conversation untouched.
void TPgSQLProtocol30::CallServerFunc(Cardinal funcOID, const TPgSQLFuncParams& inParams, TPgSQLFuncParam& outParam) {
  if (inParams.size() > MaxFuncArgs) {
    RaiseResult(u"54000", u"Too many arguments for one function call: " + IntToStr(Int64(inParams.size())));
  }
  for (const TPgSQLFuncParam& p : inParams) {
    // Null and integer arguments never use VPointer; a buffer needs one only if it has bytes to
    // send.
    KY_ASSERT(p.IsNull || p.DataType == fdtInteger || (p.Size >= 0 && (p.Size == 0 || p.VPointer)));
  }
  // Taken now because outParam.Size is overwritten with the result's length before the two are
  // compared.
  const Integer capacity = outParam.DataType == fdtBuffer ? outParam.Size : 0;
  KY_ASSERT(capacity >= 0 && (capacity == 0 || outParam.VPointer));

  BeginRequest();
  SetProtocolState(psFunctionExecuting);
  try {
    PutMsgStart('F');
    FNet->WriteCardinal(funcOID);
    FNet->WriteInt16(1);  // one format code for all arguments: binary
    FNet->WriteInt16(1);
    // The cast keeps the 16 bits: 65535 arguments are written as -1, which has the same bit
    // pattern.
    FNet->WriteInt16(static_cast<SmallInt>(inParams.size()));
    for (const TPgSQLFuncParam& p : inParams) {
      if (p.IsNull) {
        // A length of -1 means null and no bytes follow it; an empty buffer is sent as length 0
        // instead.
        FNet->WriteInt32(-1);
      } else if (p.DataType == fdtInteger) {
        FNet->WriteInt32(4);
        FNet->WriteInt32(p.VInteger);
      } else {
        FNet->WriteInt32(p.Size);
        FNet->WriteBytes(p.VPointer, 0, p.Size);
      }
    }
    FNet->WriteInt16(1);  // result format: binary
    PutMsgEnd();
    WriteFlush();
  } catch (...) {
    // No half request goes out.
    FNet->DiscardWriteBuffer();
    throw;
  }
  SendRequest();
  ProcessMessageQueue();  // to FunctionCallResponse; a server error is raised after ReadyForQuery

  // What the caller's result cannot take is read away, so that the conversation stays in
  // step, and refused once the response is complete.
  UnicodeString refusal;
  const char16_t* refusalState = u"";
  try {
    // The state was psFunctionExecuting when the request went out, so anything but
    // psFunctionExecuted here means that no result is waiting to be read.
    if (FProtocolState != psFunctionExecuted) {
      FNet->ProtocolViolation(u"Protocol error: the server answered a function call without its result");
    }
    GetSize();
    const Integer length = FNet->ReadInt32();
    const Integer left = FNet->MessageBytesLeft();
    // Later reads and skips rely on this bound. With 4 bytes left, a length of 10 would otherwise
    // run into the next message.
    if (length < -1 || length > left) {
      FNet->ProtocolViolation(u"Protocol error: a function result announces " + IntToStr(length) + u" bytes, but " +
                              IntToStr(left) + u" are left in the message");
    }
    outParam.Size = length;
    outParam.IsNull = length < 0;
    if (outParam.DataType == fdtInteger) {
      outParam.VInteger = 0;
      if (length == 2) {
        outParam.VInteger = FNet->ReadWord();
      } else if (length == 4) {
        outParam.VInteger = FNet->ReadInt32();
      } else if (length >= 0) {
        // An 8-byte result, for example, is skipped whole and refused, as is an empty one. Null
        // has length -1, matches none of the branches and keeps VInteger at 0.
        FNet->FlushReceive(length);
        refusalState = u"22P03";
        refusal = u"The server function answered an integer of " + IntToStr(length) + u" bytes";
      }
    } else if (length > capacity) {
      // Nothing is truncated: with room for 100 bytes and a result of 120, all 120 are skipped and
      // the caller's buffer stays unwritten.
      FNet->FlushReceive(length);
      refusalState = u"22001";
      refusal = u"The server function answered " + IntToStr(length) + u" bytes where at most " + IntToStr(capacity) +
                u" were expected";
    } else if (length > 0) {
      FNet->ReadBytes(outParam.VPointer, 0, length);
    }
    FNet->EndMessage();
  } catch (...) {
    // After an exception in this block the position within the response is unknown, so no further
    // message could be read reliably.
    ConversationLost();
  }
  ProcessMessageQueue();  // through ReadyForQuery
  // An error raised while the queue is processed takes precedence over the refusal.
  if (!refusal.empty()) RaiseResult(refusalState, refusal);
}

// outParam is assigned only after the call has succeeded with a non-null result; an exception
// leaves it as it was.
void TPgSQLProtocol::CallServerFuncInt(Cardinal funcOID, std::span<const Integer> inParams, Integer& outParam) {
  TPgSQLFuncParams params(inParams.size());
  for (std::size_t i = 0; i < inParams.size(); ++i) {
    params[i].Size = 4;
    params[i].VInteger = inParams[i];
  }
  TPgSQLFuncParam result;
  CallServerFunc(funcOID, params, result);
  outParam = IntegerResult(result);
}

// ---- Large objects ------------------------------------------------------------------------------

void TPgSQLProtocol::CheckLargeObjectsAPI() {
  if (FLargeObjectsAPI) return;
  // The query below needs pg_namespace, which came with server 7.3: 7.2 fails here, 7.3 and 8.0
  // pass.
  KY_ASSERT(FMajorServerVersion > 7 || (FMajorServerVersion == 7 && FMinorServerVersion >= 3));
  // The table is kept only once the lookup has worked: a lookup that failed (an aborted
  // transaction, a lost connection) is tried again by the next operation.
  auto api = std::make_unique<TPgSQLLargeObjectsAPI>();
  // The lookup is a request of its own on this same connection, so the operations run it before
  // they begin their function call.
  TPgSQLResultSet rs(this);
  // The schema condition keeps out functions of the same name that users created elsewhere.
  rs.Open(u"select proname, oid from pg_catalog.pg_proc where proname in ('lo_open','lo_close', "
          u"'lo_creat','lo_create', 'lo_unlink', 'lo_lseek','lo_tell','loread','lowrite','lo_truncate') and "
          u"pronamespace = (select oid from pg_catalog.pg_namespace where nspname = 'pg_catalog')");
  // Rows may come in any order and are matched by name; a name without a row leaves its entry
  // unset, which Required reports when that function is called.
  for (Integer r = 0; r < rs.RecordsCount(); ++r) {
    const UnicodeString& name = rs.GetValue(0, r);
    const Cardinal oid = ParseOid(rs.GetValue(1, r));
    if (name == u"lo_creat") {
      api->lo_creat = oid;
    } else if (name == u"lo_create") {
      api->lo_create = oid;
    } else if (name == u"lo_open") {
      api->lo_open = oid;
    } else if (name == u"lowrite") {
      // The server spells this function and loread without an underscore, unlike the fields that
      // hold their OIDs.
      api->lo_write = oid;
    } else if (name == u"loread") {
      api->lo_read = oid;
    } else if (name == u"lo_lseek") {
      api->lo_lseek = oid;
    } else if (name == u"lo_tell") {
      api->lo_tell = oid;
    } else if (name == u"lo_close") {
      api->lo_close = oid;
    } else if (name == u"lo_unlink") {
      api->lo_unlink = oid;
    } else if (name == u"lo_truncate") {
      api->lo_truncate = oid;
    }
  }
  FLargeObjectsAPI = std::move(api);
}

namespace {

// OIDs travel as int4 arguments: the same 32 bits.
Integer OidArg(Cardinal oid) { return static_cast<Integer>(oid); }

}  // namespace

// Uses the server's lo_creat, which chooses the OID itself. The OID comes back as a signed integer
// and the cast restores it: 3000000000 arrives as -1294967296.
Cardinal TPgSQLProtocol::lo_create(Integer mode) {
  CheckLargeObjectsAPI();
  const Integer args[] = {mode};
  Integer result = 0;
  CallServerFuncInt(Required(FLargeObjectsAPI->lo_creat, u"lo_creat"), args, result);
  return static_cast<Cardinal>(result);
}

// The result is the handle that reading, writing, seeking and closing take; the server keeps it
// valid only within the current transaction.
Integer TPgSQLProtocol::lo_open(Cardinal objOID, Integer mode) {
  CheckLargeObjectsAPI();
  const Integer args[] = {OidArg(objOID), mode};
  Integer result = 0;
  CallServerFuncInt(Required(FLargeObjectsAPI->lo_open, u"lo_open"), args, result);
  return result;
}

// Returns the number of bytes the server reports as written. The buffer may be null if count is 0.
Integer TPgSQLProtocol::lo_write(Integer objHandle, const void* buffer, Integer count) {
  KY_ASSERT(count >= 0);
  CheckLargeObjectsAPI();
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = objHandle;
  params[1].DataType = fdtBuffer;
  params[1].Size = count;
  params[1].VPointer = const_cast<void*>(buffer);  // read only
  TPgSQLFuncParam result;
  CallServerFunc(Required(FLargeObjectsAPI->lo_write, u"lowrite"), params, result);
  return IntegerResult(result);
}

// count is both the length asked of the server and the room in the buffer, so a longer answer is
// refused with 22001. A shorter one is normal near the end of the object: asking for 8192 with 100
// bytes left returns 100.
Integer TPgSQLProtocol::lo_read(Integer objHandle, void* buffer, Integer count) {
  KY_ASSERT(count >= 0);
  CheckLargeObjectsAPI();
  const Cardinal oid = Required(FLargeObjectsAPI->lo_read, u"loread");
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = objHandle;
  params[1].Size = 4;
  params[1].VInteger = count;
  TPgSQLFuncParam result;
  result.DataType = fdtBuffer;
  result.Size = count;
  result.VPointer = buffer;
  CallServerFunc(oid, params, result);
  // Size is -1 for a null result, which must not reach the caller as a byte count.
  return result.IsNull ? 0 : result.Size;
}

// Returns the new position as the server reports it; offset and position are limited to 32 bits.
Integer TPgSQLProtocol::lo_lseek(Integer objHandle, Integer offset, Integer origin) {
  CheckLargeObjectsAPI();
  const Integer args[] = {objHandle, offset, origin};
  Integer result = 0;
  CallServerFuncInt(Required(FLargeObjectsAPI->lo_lseek, u"lo_lseek"), args, result);
  return result;
}

Integer TPgSQLProtocol::lo_close(Integer objHandle) {
  CheckLargeObjectsAPI();
  const Integer args[] = {objHandle};
  Integer result = 0;
  CallServerFuncInt(Required(FLargeObjectsAPI->lo_close, u"lo_close"), args, result);
  return result;
}

// Takes the OID of the object, not a handle from lo_open.
Integer TPgSQLProtocol::lo_unlink(Cardinal objOID) {
  CheckLargeObjectsAPI();
  const Integer args[] = {OidArg(objOID)};
  Integer result = 0;
  CallServerFuncInt(Required(FLargeObjectsAPI->lo_unlink, u"lo_unlink"), args, result);
  return result;
}

Integer TPgSQLProtocol::lo_truncate(Integer objHandle, Integer size) {
  CheckLargeObjectsAPI();
  // Servers before 8.3 have no lo_truncate. Unlike the other operations this one does not raise
  // then: it returns 0, sends no call and leaves the object's length unchanged.
  if (FLargeObjectsAPI->lo_truncate == 0) return 0;
  const Integer args[] = {objHandle, size};
  Integer result = 0;
  CallServerFuncInt(FLargeObjectsAPI->lo_truncate, args, result);
  return result;
}
