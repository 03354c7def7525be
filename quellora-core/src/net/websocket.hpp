#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/tcp.hpp"

// RFC 6455 WebSocket over one blocking socket, server and client side. No
// subprotocols, no extensions. Reads honour the socket's read time-out and keep
// a partial frame for the next call, so a caller can poll with short time-outs.
namespace quellora::ws {

// Largest message (and frame) accepted; a bigger one closes the connection (1009).
inline constexpr std::size_t max_message = 16u * 1024 * 1024;

enum class Kind { text, binary, ping, pong, close };

struct Message {
  Kind kind = Kind::text;
  std::string data;        // payload; for a close: its reason
  std::uint16_t code = 0;  // for a close: its status code (1005 when none was given)
};

// `timeout`: nothing complete arrived within the read time-out (call again);
// `closed`: the connection ended (closing handshake done, end of stream, reset);
// `failed`: a protocol violation or socket error; the connection is unusable.
enum class Fault { timeout, closed, failed };

struct Error {
  Fault fault;
  std::string text;
};

// The client's upgrade request as the server read it. Header names are lower-cased.
struct Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds handshake_timeout{3000};
  std::string path = "/";
  std::optional<std::string> origin;
};

class WebSocket {
 public:
  // Server side: reads the upgrade request (under the socket's current read
  // time-out) and answers it with 101, or with 400/426 and an error.
  static std::expected<std::pair<WebSocket, Request>, std::string> accept(tcp::Fd fd);
  // Client side: connects to host:port and performs the opening handshake.
  static std::expected<WebSocket, std::string> connect(const std::string& host, std::uint16_t port,
                                                       const ClientOptions& options = {});
  // Client side over a socket that is already connected; `host` is the Host header.
  static std::expected<WebSocket, std::string> handshake(tcp::Fd fd, const std::string& host,
                                                         const ClientOptions& options = {});

  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept = default;
  ~WebSocket();

  // The next whole message, or a time-out when none completes within the
  // socket's read time-out (about a second at most while bytes trickle). Pings are answered here
  // and still returned; a close is echoed and returned once, after which every read reports
  // `closed`.
  std::expected<Message, Error> read();

  std::expected<void, std::string> send_text(std::string_view text);
  std::expected<void, std::string> send_binary(std::string_view bytes);
  std::expected<void, std::string> ping(std::string_view payload = {});
  // Starts (or completes) the closing handshake: sends a close frame, waits up to
  // `wait` for the peer's close, then shuts the sending side down.
  void close(std::uint16_t code = 1000, std::string_view reason = {},
             std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds t);
  int fd() const { return fd_.get(); }

 private:
  enum class Role { server, client };
  WebSocket(tcp::Fd fd, Role role, std::string pending);

  std::expected<void, std::string> send_frame(std::uint8_t opcode, std::string_view payload);
  Error fail(std::uint16_t code, std::string text);

  tcp::Fd fd_;
  Role role_;
  std::string in_;       // bytes received but not yet consumed
  std::string message_;  // fragments of the message being assembled
  std::optional<Kind> fragments_;
  bool close_sent_ = false;
  bool close_received_ = false;
  bool broken_ = false;
  std::unique_ptr<std::mutex> write_mutex_ = std::make_unique<std::mutex>();
};

// base64(SHA-1(key + RFC 6455 GUID)).
std::string accept_key(std::string_view key);

}  // namespace quellora::ws
