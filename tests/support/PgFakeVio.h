// A scripted byte channel for protocol tests: it records every write (and how many writes
// there were) and serves scripted bytes to reads, optionally in small chunks so that values
// cross read-buffer refills. When the script runs out it answers like a peer that closed the
// connection. OnWrite may add the answer to a request when the request arrives.
#pragma once

#include "KyVio.h"

#include <deque>
#include <functional>
#include <string>
#include <string_view>

class TPgFakeVio : public TKyVio {
public:
  TPgFakeVio() = default;
  ~TPgFakeVio() override = default;

  // Bytes the next reads deliver, after what is already queued.
  void Serve(const TBytes& bytes) { FScript.insert(FScript.end(), bytes.begin(), bytes.end()); }
  void Serve(std::string_view bytes) { FScript.insert(FScript.end(), bytes.begin(), bytes.end()); }
  std::size_t Pending() const noexcept { return FScript.size(); }

  void Connect() override {}
  Integer ReadNoWait(void* buffer, Integer offset, Integer count) override;
  Integer WriteNoWait(const void* buffer, Integer offset, Integer count) override;
  Integer Write(const void* buffer, Integer offset, Integer count) override;

  // At most this many bytes per read (0: as many as asked and queued).
  Integer MaxChunk = 0;
  // Called after each Write with the bytes of that write.
  std::function<void(TPgFakeVio& vio, const TBytes& request)> OnWrite;
  // Makes the next Write fail (short count, error set).
  bool FailWrites = false;
  // Once closed, behaves like a closed socket: reads raise "Socket not connected", writes fail.
  bool RefuseAfterClose = false;

  TBytes Written;
  int WriteCalls = 0;
  int ReadCalls = 0;
  bool Closed = false;

protected:
  void InternalClose() override { Closed = true; }

private:
  std::deque<Byte> FScript;
};
