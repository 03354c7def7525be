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

}  // namespace sources_e2e
