#include "dbexp4.h"

#include "RtlBcd.h"
#include "RtlDateTime.h"

// Commands, parameter rows, readers and rows of the flat API. No command handle exists yet
// (DBXConnection_CreateCommand answers not supported), so every function here answers
// dbxrNotSupported; they are exported so that a loader that binds every name accepts the
// library.

extern "C" {
Integer DBXCommand_CreateParameterRow(TDBXFlatHandle, TDBXFlatHandle*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_Prepare(TDBXFlatHandle, const WideChar*, Integer) noexcept { return dbxrNotSupported; }
Integer DBXCommand_Execute(TDBXFlatHandle, TDBXFlatHandle*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_ExecuteImmediate(TDBXFlatHandle, const WideChar*, TDBXFlatHandle*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_GetNextReader(TDBXFlatHandle, TDBXFlatHandle*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_GetRowsAffected(TDBXFlatHandle, Int64*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_SetMaxBlobSize(TDBXFlatHandle, Int64) noexcept { return dbxrNotSupported; }
Integer DBXCommand_SetRowSetSize(TDBXFlatHandle, Integer) noexcept { return dbxrNotSupported; }
Integer DBXCommand_GetParameterCount(TDBXFlatHandle, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXCommand_GetParameterType(TDBXFlatHandle, Integer, Integer*, Integer*, Int64*, Int64*, Integer*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXParameterRow_SetParameterType(TDBXFlatHandle, Integer, const WideChar*, Integer, Integer, Integer, Integer, Int64, Int64, Integer) noexcept { return dbxrNotSupported; }
Integer DBXReader_GetColumnCount(TDBXFlatHandle, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXReader_GetColumnMetadata(TDBXFlatHandle, Integer, WideChar*, Integer*, Integer*, Integer*, Integer*, Integer*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXReader_Next(TDBXFlatHandle) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetString(TDBXFlatHandle, Integer, char*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetWideString(TDBXFlatHandle, Integer, WideChar*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetBoolean(TDBXFlatHandle, Integer, void*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetUInt8(TDBXFlatHandle, Integer, Byte*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetInt8(TDBXFlatHandle, Integer, ShortInt*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetInt16(TDBXFlatHandle, Integer, SmallInt*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetInt32(TDBXFlatHandle, Integer, Integer*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetInt64(TDBXFlatHandle, Integer, Int64*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetSingle(TDBXFlatHandle, Integer, void*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetDouble(TDBXFlatHandle, Integer, double*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetBcd(TDBXFlatHandle, Integer, TBcd*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetTimeStamp(TDBXFlatHandle, Integer, TSQLTimeStamp*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetTime(TDBXFlatHandle, Integer, Integer*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetDate(TDBXFlatHandle, Integer, Integer*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetTimeStampOffset(TDBXFlatHandle, Integer, TSQLTimeStampOffset*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetBytes(TDBXFlatHandle, Integer, Int64, Byte*, Int64, Int64, Int64, Int64*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetFixedBytes(TDBXFlatHandle, Integer, Byte*, Integer, Integer, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetByteLength(TDBXFlatHandle, Integer, Int64*, Integer*) noexcept { return dbxrNotSupported; }
Integer DBXRow_GetObjectTypeName(TDBXFlatHandle, Integer, WideChar*, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetNull(TDBXFlatHandle, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetString(TDBXFlatHandle, Integer, const char*, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetWideString(TDBXFlatHandle, Integer, const WideChar*, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetBoolean(TDBXFlatHandle, Integer, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetUInt8(TDBXFlatHandle, Integer, Byte) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetInt8(TDBXFlatHandle, Integer, ShortInt) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetInt16(TDBXFlatHandle, Integer, SmallInt) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetInt32(TDBXFlatHandle, Integer, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetInt64(TDBXFlatHandle, Integer, Int64) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetTime(TDBXFlatHandle, Integer, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetDate(TDBXFlatHandle, Integer, Integer) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetDouble(TDBXFlatHandle, Integer, double) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetSingle(TDBXFlatHandle, Integer, float) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetBcd(TDBXFlatHandle, Integer, TBcd) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetTimeStamp(TDBXFlatHandle, Integer, const TSQLTimeStamp*) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetTimeStampOffset(TDBXFlatHandle, Integer, const TSQLTimeStampOffset*) noexcept { return dbxrNotSupported; }
Integer DBXWritableRow_SetBytes(TDBXFlatHandle, Integer, Int64, const Byte*, Integer, Int64, Int64) noexcept { return dbxrNotSupported; }
}
