/*
 * Admits or turns away connections by counting the live ones, in total and per remote address,
 * under one mutex. Admission raises both counters and hands out a ticket that carries the address
 * key; the ticket's destructor lowers them again, so the caller must keep it for as long as the
 * connection lives. Loopback peers get a ticket without a key, which touches no counter.
 */
#include "control/limits.hpp"

#include <netinet/in.h>

#include <cstring>

#include "net/tcp.hpp"

namespace quellora::serve {

namespace {

// The address without its port: every connection of one host counts together.
std::string host_of(const std::optional<sockaddr_storage>& peer) {
  if (!peer) return "?";
  if (peer->ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(*peer);
    // The raw address bytes serve as the map key, 4 for IPv4 and 16 for IPv6.
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (peer->ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*peer);
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return "?";
}

}  // namespace

ConnectionLimits::Ticket::Ticket(std::shared_ptr<ConnectionLimits> limits,
                                 std::optional<std::string> address)
    : limits_(std::move(limits)), address_(std::move(address)) {}

ConnectionLimits::Ticket::~Ticket() {
  if (address_) limits_->release(*address_);
}

std::unique_ptr<ConnectionLimits::Ticket> ConnectionLimits::admit(
    const std::shared_ptr<ConnectionLimits>& limits, const std::optional<sockaddr_storage>& peer) {
  if (peer && tcp::is_loopback(*peer)) return std::make_unique<Ticket>(limits, std::nullopt);
  std::string host = host_of(peer);
  std::lock_guard lock(limits->mutex_);
  if (limits->remote_ >= max_connections) return nullptr;
  int& mine = limits->per_address_[host];
  // Refusing here leaves no empty entry behind, since a count of 8 means the entry already
  // existed.
  if (mine >= max_per_address) return nullptr;
  ++mine;
  ++limits->remote_;
  return std::make_unique<Ticket>(limits, std::move(host));
}

int ConnectionLimits::remote_count() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  --remote_;
  auto it = per_address_.find(address);
  // Dropping the entry at zero keeps the map to addresses with live connections.
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

}  // namespace quellora::serve
