#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <variant>

namespace quellora {

// Where a stream goes: a network destination (IPv4 or IPv6 socket address)
// or a file.
struct Output {
  std::variant<sockaddr_storage, std::filesystem::path> where;

  bool is_network() const { return std::holds_alternative<sockaddr_storage>(where); }
};

}  // namespace quellora
