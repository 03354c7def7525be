#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What the control server knows about one WebSocket connection: the dispatch
// admits requests by it, the push picks the events it may see.
namespace quellora::serve {

struct ClientAccess {
  std::optional<std::string> peer;  // paired computer logged in with `auth`
  std::uint64_t conn = 0;
  std::array<unsigned char, 16> challenge{};
  bool trusted = false;
  bool phone = false;
  std::optional<std::string> phone_token;
  std::optional<sockaddr_storage> ip;
  // audio_buffer_ms of the last `info` sent here; the push sends `info` again when it changed.
  std::optional<std::uint32_t> info_buffer_ms;
};

}  // namespace quellora::serve
