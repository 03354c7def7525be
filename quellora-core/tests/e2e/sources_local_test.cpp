// The road of one source on one machine: a `quellora serve` of its own under an
// Xvfb of its own, a window of our own, and a source of the node's own id that
// the node asks of itself, unencrypted over loopback.
#include "sources_support.hpp"

namespace sources_e2e {
namespace {

TEST_F(SourcesEndToEnd, OwnSourceRunsUnencryptedOverLoopback) {
  ServeNode a(node("recv-a"));
  auto panel = Client::open(a.control_port);
  ASSERT_TRUE(panel) << a.child->err_so_far();

  panel->send(rq::SaveSource{window_source("recv-a")});
  auto saved = panel->until(
      [](const proto::Event& e) {
        auto* sc = std::get_if<ev::SourceConfigs>(&e);
        return (sc && !sc->sources.empty()) || std::holds_alternative<ev::Error>(e);
      },
      5s);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(std::holds_alternative<ev::SourceConfigs>(*saved))
      << std::get<ev::Error>(*saved).message;
  const std::string id = std::get<ev::SourceConfigs>(*saved).sources.at(0).id;
  EXPECT_FALSE(id.empty());

  // Pushed about once a second: running, with pictures arriving.
  std::optional<proto::SourceStatus> last;
  auto running = panel->until(
      [&](const proto::Event& e) {
        auto* sc = std::get_if<ev::SourceConfigs>(&e);
        if (!sc || sc->status.empty()) return false;
        last = sc->status[0];
        return last->state == proto::RouteState::running && last->stats.video_fps > 0;
      },
      25s);
  ASSERT_TRUE(running) << (last && last->error ? *last->error : "no status") << "\n"
                       << a.child->err_so_far();

  // The node sends to itself: its send route carries the source id as tag.
  auto routes = panel->until(
      [&](const proto::Event& e) {
        auto* r = std::get_if<ev::Routes>(&e);
        if (!r) return false;
        for (auto& info : r->routes)
          if (info.tag == id && info.direction == proto::Direction::send) return true;
        return false;
      },
      5s);
  EXPECT_TRUE(routes);

  // Its window exists now: pictures have arrived.
  panel->send(rq::ShowSourceWindow{id});
  auto shown = panel->until(
      [](const proto::Event& e) {
        return std::holds_alternative<ev::SourceConfigs>(e) || std::holds_alternative<ev::Error>(e);
      },
      5s);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::holds_alternative<ev::SourceConfigs>(*shown))
      << std::get<ev::Error>(*shown).message;
}

}  // namespace
}  // namespace sources_e2e
