// In-test TCP peers on the loopback interface: a listener on an ephemeral port, a port with
// nothing listening, and small blocking helpers on accepted sockets.
#pragma once

#include <string>

class TLoopbackListener {
public:
  // Listens on address ("127.0.0.1" or "::1") at an ephemeral port. Valid() is false when the
  // address is not available.
  explicit TLoopbackListener(const char* address = "127.0.0.1", int backlog = 16);
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  bool Valid() const { return FFd >= 0; }
  int Port() const { return FPort; }
  int Fd() const { return FFd; }
  // An accepted connection, or -1 when none came within timeoutMs.
  int Accept(int timeoutMs = 5000);

private:
  int FFd = -1;
  int FPort = 0;
};

// A loopback port with no listener (bound once, then released).
int UnusedLoopbackPort();
// Writes all of text; false on failure.
bool SendAll(int fd, const std::string& text);
// Reads exactly n bytes (or less at end/failure) within timeoutMs.
std::string RecvN(int fd, size_t n, int timeoutMs = 5000);
void CloseFd(int fd);
