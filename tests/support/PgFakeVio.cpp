/*
 * Plays the server's side of a connection from memory: reads drain the scripted queue from its
 * front, and writes are appended to Written. Write then calls OnWrite, which can queue the answer
 * for the next read.
 */
#include "PgFakeVio.h"

#include <algorithm>
#include <cstring>

Integer TPgFakeVio::ReadNoWait(void* buffer, Integer offset, Integer count) {
  // Counted first, so refused reads count too.
  ++ReadCalls;
  if (RefuseAfterClose && Closed) throw SocketException(u"Socket not connected", 0);
  ClearError();
  if (FScript.empty() || count <= 0) return 0;  // the peer closed the connection
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), FScript.size());
  // The smallest limit wins: 10 asked, 6 queued and MaxChunk 4 give 4 bytes.
  if (MaxChunk > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(MaxChunk));
  auto* dest = static_cast<Byte*>(buffer) + offset;
  std::copy_n(FScript.begin(), n, dest);
  FScript.erase(FScript.begin(), FScript.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<Integer>(n);
}

Integer TPgFakeVio::WriteNoWait(const void* buffer, Integer offset, Integer count) {
  const auto* p = static_cast<const Byte*>(buffer) + offset;
  Written.insert(Written.end(), p, p + count);
  return count;
}

Integer TPgFakeVio::Write(const void* buffer, Integer offset, Integer count) {
  ++WriteCalls;
  ClearError();
  // A failed write is counted but leaves Written untouched and skips OnWrite.
  if (FailWrites || (RefuseAfterClose && Closed)) {
    SetError(u"Error on data writing to the connection", 10054);
    return 0;
  }
  const auto* p = static_cast<const Byte*>(buffer) + offset;
  const TBytes request(p, p + count);
  WriteNoWait(buffer, offset, count);
  if (OnWrite) OnWrite(*this, request);
  return count;
}
