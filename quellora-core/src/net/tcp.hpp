#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Blocking TCP sockets with time-outs: the one socket type under the control
// server, the HTTP door and the WebSocket client.
namespace quellora::tcp {

// Owns one file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A socket address as "{ip}:{port}", IPv6 in brackets.
std::string address_text(const sockaddr_storage& addr);
// The address alone ("1.2.3.4" or "::1").
std::string ip_text(const sockaddr_storage& addr);
std::optional<sockaddr_storage> peer_address(int fd);
std::optional<sockaddr_storage> local_address(int fd);
// 127.0.0.0/8 or ::1 (an IPv4-mapped loopback counts too).
bool is_loopback(const sockaddr_storage& addr);

// Read and write time-outs (SO_RCVTIMEO / SO_SNDTIMEO); errors carry the system's text.
std::expected<void, std::string> set_read_timeout(int fd, std::chrono::milliseconds t);
std::expected<void, std::string> set_write_timeout(int fd, std::chrono::milliseconds t);

// Writes all bytes (never raises SIGPIPE); the system's error text on failure.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

// Why no connection came about: the resolver failed, it found no address, or
// no address answered.
enum class ConnectFault { resolve, no_address, connect };
struct ConnectError {
  ConnectFault fault = ConnectFault::connect;
  std::string text;  // the system's text; "alamat kosong" when no address was found
};

// The one way the node opens a TCP connection: resolves `host` (a name or a
// numeric address, an IPv6 one with or without brackets) and tries each
// address in turn, IPv4 ones first since control servers listen on IPv4, each
// within `timeout`. The socket comes back blocking, with TCP_NODELAY set.
std::expected<Fd, ConnectError> connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout);

// "host:port" for a Host header, an IPv6 host in brackets.
std::string host_port(const std::string& host, std::uint16_t port);

// A listener on `ip` (dotted IPv4) and `port` (0: the system picks one).
std::expected<Fd, std::string> listen(const std::string& ip, std::uint16_t port, int backlog = 128);
std::uint16_t local_port(int fd);

// The system's text for errno `err`.
std::string error_text(int err);

}  // namespace quellora::tcp
