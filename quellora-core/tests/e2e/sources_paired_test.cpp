// The road of one source between two nodes on one machine: paired by PIN
// through their control servers, the sender judging the receiver as a remote
// peer (QUELLORA_NO_LOCAL_TRUST=1), an encrypted stream, and recovery after the
// sender is killed and started again.
#include "sources_support.hpp"

namespace sources_e2e {
namespace {

bool is_error(const proto::Event& e) { return std::holds_alternative<ev::Error>(e); }

// The reply to add_peer: the peer list with the sender in it, or an error.
bool peer_added(const proto::Event& e) {
  auto* p = std::get_if<ev::Peers>(&e);
  if (p)
    for (auto& peer : p->peers)
      if (peer.id == "send-b") return true;
  return is_error(e);
}

// The reply to pair_begin: the outgoing pairing toward the sender, or an error.
bool pairing_begun(const proto::Event& e) {
  auto* p = std::get_if<ev::Pairing>(&e);
  return (p && p->outgoing && p->outgoing->peer_id == "send-b") || is_error(e);
}

TEST_F(SourcesEndToEnd, PairedSourceRunsEncryptedAndRecoversFromASenderRestart) {
  ServeNode a(node("recv-a"));
  ServeNode b(node("send-b"));  // trusting its own panel while the PIN is shown
  auto pa = Client::open(a.control_port);
  auto pb = Client::open(b.control_port);
  ASSERT_TRUE(pa) << a.child->err_so_far();
  ASSERT_TRUE(pb) << b.child->err_so_far();

  pa->send(rq::AddPeer{"127.0.0.1:" + std::to_string(b.control_port)});
  auto added = pa->until(peer_added, 10s);
  ASSERT_TRUE(added);
  ASSERT_TRUE(std::holds_alternative<ev::Peers>(*added)) << std::get<ev::Error>(*added).message;

  pa->send(rq::PairBegin{"send-b"});
  auto begun = pa->until(pairing_begun, 5s);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(std::holds_alternative<ev::Pairing>(*begun)) << std::get<ev::Error>(*begun).message;

  std::string pin;
  auto shown = pb->until(
      [&](const proto::Event& e) {
        auto* p = std::get_if<ev::Pairing>(&e);
        if (!p || !p->incoming) return false;
        pin = p->incoming->pin;
        return true;
      },
      10s);
  if (!shown) {
    // The sender could not take the request: say why.
    std::optional<std::string> why;
    pa->until(
        [&](const proto::Event& e) {
          auto* p = std::get_if<ev::Pairing>(&e);
          if (!p || !p->outgoing || p->outgoing->state != proto::PairOutgoingState::failed)
            return false;
          why = p->outgoing->error.value_or("");
          return true;
        },
        3s);
    FAIL() << "no PIN shown on the sender" << (why ? ": " + *why : std::string());
  }
  pa->send(rq::PairPin{"send-b", pin});
  ASSERT_TRUE(pa->until(
      [](const proto::Event& e) {
        auto* p = std::get_if<ev::Pairing>(&e);
        return p && p->outgoing && p->outgoing->state == proto::PairOutgoingState::done;
      },
      10s))
      << a.child->err_so_far();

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
