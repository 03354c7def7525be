// The road of one source between two nodes on one machine: paired by PIN
// through their control servers, the sender judging the receiver as a remote
// peer (QUELLORA_NO_LOCAL_TRUST=1), an encrypted stream, and recovery after the
// sender is killed and started again.
#include "sources_support.hpp"

namespace sources_e2e {
namespace {

TEST_F(SourcesEndToEnd, PairedSourceRunsEncryptedAndRecoversFromASenderRestart) {
  ServeNode a(node("recv-a"));
  ServeNode b(node("send-b"));  // trusting its own panel while the PIN is shown
  auto pa = Client::open(a.control_port);
  auto pb = Client::open(b.control_port);
  ASSERT_TRUE(pa) << a.child->err_so_far();
  ASSERT_TRUE(pb) << b.child->err_so_far();

  ASSERT_NO_FATAL_FAILURE(
      pair_with(*pa, *pb, "send-b", "127.0.0.1:" + std::to_string(b.control_port), a));

  // From now on the sender judges the receiver as a remote peer.
  b.kill();
  b.env["QUELLORA_NO_LOCAL_TRUST"] = "1";
  b.start();

  pa->send(rq::SaveSource{window_source("send-b")});
  auto running = [&](std::chrono::seconds limit, std::optional<proto::SourceStatus>& last) {
    return pa->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          if (!sc || sc->status.empty()) return false;
          last = sc->status[0];
          return last->state == proto::RouteState::running && last->stats.video_fps > 0;
        },
        limit);
  };
  std::optional<proto::SourceStatus> last;
  // Running at all proves the stream is keyed: the sender refuses a plain one to a peer.
  ASSERT_TRUE(running(30s, last)) << (last && last->error ? *last->error : "no status") << "\n"
                                  << a.child->err_so_far() << b.child->err_so_far();

  b.kill();
  ASSERT_TRUE(pa->until(
      [](const proto::Event& e) {
        auto* sc = std::get_if<ev::SourceConfigs>(&e);
        return sc && !sc->status.empty() && sc->status[0].state != proto::RouteState::running;
      },
      15s));
  b.start();
  ASSERT_TRUE(running(30s, last)) << (last && last->error ? *last->error : "no status");
}

}  // namespace
}  // namespace sources_e2e
