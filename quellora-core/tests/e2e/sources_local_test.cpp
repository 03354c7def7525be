// The road of one source on one machine: a `quellora serve` of its own under an
// Xvfb of its own, a window of our own, and a source of the node's own id that
// the node asks of itself, unencrypted over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "../../../quellora-capture/tests/support/child.hpp"
#include "../support/process.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "websocket.hpp"

namespace {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;

std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string test_window_program() {
  std::string core = QUELLORA_BINARY;
  auto dir = std::filesystem::path(core).parent_path().parent_path();
  return (dir / "quellora-capture" / "quellora_test_window").string();
}

struct Node {
  std::filesystem::path config;
  std::uint16_t control = 0, media = 0;
  std::unique_ptr<test_support::Child> process;

  void start(const std::string& id) {
    process = std::make_unique<test_support::Child>(
        std::vector<std::string>{QUELLORA_BINARY, "serve"},
        std::map<std::string, std::optional<std::string>>{
            {"QUELLORA_CONFIG_DIR", config.string()},
            {"QUELLORA_NODE_ID", id},
            {"QUELLORA_CONTROL_PORT", std::to_string(control)},
            {"QUELLORA_MEDIA_PORT", std::to_string(media)},
            {"SDL_AUDIODRIVER", "dummy"}});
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
        return std::nullopt;
      }
      if (m->kind != quellora::ws::Kind::text) continue;
      auto e = proto::read_event(m->data);
      if (e && pick(*e)) return std::move(*e);
    }
    return std::nullopt;
  }
};

TEST(SourcesEndToEnd, OwnSourceRunsUnencryptedOverLoopback) {
  quellora_test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto window = quellora_test::Child::spawn({test_window_program(), "Source Window", "320", "240"},
                                            fds[1], 1);
  ::close(fds[1]);
  auto window_id = quellora_test::read_line(fds[0], 5s);
  ::close(fds[0]);
  ASSERT_TRUE(window_id) << "test window did not start";

  char tmpl[] = "/tmp/quellora-e2e-sources-XXXXXX";
  Node a{::mkdtemp(tmpl), free_port(SOCK_STREAM), free_port(SOCK_DGRAM), nullptr};
  a.start("recv-a");
  Panel panel;
  ASSERT_TRUE(panel.connect(a.control)) << a.process->err_so_far();

  proto::SourceConfig s;
  s.name = "Local";
  s.enabled = true;
  s.from = "recv-a";
  s.kind = proto::source_kind::App{"TestWindow", "Source Window", false};
  s.video_out = proto::VideoOutput{proto::video_output::Window{}};
  s.bitrate_mbps = 4;
  s.fps = 30;
  panel.send(rq::SaveSource{s});
  auto saved = panel.until(
      [](const proto::Event& e) {
        auto* sc = std::get_if<ev::SourceConfigs>(&e);
        return (sc && !sc->sources.empty()) || std::holds_alternative<ev::Error>(e);
      },
      5s, a);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(std::holds_alternative<ev::SourceConfigs>(*saved))
      << std::get<ev::Error>(*saved).message;
  auto& configs = std::get<ev::SourceConfigs>(*saved);
  ASSERT_EQ(configs.sources.size(), 1u);
  const std::string id = configs.sources[0].id;
  EXPECT_FALSE(id.empty());

  // Pushed about once a second: running, with pictures arriving.
  std::optional<proto::SourceStatus> last;
  auto running = panel.until(
      [&](const proto::Event& e) {
        auto* sc = std::get_if<ev::SourceConfigs>(&e);
        if (!sc || sc->status.empty()) return false;
        last = sc->status[0];
        return last->state == proto::RouteState::running && last->stats.video_fps > 0;
      },
      25s, a);
  ASSERT_TRUE(running) << (last && last->error ? *last->error : "no status") << "\n"
                       << a.process->err_so_far();

  // The node sends to itself: its send route carries the source id as tag.
  auto routes = panel.until(
      [&](const proto::Event& e) {
        auto* r = std::get_if<ev::Routes>(&e);
        if (!r) return false;
        for (auto& info : r->routes)
          if (info.tag == id && info.direction == proto::Direction::send) return true;
        return false;
      },
      5s, a);
  EXPECT_TRUE(routes);

  // Its window exists now: pictures have arrived.
  panel.send(rq::ShowSourceWindow{id});
  auto shown = panel.until(
      [](const proto::Event& e) {
        return std::holds_alternative<ev::SourceConfigs>(e) || std::holds_alternative<ev::Error>(e);
      },
      5s, a);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::holds_alternative<ev::SourceConfigs>(*shown))
      << std::get<ev::Error>(*shown).message;

  a.process->kill();
  std::filesystem::remove_all(a.config);
}

}  // namespace
