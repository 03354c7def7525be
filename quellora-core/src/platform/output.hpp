#pragma once

#include <filesystem>
#include <variant>

#include "quellora_transport/address.hpp"

namespace quellora {

// Where a stream goes: a network destination (IPv4 or IPv6 socket address)
// or a file.
struct Output {
  std::variant<quellora_transport::SocketAddress, std::filesystem::path> where;

  bool is_network() const {
    return std::holds_alternative<quellora_transport::SocketAddress>(where);
  }
};

}  // namespace quellora
