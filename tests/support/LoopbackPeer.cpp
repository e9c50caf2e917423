/*
 * Gives tests a TCP peer on the loopback interface. The constructor opens the listening socket,
 * Accept hands out connections that the caller must close, for instance with CloseFd, and SendAll
 * and RecvN repeat partial transfers on them.
 */
#include "LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

TLoopbackListener::TLoopbackListener(const char* address, int backlog) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Only IPv6 text contains a colon. The zeroed structure leaves the port at 0, which makes bind
  // pick a free one.
  int family = std::strchr(address, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return;
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return;
  }
  // The chosen port is known only after bind, so it is read back from the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return;
  }
  FPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Set last, so that an early return leaves FFd at -1 and Valid() false.
  FFd = fd;
}

TLoopbackListener::~TLoopbackListener() {
  if (FFd >= 0) ::close(FFd);
}

int TLoopbackListener::Accept(int timeoutMs) {
  if (FFd < 0) return -1;
  pollfd p{FFd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return -1;
  return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int UnusedLoopbackPort() {
  // The port is read before the destructor closes the listener on return.
  TLoopbackListener l("127.0.0.1", 1);
  return l.Port();
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RecvN(int fd, size_t n, int timeoutMs) {
  std::string out;
  while (out.size() < n) {
    // The timeout starts afresh for each chunk.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) break;
    char buf[4096];
    // Asks for no more than is still missing, so later bytes stay in the socket for the next call.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}
