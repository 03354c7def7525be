#pragma once

// A port that the system has just handed out (bound on every address, then released), for
// tests that run side by side and must not meet on fixed ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quellora_test {

// `type` is SOCK_STREAM or SOCK_DGRAM; 0 when none could be had.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

inline std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

}  // namespace quellora_test
