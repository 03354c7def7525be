#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "send/pipeline.hpp"

// Destination parsing and the test-file sender of `send-file`.
namespace quellora::net {

using quellora_transport::SocketAddress;

// "ip:port", "[v6]:port", or a bare IPv4/IPv6 address with port 47801.
std::expected<SocketAddress, std::string> parse_dest(std::string_view text);

// What send_file uses of the world; tests replace it.
struct SendFileHooks {
  std::ostream* out = nullptr;  // progress lines; standard output when null
  std::function<std::expected<std::unique_ptr<send::DatagramSender>, std::string>(
      const SocketAddress& to, std::uint16_t stream)>
      sender;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};

// Streams an HEVC Annex B file as stream 1, unencrypted, at `fps` frames per
// second, once or (with `loop`) until a send fails.
std::expected<void, std::string> send_file(const std::string& path, const SocketAddress& dest,
                                           std::uint32_t fps, bool loop);
std::expected<void, std::string> send_file(const std::string& path, const SocketAddress& dest,
                                           std::uint32_t fps, bool loop,
                                           const SendFileHooks& hooks);

}  // namespace quellora::net
