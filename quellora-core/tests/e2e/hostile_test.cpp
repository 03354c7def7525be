// Hostile input from the network: the node runs in this test's private
// namespace, the hostile host in a second one joined to it by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/netns.hpp"
#include "quellora_test/wait.hpp"
#include "support/node.hpp"

namespace quellora_protocol {
// Readable failures: a peer as the JSON of its record.
inline void PrintTo(const Peer& p, std::ostream* os) { *os << write_indented(p); }
}  // namespace quellora_protocol

namespace {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
namespace netns = quellora_test::netns;
using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

const std::string here_addr = "10.78.0.1", far_addr = "10.78.0.2";

// This test's private namespace (where the node starts) and a far one joined
// to it; without root neither exists and the test skips.
struct Network {
  Network() {
    root = quellora_test::private_network();
    if (root) far = netns::veth_peer("hq0", "hf0", here_addr, far_addr);
  }
  ~Network() {
    if (far >= 0) ::close(far);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool root = false;
  int far = -1;
};

ServeNode::Options node_options() {
  return {.env = {{"QUELLORA_NODE_ID", "node-a"},
                  {"PULSE_SERVER", "unix:/nonexistent/no-sound-server"}}};
}

// The answer to a `hello`, within `limit`.
bool answers_hello(Client& c, std::chrono::milliseconds limit) {
  c.send(rq::Hello{});
  return c.until([](const proto::Event& e) { return std::holds_alternative<ev::Info>(e); }, limit)
      .has_value();
}

// Asks for the peer list every 250 ms until `want` holds for it, within `limit`;
// the last list seen.
template <class F>
std::vector<proto::Peer> peers_until(Client& c, F want, std::chrono::milliseconds limit) {
  const quellora_test::Deadline deadline(limit);
  std::vector<proto::Peer> last;
  while (!deadline.passed()) {
    c.send(rq::ListPeers{});
    auto e =
        c.until([](const proto::Event& e) { return std::holds_alternative<ev::Peers>(e); }, 250ms);
    if (!e) continue;
    last = std::get<ev::Peers>(*e).peers;
    if (want(last)) break;
  }
  return last;
}

TEST(HostileNetwork, BrokenTextInAnnouncementsNeverCutsAControlConnection) {
  Network net;
  if (!net.root) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_GE(net.far, 0) << "veth pair not made";
  ServeNode node(node_options());
  auto panel = Client::open(node.control_port);
  auto other = Client::open(node.control_port);
  ASSERT_TRUE(panel && other) << node.child->err_so_far();

  // A good service next to one whose texts are broken UTF-8 and one that
  // claims this node's own id.
  std::optional<quellora_test::Child> announcer;
  netns::inside(net.far, [&] {
    announcer.emplace(
        std::vector<std::string>{"/usr/bin/python3",
                                 QUELLORA_SOURCE_DIR "/quellora-core/tests/e2e/hostile_announce.py",
                                 far_addr, "node-a"},
        quellora_test::ChildOptions{.err = quellora_test::Stream::inherit});
  });
  ASSERT_TRUE(announcer->wait_for("announced", 20s));

  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<proto::Peer> want = {
      {"bad-" + fffd, "Bad " + fffd + fffd + " PC", fffd + fffd + fffd, {far_addr}, 45678, false},
      {"good-node", "Good PC", "linux", {far_addr}, 45678, false},
  };
  auto seen = peers_until(
      *panel, [&](const std::vector<proto::Peer>& p) { return p == want; }, 15s);
  EXPECT_EQ(seen, want);
  // Both connections stand, the one that only took pushes too.
  EXPECT_TRUE(answers_hello(*panel, 3s));
  EXPECT_EQ(peers_until(
                *other, [&](const std::vector<proto::Peer>& p) { return p == want; }, 3s),
            want);
  EXPECT_TRUE(answers_hello(*other, 3s));
}

}  // namespace
