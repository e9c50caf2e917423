// The older framework generation's view of an interface reference: its first word is the
// address of a table of function pointers, called with the reference as first argument.
// Slot numbers and signatures as that framework calls them; the tests bind nothing else.
#pragma once

#include <cstdint>

namespace dbx30 {

using Ref = void*;
using Word = uint16_t;
using Int = int32_t;
using Text = const char16_t*;

template <class F>
F* Slot(Ref ref, int slot) {
  return reinterpret_cast<F*>((*static_cast<void* const* const*>(ref))[slot]);
}

struct Guid {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
};
inline constexpr Guid kNone{};
inline constexpr Guid kIUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Every table begins with these three.
enum : int { kQueryInterface = 0, kAddRef = 1, kRelease = 2 };
inline Int QueryInterface(Ref r, const Guid& iid, Ref* out) { return Slot<Int(Ref, const Guid*, Ref*)>(r, 0)(r, &iid, out); }
inline Int AddRef(Ref r) { return Slot<Int(Ref)>(r, kAddRef)(r); }
inline Int Release(Ref r) { return Slot<Int(Ref)>(r, kRelease)(r); }

// IDriver30
enum : int { kDrvGetConnectionIntf = 3, kDrvSetOption, kDrvGetOption };
// IConnection30
enum : int {
  kConConnectDefault = 3, kConConnect, kConDisconnect, kConGetCommandIntf, kConGetMetaDataIntf, kConSetOption,
  kConGetOption, kConBeginTransaction, kConCommit, kConRollback, kConGetErrorMessage, kConGetErrorMessageLen
};
// ICommand30
enum : int {
  kCmdSetOption = 3, kCmdGetOption, kCmdSetParameter, kCmdGetParameter, kCmdPrepare, kCmdExecute,
  kCmdExecuteImmediate, kCmdGetNextCursor, kCmdGetRowsAffected, kCmdClose, kCmdGetErrorMessage,
  kCmdGetErrorMessageLen
};
// ICursor30
enum : int {
  kCurSetOption = 3, kCurGetOption, kCurGetErrorMessage, kCurGetErrorMessageLen, kCurGetColumnCount,
  kCurGetColumnNameLength, kCurGetColumnName, kCurGetColumnType, kCurGetColumnLength, kCurGetColumnPrecision,
  kCurGetColumnScale, kCurIsNullable, kCurIsAutoIncrement, kCurIsReadOnly, kCurIsSearchable,
  kCurIsBlobSizeExact, kCurNext, kCurGetString, kCurGetWideString, kCurGetShort, kCurGetLong, kCurGetInt64,
  kCurGetDouble, kCurGetBcd, kCurGetTimeStamp, kCurGetTime, kCurGetDate, kCurGetBytes, kCurGetBlobSize,
  kCurGetBlob, kCursorSlots
};
// IMetaData30
enum : int {
  kMdSetOption = 3, kMdGetOption, kMdGetObjectList, kMdGetTables, kMdGetProcedures, kMdGetColumns,
  kMdGetProcedureParams, kMdGetIndices, kMdGetErrorMessage, kMdGetErrorMessageLen
};

// Driver option ids.
inline constexpr Int kDrvRestrict = 3, kDrvVersion = 4, kDrvProductVersion = 5;
// Callback kind of a trace record.
inline constexpr Int kCbTrace = 27;

#pragma pack(push, 1)
struct TraceDesc {
  char16_t Text[1024];
  Int Category;
  Int ClientData;
  uint16_t TotalMsgLen;
};
#pragma pack(pop)
static_assert(sizeof(TraceDesc) == 2058);

}  // namespace dbx30
