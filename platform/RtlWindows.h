// The Windows API for the units that need it (Windows builds only): Winsock 2 and
// windows.h with the lean set of declarations, no min/max macros, and none of the names
// that collide with the run-time library's own (RtlSystem.h: LoadLibrary, FreeLibrary,
// GetProcAddress, GetCurrentProcessId). Include it instead of <windows.h>.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// These system functions differ from the run-time library's own only in their result
// type; under other names they stay out of the way (never call them by those names: no
// such import exists; RtlWin::ProcessId() answers the first).
#define GetCurrentProcessId RtlWinGetCurrentProcessId_Unused
#define GetTickCount RtlWinGetTickCount_Unused
#define GetTickCount64 RtlWinGetTickCount64_Unused
#define GetACP RtlWinGetACP_Unused
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef GetCurrentProcessId
#undef GetTickCount
#undef GetTickCount64
#undef GetACP
#undef LoadLibrary
#undef GetUserName
#undef CP_UTF8  // CLRClasses.h has its own
// The A/W macros of winuser.h and winspool.h that rename members of the driver's classes.
#undef GetProp
#undef SetProp
#undef SetPort

#include <cstdint>
#include <string>

namespace RtlWin {

// The process id (the system's GetCurrentProcessId).
std::uint32_t ProcessId() noexcept;
// The system's message text for a Win32 or Winsock error code, without the final line
// break; empty when the system has none.
std::u16string ErrorText(DWORD code);
// UTF-16 text as a wide string for the API, and back.
inline const wchar_t* Wide(const std::u16string& s) noexcept { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline std::u16string FromWide(const wchar_t* s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

}  // namespace RtlWin

#endif  // _WIN32
