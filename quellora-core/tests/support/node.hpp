#pragma once

// A `quellora serve` process with its own configuration folder, id and ports, and a control
// client that reads its events as JSON trees or as typed events.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/netns.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"

namespace quellora_protocol {
// Readable failures: a peer as the JSON of its record.
inline void PrintTo(const Peer& p, std::ostream* os) { *os << write_indented(p); }
}  // namespace quellora_protocol

namespace quellora_test {

// Connects to the node's control port once it listens (it prints its start lines before it
// binds).
inline std::optional<quellora::tcp::Fd> connect_when_listening(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto fd = quellora::tcp::connect("127.0.0.1", port, std::chrono::seconds(1)))
      return std::move(*fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return std::nullopt;
}

struct ServeOptions {
  // On top of the defaults in ServeNode::start (a set value wins; one without a value removes it).
  Env env = {};
  std::vector<std::string> args = {};  // after `serve`
  // A network namespace to start in (with `inside`), instead of the test's private one.
  int netns = -1;
  std::uint16_t control_port = 0, media_port = 0;  // 0: free ones
};

class ServeNode {
 public:
  using Options = ServeOptions;

  // Starts the node at once and reads its two start lines. Without a namespace of its own
  // (not root) it stays unstarted and `isolated` is false: the test skips.
  explicit ServeNode(Options options = {})
      : isolated(options.netns >= 0 || private_network()),
        control_port(options.control_port ? options.control_port : free_port(SOCK_STREAM)),
        media_port(options.media_port ? options.media_port : free_port(SOCK_DGRAM)),
        env(std::move(options.env)),
        args(std::move(options.args)),
        netns_(options.netns) {
    if (isolated) start();
  }

  // (Again, after kill()) with the same folder, ports, `env` and `args`.
  void start() {
    Env e = env;
    e.try_emplace("QUELLORA_CONFIG_DIR", dir.path());
    e.try_emplace("QUELLORA_NODE_ID", "studio-a");
    e.try_emplace("QUELLORA_CONTROL_PORT", std::to_string(control_port));
    e.try_emplace("QUELLORA_MEDIA_PORT", std::to_string(media_port));
    // Nothing of the machine's own session: no trust switch, no display, no compositor.
    e.try_emplace("QUELLORA_NO_LOCAL_TRUST", std::nullopt);
    e.try_emplace("DISPLAY", std::nullopt);
    e.try_emplace("WAYLAND_DISPLAY", std::nullopt);
    std::vector<std::string> argv{QUELLORA_BINARY, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto launch = [&] { child.emplace(argv, ChildOptions{.env = e}); };
    if (netns_ >= 0)
      netns::inside(netns_, launch);
    else
      launch();
    start_line = child->line().value_or("");
    decoder_line = child->line().value_or("");
  }
  // A crash, as far as the node can tell.
  void kill() {
    if (child) child->kill();
  }

  bool isolated;
  TempDir dir{"quellora-node"};
  std::uint16_t control_port;
  std::uint16_t media_port;
  Env env;
  std::vector<std::string> args;
  std::optional<Child> child;
  std::string start_line;
  std::string decoder_line;

 private:
  int netns_;
};

// A control client: events as parsed JSON with their "type", or as typed events.
class Client {
 public:
  // Connects (retrying while the node is not listening yet) and reads the greeting: `info`, then
  // `challenge`. No Origin makes it the trusted local panel.
  static std::optional<Client> open(std::uint16_t port, std::optional<std::string> origin = {}) {
    quellora::ws::ClientOptions options;
    options.origin = std::move(origin);
    const Deadline deadline(std::chrono::seconds(10));
    while (!deadline.passed()) {
      if (auto ws = quellora::ws::WebSocket::connect("127.0.0.1", port, options)) {
        (void)ws->set_read_timeout(std::chrono::milliseconds(100));
        Client c(std::move(*ws));
        c.info = c.next();
        c.challenge = c.next();
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The next event within `timeout`, or nothing.
  std::optional<quellora_protocol::json::Value> next(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const Deadline deadline(timeout);
    while (auto text = next_text(deadline)) {
      if (auto v = quellora_protocol::json::parse(*text)) return *v;
    }
    return std::nullopt;
  }

  // The next event of this type, skipping others.
  std::optional<quellora_protocol::json::Value> next_of(
      std::string_view type, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const Deadline deadline(timeout);
    for (;;) {
      if (deadline.passed()) return std::nullopt;
      auto e = next(deadline.left());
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

  bool send(const quellora_protocol::Request& r) {
    return ws_.send_text(quellora_protocol::write_request(r)).has_value();
  }

  // The next event that `pick` accepts, within `limit`. A connection that ends on the way is a
  // test failure. E2E_DEBUG=1 shows every event.
  template <class F>
  std::optional<quellora_protocol::Event> until(F pick, std::chrono::milliseconds limit) {
    const Deadline deadline(limit);
    while (auto text = next_text(deadline)) {
      auto e = quellora_protocol::read_event(*text);
      if (std::getenv("E2E_DEBUG"))
        std::fprintf(stderr, "event: %.100s %s\n", text->c_str(), e ? "" : e.error().c_str());
      if (e && pick(*e)) return std::move(*e);
    }
    if (!ended_.empty()) ADD_FAILURE() << "control connection ended: " << ended_;
    return std::nullopt;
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

  // The next text message before the deadline; nothing when it passes or the connection ends
  // (then `ended_` says why).
  std::optional<std::string> next_text(const Deadline& deadline) {
    while (ended_.empty() && !deadline.passed()) {
      auto msg = ws_.read();
      if (!msg) {
        if (msg.error().fault != quellora::ws::Fault::timeout)
          ended_ = msg.error().text.empty() ? "closed" : msg.error().text;
        continue;
      }
      if (msg->kind == quellora::ws::Kind::text) return std::move(msg->data);
    }
    return std::nullopt;
  }

  quellora::ws::WebSocket ws_;
  std::string ended_;
};

// The phone token the node keeps in its remote.json ("" before it has one).
inline std::string phone_token(const ServeNode& node) {
  std::ifstream in(node.dir.path() + "/remote.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.find("\"token\": \"");
  return at == std::string::npos ? "" : text.substr(at + 10, 32);
}

}  // namespace quellora_test
