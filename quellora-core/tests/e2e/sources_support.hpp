#pragma once

// Two-node end-to-end support: nodes of our own with their own configuration
// directories, ids and ports, a window of our own, and a trusted panel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "../../../quellora-capture/tests/support/child.hpp"
#include "../../../quellora-capture/tests/support/ports.hpp"
#include "net/websocket.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "support/process.hpp"

namespace sources_e2e {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;

using quellora_test::free_port;

inline std::string test_window_program() {
  std::string core = QUELLORA_BINARY;
  auto dir = std::filesystem::path(core).parent_path().parent_path();
  return (dir / "quellora-capture" / "quellora_test_window").string();
}

struct Node {
  std::filesystem::path config;
  std::uint16_t control = 0, media = 0;
  std::unique_ptr<test_support::Child> process;
  std::map<std::string, std::optional<std::string>> extra_env;

  void start(const std::string& id) {
    std::map<std::string, std::optional<std::string>> env{
        {"QUELLORA_CONFIG_DIR", config.string()},
        {"QUELLORA_NODE_ID", id},
        {"QUELLORA_CONTROL_PORT", std::to_string(control)},
        {"QUELLORA_MEDIA_PORT", std::to_string(media)},
        {"SDL_AUDIODRIVER", "dummy"}};
    for (auto& [k, v] : extra_env) env[k] = v;
    process = std::make_unique<test_support::Child>(
        std::vector<std::string>{QUELLORA_BINARY, "serve"}, std::move(env));
  }
};

// A trusted panel on loopback: no Origin, so the node trusts it.
struct Panel {
  std::optional<quellora::ws::WebSocket> ws;

  bool connect(std::uint16_t port) {
    for (int i = 0; i < 100 && !ws; ++i) {
      auto c = quellora::ws::WebSocket::connect("127.0.0.1", port);
      if (c) {
        ws.emplace(std::move(*c));
        ws->set_read_timeout(200ms);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void send(const proto::Request& r) { ws->send_text(proto::write_request(r)); }
  // The next event that `pick` accepts, within `limit`.
  template <class F>
  std::optional<proto::Event> until(F pick, std::chrono::milliseconds limit, Node& node) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      node.process->err_so_far();  // keep the node's pipes drained
      auto m = ws->read();
      if (!m) {
        if (m.error().fault == quellora::ws::Fault::timeout) continue;
        ADD_FAILURE() << "panel connection ended: " << m.error().text;
        return std::nullopt;
      }
      if (m->kind != quellora::ws::Kind::text) continue;
      auto e = proto::read_event(m->data);
      if (std::getenv("E2E_DEBUG"))
        std::fprintf(stderr, "event: %.100s %s\n", m->data.c_str(), e ? "" : e.error().c_str());
      if (e && pick(*e)) return std::move(*e);
    }
    return std::nullopt;
  }
};

// A window of our own on the test's display; its id, or nothing.
inline std::optional<std::string> open_window(quellora_test::Child& child,
                                              const std::string& title) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  child = quellora_test::Child::spawn({test_window_program(), title, "320", "240"}, fds[1], 1);
  ::close(fds[1]);
  auto id = quellora_test::read_line(fds[0], 5s);
  ::close(fds[0]);
  return id;
}

inline proto::SourceConfig window_source(const std::string& from) {
  proto::SourceConfig s;
  s.name = "Window of " + from;
  s.enabled = true;
  s.from = from;
  s.kind = proto::source_kind::App{"TestWindow", "Source Window", false};
  s.video_out = proto::VideoOutput{proto::video_output::Window{}};
  s.bitrate_mbps = 4;
  s.fps = 30;
  return s;
}

}  // namespace sources_e2e
