/*
 * Supplies the transport-independent half of a channel: a closing flag that lets one closer
 * through per open, a send loop built on WriteNoWait, and the socket error texts.
 */
#include "KyVio.h"

#include <cstdio>

bool TKyVio::TryConnect() {
  FClosing.store(false);
  return false;
}

void TKyVio::Close() {
  if (FClosing.load()) return;
  {
    TCriticalSectionGuard guard(FEvClose);
    if (FClosing.load()) return;
    FClosing.store(true);
  }
  // Runs outside FEvClose, so a second closer returns without waiting, possibly before the
  // transport is down.
  BeforeClosing();
  InternalClose();
}

Integer TKyVio::Write(const void* buffer, Integer offset, Integer count) {
  Integer total = 0;
  int attempts = 3;
  while (count > 0) {
    Integer n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      offset += n;
      count -= n;
      total += n;
      attempts = 3;
      continue;
    }
    if (LastErrorCode() != 0) break;
    // Three fruitless sends in a row end the loop after two pauses; progress restores the budget.
    if (--attempts == 0) break;
    ::Sleep(10);
  }
  return total;
}

UnicodeString SocketErrorCodeText(Integer code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Socket Error Code: %d($%X)", code, static_cast<unsigned>(code));
  return FromLatin1(buf);
}

UnicodeString SocketErrorText(const UnicodeString& what, const UnicodeString& sysMessage, Integer code) {
  return what + u":\r\n" + sysMessage + u".\r\n" + SocketErrorCodeText(code);
}
