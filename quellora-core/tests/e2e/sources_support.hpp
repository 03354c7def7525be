#pragma once

// What the sources end-to-end tests share: nodes on the test's display, a window of our own
// to send, and the source that sends it.
#include <gtest/gtest.h>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/xvfb.hpp"
#include "support/node.hpp"
#include "support/window.hpp"

namespace sources_e2e {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

// Each test has a network namespace of its own (root), an Xvfb, and a window on it to send.
class SourcesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes of our own keep their multicast discovery inside a namespace of their own.
    if (!quellora_test::private_network()) GTEST_SKIP() << "needs a network namespace (root)";
    xvfb.emplace();
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    window = quellora_test::open_test_window({"Source Window", "320", "240"});
    ASSERT_NE(window.id, 0u) << "test window did not start";
  }

  // A node of id `id` that captures from the test's display and plays no sound.
  ServeNode::Options node(const std::string& id) const {
    return {.env = {{"QUELLORA_NODE_ID", id},
                    {"DISPLAY", xvfb->display()},
                    {"SDL_AUDIODRIVER", "dummy"}}};
  }

  std::optional<quellora_test::Xvfb> xvfb;
  quellora_test::TestWindow window;
};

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

inline bool is_error(const proto::Event& e) { return std::holds_alternative<ev::Error>(e); }

// Pairs the receiver (its client `pa`) with the sender `id` at `address` through both control
// servers: the receiver adds the address and begins, the sender shows the PIN, the receiver
// types it.
inline void pair_with(Client& pa, Client& pb, const std::string& id, const std::string& address,
                      ServeNode& a) {
  pa.send(rq::AddPeer{address});
  auto added = pa.until(
      [&](const proto::Event& e) {
        if (auto* p = std::get_if<ev::Peers>(&e))
          for (auto& peer : p->peers)
            if (peer.id == id) return true;
        return is_error(e);
      },
      10s);
  ASSERT_TRUE(added);
  ASSERT_TRUE(std::holds_alternative<ev::Peers>(*added)) << std::get<ev::Error>(*added).message;

  pa.send(rq::PairBegin{id});
  auto begun = pa.until(
      [&](const proto::Event& e) {
        auto* p = std::get_if<ev::Pairing>(&e);
        return (p && p->outgoing && p->outgoing->peer_id == id) || is_error(e);
      },
      5s);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(std::holds_alternative<ev::Pairing>(*begun)) << std::get<ev::Error>(*begun).message;

  std::string pin;
  auto shown = pb.until(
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
    pa.until(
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
  pa.send(rq::PairPin{id, pin});
  ASSERT_TRUE(pa.until(
      [](const proto::Event& e) {
        auto* p = std::get_if<ev::Pairing>(&e);
        return p && p->outgoing && p->outgoing->state == proto::PairOutgoingState::done;
      },
      10s))
      << a.child->err_so_far();
}

}  // namespace sources_e2e
