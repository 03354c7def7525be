#pragma once

// A `quellora serve` process with its own configuration directory and ports,
// and a WebSocket client that reads its events as JSON trees.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "process.hpp"
#include "quellora_protocol/json.hpp"

namespace test_support {

// A port that was free a moment ago (bound to 0.0.0.0 and released).
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  quellora::tcp::Fd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return quellora::tcp::local_port(fd.get());
}

// Connects to the node's control port once it listens (it prints its start
// lines before it binds).
inline std::optional<quellora::tcp::Fd> connect_when_listening(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto fd = quellora::tcp::connect("127.0.0.1", port, std::chrono::seconds(1)))
      return std::move(*fd);
    ::usleep(30000);
  }
  return std::nullopt;
}

class ServeNode {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  explicit ServeNode(Env env = {}, std::vector<std::string> args = {})
      : isolated(private_network()), control_port(free_port()), media_port(free_port(SOCK_DGRAM)) {
    if (!isolated) return;  // the test skips: no node outside a namespace of its own
    env.try_emplace("QUELLORA_CONFIG_DIR", dir.path());
    env.try_emplace("QUELLORA_NODE_ID", "studio-a");
    env.try_emplace("QUELLORA_CONTROL_PORT", std::to_string(control_port));
    env.try_emplace("QUELLORA_MEDIA_PORT", std::to_string(media_port));
    env.try_emplace("QUELLORA_NO_LOCAL_TRUST", std::nullopt);
    env.try_emplace("DISPLAY", std::nullopt);
    std::vector<std::string> argv{QUELLORA_BINARY, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    child.emplace(argv, env);
    start_line = child->line().value_or("");
    decoder_line = child->line().value_or("");
  }

  bool isolated;
  TempDir dir;
  std::uint16_t control_port;
  std::uint16_t media_port;
  std::optional<Child> child;
  std::string start_line;
  std::string decoder_line;
};

// A control client: events as parsed JSON, with their "type".
class Client {
 public:
  static std::optional<Client> open(std::uint16_t port, std::optional<std::string> origin = {}) {
    quellora::ws::ClientOptions options;
    options.origin = std::move(origin);
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto ws = quellora::ws::WebSocket::connect("127.0.0.1", port, options);
      if (ws) {
        (void)ws->set_read_timeout(std::chrono::milliseconds(100));
        Client c(std::move(*ws));
        // The greeting: `info`, then `challenge`.
        c.info = c.next();
        c.challenge = c.next();
        return c;
      }
      ::usleep(50000);
    }
    return std::nullopt;
  }

  // The next event within `timeout`, or nothing.
  std::optional<quellora_protocol::json::Value> next(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto msg = ws_.read();
      if (!msg) {
        if (msg.error().fault != quellora::ws::Fault::timeout) return std::nullopt;
        continue;
      }
      if (msg->kind != quellora::ws::Kind::text) continue;
      auto v = quellora_protocol::json::parse(msg->data);
      if (v) return *v;
    }
    return std::nullopt;
  }

  // The next event of this type, skipping others.
  std::optional<quellora_protocol::json::Value> next_of(
      std::string_view type, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next(left);
      if (!e) return std::nullopt;
      if (type_of(*e) == type) return e;
    }
  }

  // Sends one request and returns the first event that is not a push.
  std::optional<quellora_protocol::json::Value> request(const std::string& json) {
    if (!ws_.send_text(json)) return std::nullopt;
    for (;;) {
      auto e = next();
      if (!e) return std::nullopt;
      auto t = type_of(*e);
      if (t == "routes" || t == "peers" || t == "source_configs" || t == "pairing" || t == "obs" ||
          t == "fps_test" || t == "calibration") {
        if (json.find("\"list_peers\"") != std::string::npos && t == "peers") return e;
        if (json.find("\"request_keyframe\"") != std::string::npos && t == "routes") return e;
        if (json.find("\"list_source_configs\"") != std::string::npos && t == "source_configs")
          return e;
        continue;
      }
      return e;
    }
  }

  static std::string type_of(const quellora_protocol::json::Value& v) {
    auto* t = v.find("type");
    return t && t->is_string() ? t->string : "";
  }
  static std::string text(const quellora_protocol::json::Value& v, std::string_view key) {
    auto* f = v.find(key);
    return f && f->is_string() ? f->string : "";
  }

  quellora::ws::WebSocket& socket() { return ws_; }

  std::optional<quellora_protocol::json::Value> info;
  std::optional<quellora_protocol::json::Value> challenge;

 private:
  explicit Client(quellora::ws::WebSocket ws) : ws_(std::move(ws)) {}
  quellora::ws::WebSocket ws_;
};

}  // namespace test_support
