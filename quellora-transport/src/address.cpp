/*
 * Keeps an IPv4 or IPv6 address in one sockaddr_storage and converts it to and from text. The
 * factories fill the struct of their family and hand it to the constructor, which copies the raw
 * bytes; the readers check the family before casting the storage back. Ports and IPv4 addresses
 * are in network order inside and in host order at the interface. A default address has neither
 * family, so its port is 0 and its text empty.
 */
#include "quellora_transport/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quellora_transport {

SocketAddress::SocketAddress(const sockaddr* sa, socklen_t len) {
  // Capped at the storage's size so that the copy cannot run past it; bytes beyond the copied
  // length stay zero.
  len_ = std::min<socklen_t>(len, sizeof storage_);
  std::memcpy(&storage_, sa, len_);
}

SocketAddress SocketAddress::ipv4(uint32_t host_order_addr, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host_order_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon is the one before the port, so those inside an IPv6 address stay with the host:
  // "[::1]:80" splits into "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text: "80x" stops early and fails, and 65536 parses but is
  // out of range for a port.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::nullopt;
  }
  // Only a bracketed host is read as IPv6; without brackets it goes to the IPv4 parser below,
  // which refuses it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, h.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, h.c_str(), &in.sin_addr) != 1) return std::nullopt;
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  // Compared field by field, so that padding such as sin_zero does not make equal addresses
  // differ.
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  // Other families compare their used bytes; two default addresses have length 0 and so are equal.
  return len_ == other.len_ && std::memcmp(&storage_, &other.storage_, len_) == 0;
}

}  // namespace quellora_transport
