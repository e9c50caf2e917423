// The older framework generation's view of the driver objects: interface references whose
// first word is a method table (query interface, add reference, release, then the
// interface's own methods), for the driver, connection, command, cursor and metadata. They
// are thin adapters over the objects of dbexp: a connection reference owns its driver
// connection, a command reference its command, and a cursor reference is the command's
// cursor with its interface reference count.
//
// Lifetime: every handed-out reference counts; the last release of a connection, command or
// metadata reference frees the object. A command holds its connection, a metadata object its
// connection, and a cursor reference its command, so no object dies under a reference the
// framework still holds. The driver is the process's driver and counts the loader's
// references too.
#pragma once

#include "DbxTypes.h"
#include "RtlTypes.h"
#include "dbexp.h"

// The framework's calling convention for these interfaces (stdcall on 32-bit Windows).
#if defined(_WIN32) && !defined(_WIN64)
#define DBX30_CALL __stdcall
#else
#define DBX30_CALL
#endif

// Driver option ids of the older generation.
inline constexpr Integer eDrvRestrict = 3;
inline constexpr Integer eDrvVersion = 4;
inline constexpr Integer eDrvProductVersion = 5;

// The callback kind of a trace record.
inline constexpr Integer cbTRACE = 27;

// The trace record handed to the older generation's callback (2058 bytes, packed).
#pragma pack(push, 1)
struct TTraceDesc30 {
  WideChar pszTrace[1024];  // zero-terminated
  Integer eTraceCat;
  Integer ClientData;       // the low 32 bits of the callback information (option 12)
  Word uTotalMsgLen;        // 1024
};
#pragma pack(pop)
static_assert(sizeof(TTraceDesc30) == 2058);

// The older generation's trace callback: the callback kind and the record's address.
using TSQLCallbackEvent30 = Integer(DBX30_CALL*)(Integer callType, void* info);

// The IDriver30 reference of driver, which already counts the reference handed out.
void* Driver30Reference(TKySQLDriver* driver) noexcept;
// The driver behind an IDriver30 reference; nullptr when reference is none.
TKySQLDriver* DriverOfDriver30Reference(void* reference) noexcept;

// Fills the trace record: the text cut to its room (a text of up to 1023 characters whole,
// one of 1024 to 1023, a longer one to 512; never half of a surrogate pair), the category,
// the client information and the total length.
void FillTraceDesc30(TTraceDesc30& record, UnicodeStringView text, Integer category, void* clientInfo) noexcept;
// The older generation's trace bridge: the callback (option 9) with cbTRACE and the record.
void Dbx30CallbackFunc(void* callback, const UnicodeString& message, Integer category, void* clientInfo);
