#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A socket address (IPv4 or IPv6) as the system hands it over.
namespace quellora_transport {

class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* sa, socklen_t len);

  // "a.b.c.d:port" or "[v6]:port" with numeric addresses only (no resolver).
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress ipv4(uint32_t host_order_addr, uint16_t port);
  static SocketAddress loopback(uint16_t port) { return ipv4(0x7f000001, port); }

  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  std::string to_string() const;

  // IPv4: address and port; IPv6: address, port, flow information and scope id.
  bool operator==(const SocketAddress& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace quellora_transport
