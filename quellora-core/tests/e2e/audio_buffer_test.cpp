// The base audio delay is one value of the node shared by all its control clients: a change by
// one reaches every other trusted client's `info` while it stays connected.
#include <gtest/gtest.h>

#include "support/node.hpp"

using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

namespace {

std::uint64_t buffer_of(const quellora_protocol::json::Value& info) {
  auto* ms = info.find("audio_buffer_ms");
  return ms ? ms->unsigned_int : 0;
}

// The first `info` within `limit` that carries `ms`.
bool info_with(Client& c, std::uint64_t ms, std::chrono::milliseconds limit) {
  const quellora_test::Deadline deadline(limit);
  while (!deadline.passed()) {
    auto e = c.next_of("info", deadline.left());
    if (e && buffer_of(*e) == ms) return true;
  }
  return false;
}

}  // namespace

TEST(ServeAudioBuffer, ChangeByOneClientReachesTheOthersWithoutReconnecting) {
  ServeNode node({.args = {"--audio-buffer", "120"}});
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto panel = Client::open(node.control_port);
  auto other = Client::open(node.control_port);
  ASSERT_TRUE(panel && other);
  ASSERT_EQ(buffer_of(*other->info), 120u);

  // Each direction, with the node's clamping: the setter's reply and the other's push agree.
  for (auto [setter, watcher, asked, held] :
       {std::tuple{&*panel, &*other, 240u, 240u}, {&*other, &*panel, 5u, 20u}}) {
    auto reply =
        setter->request(R"({"type":"set_audio_buffer","ms":)" + std::to_string(asked) + "}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(Client::type_of(*reply), "info");
    EXPECT_EQ(buffer_of(*reply), held);
    EXPECT_TRUE(info_with(*watcher, held, 3s)) << "no info with " << held << " ms";
  }

  // Unchanged, it is not sent again: pushes carry no info.
  const quellora_test::Deadline quiet(1500ms);
  while (!quiet.passed()) {
    if (auto e = panel->next(quiet.left())) {
      EXPECT_NE(Client::type_of(*e), "info");
    }
  }
}
