/*
 * Wraps the system's socket calls: opening connections and listeners, time-outs, complete writes
 * and address formatting. A new descriptor goes straight into an `Fd`, so an early error return
 * closes it. `connect` resolves a name, orders the addresses and tries them through `connect_one`,
 * which is non-blocking just while it connects; the socket handed back is an ordinary blocking
 * one. Failures of system calls travel as the system's text for errno.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quellora::tcp {

// Closes the descriptor held so far before taking the other's. Without the self-check, `reset`
// would close the very descriptor that is to be kept.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Hands the descriptor over without closing it; the caller must close it from then on.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ip_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string address_text(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    return ip_text(addr) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    return "[" + ip_text(addr) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::optional<sockaddr_storage> peer_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addr;
}

std::optional<sockaddr_storage> local_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addr;
}

bool is_loopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    // A mapped address holds the IPv4 one in bytes 12 to 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

static std::expected<void, std::string> set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  // Splits milliseconds into whole seconds and microseconds: 1500 gives 1 s and 500000 us. Zero
  // switches the time-out off.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0)
    return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> set_read_timeout(int fd, std::chrono::milliseconds t) {
  return set_timeout(fd, SO_RCVTIMEO, t);
}

std::expected<void, std::string> set_write_timeout(int fd, std::chrono::milliseconds t) {
  return set_timeout(fd, SO_SNDTIMEO, t);
}

// `send` may take part of the data, so the loop cuts off what went out and continues with the
// rest. On an error, earlier parts may already have been sent. An expired write time-out also ends
// here, as EAGAIN.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Connects without blocking so that `poll` can bound the wait, which a blocking `connect` would
// leave to the system.
static std::expected<Fd, std::string> connect_one(const addrinfo& ai,
                                                  std::chrono::milliseconds timeout) {
  Fd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(error_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(error_text(ETIMEDOUT));
    if (r < 0) return std::unexpected(error_text(errno));
    // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(error_text(err));
  }
  // Back to blocking mode, which `send_all` and the socket time-outs rely on.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<Fd, ConnectError> connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // The resolver takes a bare IPv6 address, so `[::1]` becomes `::1`.
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(ConnectError{ConnectFault::resolve, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  std::vector<const addrinfo*> list;
  for (auto* p = res; p; p = p->ai_next) list.push_back(p);
  if (list.empty()) return std::unexpected(ConnectError{ConnectFault::no_address, "alamat kosong"});
  // Stable, so within each family the resolver's order of preference survives.
  std::stable_partition(list.begin(), list.end(),
                        [](const addrinfo* a) { return a->ai_family == AF_INET; });
  std::string last;
  // The time-out applies to each address, so three silent ones take up to three times as long.
  // When all fail, the last address's error is reported.
  for (auto* ai : list) {
    auto fd = connect_one(*ai, timeout);
    if (fd) return std::move(*fd);
    last = fd.error();
  }
  return std::unexpected(ConnectError{ConnectFault::connect, last});
}

std::string host_port(const std::string& host, std::uint16_t port) {
  // A colon in the host marks an IPv6 address: `::1` with port 80 gives `[::1]:80`, while a host
  // already in brackets is left as it is.
  bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<Fd, std::string> listen(const std::string& ip, std::uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(error_text(errno));
  // SO_REUSEADDR only: a second node on the same port must still fail to bind.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes a numeric address alone; a host name ends in EINVAL.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
    return std::unexpected(error_text(EINVAL));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(error_text(errno));
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(error_text(errno));
  return fd;
}

// Tells which port the system picked after `listen` with port 0, in host byte order; a result of 0
// means the address could not be read.
std::uint16_t local_port(int fd) {
  auto addr = local_address(fd);
  if (!addr) return 0;
  if (addr->ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&*addr)->sin_port);
  if (addr->ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&*addr)->sin6_port);
  return 0;
}

}  // namespace quellora::tcp
