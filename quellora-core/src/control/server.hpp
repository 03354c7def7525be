#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/client_access.hpp"
#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "node.hpp"
#include "quellora_protocol/event.hpp"

// The control server: one port, WebSocket control connections and the HTTP
// side door; the greeting and the periodic state push.
namespace quellora::serve {

// Keeps the connection's entry in the node's `heard` map while it lives.
class Conn {
 public:
  Conn(std::shared_ptr<Node> node, std::uint64_t id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  static void heard(Node& node, std::uint64_t id);

 private:
  std::shared_ptr<Node> node_;
  std::uint64_t id_;
};

// The origins under which the desktop shell's web view loads the panel.
bool trusted_origin(std::string_view origin);
// The trust rule: a loopback peer, local trust not switched off with
// QUELLORA_NO_LOCAL_TRUST=1, and no Origin or the shell's own.
bool is_trusted(const std::optional<sockaddr_storage>& peer,
                const std::optional<std::string>& origin);
// The request's Origin when present and visible ASCII (32..126, tab).
std::optional<std::string> usable_origin(const ws::Request& request);

// Writes one event as one compact JSON text frame.
std::expected<void, std::string> send(ws::WebSocket& socket, const quellora_protocol::Event& event);

// Sends the state events the connection's class allows.
std::expected<void, std::string> push(ws::WebSocket& socket, Node& node, ClientAccess& access);

// One accepted connection, on its own thread: the HTTP door or a WebSocket
// control connection until it ends.
std::expected<void, std::string> client(tcp::Fd socket, std::shared_ptr<Node> node);

// Accepts forever, one detached thread per connection.
void accept_loop(tcp::Fd listener, std::shared_ptr<Node> node);

}  // namespace quellora::serve
