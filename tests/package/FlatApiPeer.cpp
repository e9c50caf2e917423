// A scripted driver library for the framework loader's tests: it exports the flat driver API
// (every function but the loader, driver and connection ones answers 0 and does nothing) and
// records what the framework handed it. Built three ways: complete with the optional
// functions (FLAT_PEER_OPTIONAL), without them, and without DBXRow_GetBcd
// (FLAT_PEER_WITHOUT_GET_BCD), which the framework must refuse.
#include "FlatApiPeer.h"

#include <string>

// The library plays a driver with one driver object, one connection, one command and one result of
// two rows. Its handles are the addresses of plain integers, and most functions that do something
// first compare the handle with the expected address. What the framework passes in is copied into
// gState, which a test reads through FlatPeer_State. The expected order is loader, connection,
// connect, command, prepare, parameter types and then values, execute, and finally Next before
// each row is read. Two property names, PeerRefuses and PeerConnectFails, make the matching step
// fail.
#define PEER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Lives in the library's data, so it starts empty whenever the library is loaded anew and is gone
// once it is unloaded.
TFlatPeerState gState;
// Only the addresses of these four integers matter, as handles that differ from one another; their
// values are not used.
int gDriver;
int gConnection;
int gCommand;
int gReader;
// The rows every execution answers: (name text, n int4), the second name null.
const char16_t* const kNames[] = {u"alpha", nullptr};
// The row the reader stands on: -1 before the first Next, then 0 and 1 for the two rows, and 2 or
// more past the end. There is one cursor for the whole library.
int gRow = -1;

// Compares names exactly, including case. A missing name and an empty value give the same result,
// so the callers treat a switch as on only if its value is not empty.
std::u16string Lookup(const std::vector<std::u16string>& names,
                      const std::vector<std::u16string>& values, std::u16string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return values[i];
  return {};
}

// Takes copies because the arrays belong to the caller. Earlier content is cleared first, so the
// lists describe the latest call only. Every name and value must be a zero-terminated string, not
// null.
void Copy(Integer count, const char16_t* const* names, const char16_t* const* values,
          std::vector<std::u16string>& outNames, std::vector<std::u16string>& outValues) {
  outNames.clear();
  outValues.clear();
  for (Integer i = 0; i < count; ++i) {
    outNames.emplace_back(names[i]);
    outValues.emplace_back(values[i]);
  }
}

}  // namespace

// C linkage keeps the exported name plain, so that dlsym can find it by the string the tests use.
PEER_EXPORT TFlatPeerState* FlatPeer_State() { return &gState; }

PEER_EXPORT Integer DBXLoader_GetDriver(Integer count, const char16_t* const* names,
                                        const char16_t* const* values, char16_t* message,
                                        TDBXHandle* driver) {
  // Counted before the refusal check, so refused calls count as well.
  ++gState.GetDriverCalls;
  Copy(count, names, values, gState.LoaderNames, gState.LoaderValues);
  if (!Lookup(gState.LoaderNames, gState.LoaderValues, u"PeerRefuses").empty()) {
    const std::u16string text = u"peer refuses";
    // u16string::copy writes no terminator, so one is added by hand. The caller's buffer must hold
    // the twelve characters and the zero.
    text.copy(message, text.size());
    message[text.size()] = u'\0';
    // Returns without touching the driver handle, so on a refusal the caller has only the code and
    // the message.
    return 5;
  }
  *driver = &gDriver;
  return 0;
}

// Every connection gets the same handle, so closes can be counted but not told apart.
PEER_EXPORT Integer DBXDriver_CreateConnection(TDBXHandle driver, TDBXHandle* connection) {
  if (driver != &gDriver) return 4;
  *connection = &gConnection;
  return 0;
}

PEER_EXPORT Integer DBXConnection_Connect(TDBXHandle connection, Integer count,
                                          const char16_t* const* names,
                                          const char16_t* const* values) {
  if (connection != &gConnection) return 4;
  // Recorded before the failure check, so the properties of a failed connect can be inspected as
  // well.
  Copy(count, names, values, gState.ConnectNames, gState.ConnectValues);
  if (!Lookup(gState.ConnectNames, gState.ConnectValues, u"PeerConnectFails").empty()) {
    // Nothing clears this text afterwards; it remains until the next failure or until the library
    // is unloaded.
    gState.LastError = u"peer connect failed";
    return 65535;
  }
  return 0;
}

// The length leaves out the terminator that DBXBase_GetErrorMessage adds, so the caller has to
// allocate one character more than it is told.
PEER_EXPORT Integer DBXBase_GetErrorMessageLength(TDBXHandle, Integer, Integer* length) {
  *length = static_cast<Integer>(gState.LastError.size());
  return 0;
}

PEER_EXPORT Integer DBXBase_GetErrorMessage(TDBXHandle, Integer, char16_t* buffer) {
  gState.LastError.copy(buffer, gState.LastError.size());
  buffer[gState.LastError.size()] = u'\0';
  return 0;
}

// Counts driver and connection closes by comparing addresses; closing a command or reader succeeds
// without being recorded.
PEER_EXPORT Integer DBXBase_Close(TDBXHandle handle) {
  if (handle == &gDriver) ++gState.DriverCloses;
  if (handle == &gConnection) ++gState.ConnectionCloses;
  return 0;
}

PEER_EXPORT Integer DBXDriver_GetVersion(TDBXHandle, char16_t*, Integer) { return 0; }
PEER_EXPORT Integer DBXConnection_Disconnect(TDBXHandle) { return 0; }
PEER_EXPORT Integer DBXConnection_SetCallbackEvent(TDBXHandle, void*, TDBXTraceCallback) { return 0; }
PEER_EXPORT Integer DBXConnection_BeginTransaction(TDBXHandle, TDBXHandle*, Integer) { return 0; }
PEER_EXPORT Integer DBXConnection_Commit(TDBXHandle, TDBXHandle) { return 0; }
PEER_EXPORT Integer DBXConnection_Rollback(TDBXHandle, TDBXHandle) { return 0; }
PEER_EXPORT Integer DBXConnection_GetIsolation(TDBXHandle, Integer*) { return 0; }
#ifdef FLAT_PEER_OPTIONAL
// Answers success without writing to the buffer, so the caller sees whatever it had placed there.
PEER_EXPORT Integer DBXConnection_GetVendorProperty(TDBXHandle, const char16_t*, char16_t*, Integer) { return 0; }
#endif
PEER_EXPORT Integer DBXCommand_ExecuteImmediate(TDBXHandle, const char16_t*, TDBXHandle*) { return 0; }
PEER_EXPORT Integer DBXCommand_GetNextReader(TDBXHandle, TDBXHandle*) { return 0; }
PEER_EXPORT Integer DBXCommand_SetMaxBlobSize(TDBXHandle, Int64) { return 0; }
PEER_EXPORT Integer DBXCommand_SetRowSetSize(TDBXHandle, Integer) { return 0; }
#ifdef FLAT_PEER_OPTIONAL
PEER_EXPORT Integer DBXCommand_GetParameterCount(TDBXHandle, Integer*) { return 0; }
#endif
#ifdef FLAT_PEER_OPTIONAL
PEER_EXPORT Integer DBXCommand_GetParameterType(TDBXHandle, Integer, Integer*, Integer*, Int64*, Int64*, Integer*, Integer*) { return 0; }
#endif
PEER_EXPORT Integer DBXRow_GetString(TDBXHandle, Integer, char*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetBoolean(TDBXHandle, Integer, void*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetUInt8(TDBXHandle, Integer, Byte*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetInt8(TDBXHandle, Integer, ShortInt*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetInt16(TDBXHandle, Integer, SmallInt*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetInt64(TDBXHandle, Integer, Int64*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetSingle(TDBXHandle, Integer, void*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetDouble(TDBXHandle, Integer, double*, Integer*) { return 0; }
#ifndef FLAT_PEER_WITHOUT_GET_BCD
// Left out when FLAT_PEER_WITHOUT_GET_BCD is defined. The loader treats this function as required,
// which makes it the one whose absence the refusal tests look for.
PEER_EXPORT Integer DBXRow_GetBcd(TDBXHandle, Integer, TBcd*, Integer*) { return 0; }
#endif
PEER_EXPORT Integer DBXRow_GetTimeStamp(TDBXHandle, Integer, TSQLTimeStamp*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetTime(TDBXHandle, Integer, Integer*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetDate(TDBXHandle, Integer, Integer*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetTimeStampOffset(TDBXHandle, Integer, TSQLTimeStampOffset*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetBytes(TDBXHandle, Integer, Int64, Byte*, Int64, Int64, Int64, Int64*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetFixedBytes(TDBXHandle, Integer, Byte*, Integer, Integer, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetByteLength(TDBXHandle, Integer, Int64*, Integer*) { return 0; }
PEER_EXPORT Integer DBXRow_GetObjectTypeName(TDBXHandle, Integer, char16_t*, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetString(TDBXHandle, Integer, const char*, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetBoolean(TDBXHandle, Integer, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetUInt8(TDBXHandle, Integer, Byte) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetInt8(TDBXHandle, Integer, ShortInt) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetInt16(TDBXHandle, Integer, SmallInt) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetInt32(TDBXHandle, Integer, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetInt64(TDBXHandle, Integer, Int64) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetTime(TDBXHandle, Integer, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetDate(TDBXHandle, Integer, Integer) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetDouble(TDBXHandle, Integer, double) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetSingle(TDBXHandle, Integer, float) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetBcd(TDBXHandle, Integer, TBcd) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetTimeStamp(TDBXHandle, Integer, const TSQLTimeStamp*) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetTimeStampOffset(TDBXHandle, Integer, const TSQLTimeStampOffset*) { return 0; }
PEER_EXPORT Integer DBXWritableRow_SetBytes(TDBXHandle, Integer, Int64, const Byte*, Integer, Int64, Int64) { return 0; }

PEER_EXPORT Integer DBXConnection_CreateCommand(TDBXHandle connection, const char16_t* type,
                                                TDBXHandle* command) {
  if (connection != &gConnection) return 4;
  gState.CommandType = type;
  *command = &gCommand;
  return 0;
}

// The parameter row is the command itself under another role, which is why the parameter functions
// below compare their row with gCommand.
PEER_EXPORT Integer DBXCommand_CreateParameterRow(TDBXHandle command, TDBXHandle* row) {
  *row = command;
  return 0;
}

PEER_EXPORT Integer DBXCommand_Prepare(TDBXHandle command, const char16_t* sql, Integer count) {
  if (command != &gCommand) return 4;
  gState.PreparedSql = sql;
  gState.PreparedCount = count;
  // Parameters belong to one prepared text; without this, entries of an earlier statement would
  // still be counted.
  gState.Parameters.clear();
  return 0;
}

// Ordinals count from 0. The list grows as far as the ordinal needs, so describing ordinal 3 first
// would create four entries, the others holding their defaults until they are described.
PEER_EXPORT Integer DBXParameterRow_SetParameterType(TDBXHandle row, Integer ordinal,
                                                     const char16_t*, Integer, Integer direction,
                                                     Integer type, Integer, Int64, Int64, Integer) {
  if (row != &gCommand || ordinal < 0) return 4;
  if (gState.Parameters.size() <= static_cast<size_t>(ordinal)) gState.Parameters.resize(ordinal + 1);
  gState.Parameters[ordinal].Direction = direction;
  gState.Parameters[ordinal].Type = type;
  return 0;
}

// Works only on a parameter whose type has been set, since that call creates the entry; otherwise
// it answers 8 and records nothing.
PEER_EXPORT Integer DBXWritableRow_SetNull(TDBXHandle row, Integer ordinal) {
  if (row != &gCommand || gState.Parameters.size() <= static_cast<size_t>(ordinal)) return 8;
  gState.Parameters[ordinal].Null = true;
  return 0;
}

PEER_EXPORT Integer DBXWritableRow_SetWideString(TDBXHandle row, Integer ordinal,
                                                 const char16_t* value, Integer length) {
  if (row != &gCommand || gState.Parameters.size() <= static_cast<size_t>(ordinal)) return 8;
  gState.Parameters[ordinal].Null = false;
  // The length counts UTF-16 units and is used as given, so the value needs no terminator and may
  // contain zeros.
  gState.Parameters[ordinal].Value.assign(value, length);
  return 0;
}

PEER_EXPORT Integer DBXCommand_Execute(TDBXHandle command, TDBXHandle* reader) {
  if (command != &gCommand) return 4;
  ++gState.Executions;
  // Puts the cursor back before the first row, so each execution answers the same two rows
  // whatever SQL was prepared.
  gRow = -1;
  *reader = &gReader;
  return 0;
}

// Answers 2 for any handle, without looking at what was executed.
PEER_EXPORT Integer DBXCommand_GetRowsAffected(TDBXHandle, Int64* rows) {
  *rows = 2;
  return 0;
}

PEER_EXPORT Integer DBXReader_GetColumnCount(TDBXHandle reader, Integer* count) {
  if (reader != &gReader) return 4;
  *count = 2;
  return 0;
}

PEER_EXPORT Integer DBXReader_GetColumnMetadata(TDBXHandle reader, Integer ordinal, char16_t* name,
                                                Integer* type, Integer* subType, Integer* length,
                                                Integer* precision, Integer* scale, Integer* flags) {
  if (reader != &gReader) return 4;
  // Ordinal 0 is the text column; every other ordinal is described as the integer column, so the
  // caller has to stay within the count of 2.
  const std::u16string text = ordinal == 0 ? u"name" : u"n";
  text.copy(name, text.size());
  name[text.size()] = u'\0';
  *type = ordinal == 0 ? TDBXDataTypes::WideStringType : TDBXDataTypes::Int32Type;
  *subType = 0;
  *length = ordinal == 0 ? 5 : 4;
  *precision = *scale = *flags = 0;
  return 0;
}

PEER_EXPORT Integer DBXReader_Next(TDBXHandle reader) {
  if (reader != &gReader) return 4;
  // The cursor moves first: from -1 the calls reach rows 0 and 1 and answer 0, the third reaches 2
  // and answers 10, and so does each one after it.
  return ++gRow < 2 ? 0 : 10;
}

PEER_EXPORT Integer DBXRow_GetWideString(TDBXHandle reader, Integer ordinal, char16_t* value,
                                         Integer* isNull) {
  // Next must have reached a row, and only the text column may be read this way; the range check
  // also keeps the index into kNames valid.
  if (reader != &gReader || ordinal != 0 || gRow < 0 || gRow > 1) return 4;
  *isNull = kNames[gRow] == nullptr;
  // Five is the length of "alpha", the only name that is not null, so the buffer must hold six
  // units. For a null the buffer is left untouched.
  if (!*isNull) std::u16string(kNames[gRow]).copy(value, 5), value[5] = u'\0';
  return 0;
}

PEER_EXPORT Integer DBXRow_GetInt32(TDBXHandle reader, Integer ordinal, Integer* value,
                                    Integer* isNull) {
  // Serves only the second column. Its value follows from the row: row 0 gives (0 + 1) * 10 = 10
  // and row 1 gives 20, and it is never null.
  if (reader != &gReader || ordinal != 1 || gRow < 0 || gRow > 1) return 4;
  *isNull = 0;
  *value = (gRow + 1) * 10;
  return 0;
}
