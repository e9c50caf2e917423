// The socket interface of the channels on every platform: the POSIX headers, or Winsock 2
// with the few POSIX names the channels use. Socket handles are kept as int: Winsock's
// handles are kernel handles, which fit in 32 bits, and INVALID_SOCKET becomes -1.
#pragma once

#ifdef _WIN32

#include "RtlWindows.h"

#include <mstcpip.h>

#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal for a closed peer
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Winsock handles are not inherited by the programs the driver never starts
#endif

// The error of the last socket call (WSAGetLastError), and the codes the channels test.
inline int SocketError() noexcept { return ::WSAGetLastError(); }
inline void ClearSocketError() noexcept { ::WSASetLastError(0); }
inline int CloseSocketHandle(int sd) noexcept { return ::closesocket(static_cast<SOCKET>(sd)); }
constexpr int kSocketConnAborted = WSAECONNABORTED;
constexpr int kSocketInterrupted = WSAEINTR;
inline bool IsSocketTimeout(int code) noexcept { return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT; }

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

inline int SocketError() noexcept { return errno; }
inline void ClearSocketError() noexcept { errno = 0; }
inline int CloseSocketHandle(int sd) noexcept { return ::close(sd); }
constexpr int kSocketConnAborted = ECONNABORTED;
constexpr int kSocketInterrupted = EINTR;
inline bool IsSocketTimeout(int code) noexcept { return code == EAGAIN || code == EWOULDBLOCK; }

#endif
