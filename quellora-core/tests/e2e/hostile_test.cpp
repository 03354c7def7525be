// Hostile input from the network: the node runs in this test's private
// namespace, the hostile host in a second one joined to it by a veth pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/netns.hpp"
#include "quellora_test/proc.hpp"
#include "quellora_test/wait.hpp"
#include "support/node.hpp"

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

// One hostile connection of the flood, by its kind; false when it was closed
// on the way.
bool misbehave(int fd, int kind, std::atomic<int>& huge_frames) {
  const auto put = [fd](std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  switch (kind) {
    case 0:  // idle
      return true;
    case 1:  // a head that never ends
      return put("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nSec-WebSocket-Ke");
    case 2:  // garbage
      return put(std::string(4096, '\xFF'));
    default: {
      // A real upgrade, then a frame that announces 16 MiB less one byte and
      // sends only its first MiB.
      if (!put("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        return false;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
      if (!head.starts_with("HTTP/1.1 101")) return false;
      const std::uint64_t len = (16u << 20) - 1;
      std::string frame = {'\x81', '\xFF'};
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(len >> shift);
      frame += std::string(4, '\0');  // mask: the payload goes as it is
      frame += std::string(1 << 20, 'a');
      if (!put(frame)) return false;
      ++huge_frames;
      return true;
    }
  }
}

// Keeps up to `count` hostile connections open toward host:port until `stop`,
// opening new ones as the node closes them. `reaped` counts those the node
// closed after holding them for a second or more: its time limits at work.
void flood(const std::string& host, std::uint16_t port, int count, const std::atomic<bool>& stop,
           std::atomic<int>& attempts, std::atomic<int>& huge_frames, std::atomic<int>& reaped) {
  struct Held {
    quellora::tcp::Fd fd;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Held> held;
  int next_kind = 0;
  while (!stop) {
    while (static_cast<int>(held.size()) < count && !stop) {
      auto fd = quellora::tcp::connect(host, port, 1s);
      ++attempts;
      if (!fd) break;
      (void)quellora::tcp::set_read_timeout(fd->get(), 2s);
      (void)quellora::tcp::set_write_timeout(fd->get(), 2s);
      if (misbehave(fd->get(), next_kind++ % 4, huge_frames))
        held.push_back({std::move(*fd), std::chrono::steady_clock::now()});
    }
    // Drop what the node has closed (or answered: a refusal).
    std::erase_if(held, [&](const Held& h) {
      pollfd p{h.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      const bool closed =
          ::recv(h.fd.get(), buf, sizeof buf, MSG_DONTWAIT) <= 0 || (p.revents & POLLHUP);
      if (closed && std::chrono::steady_clock::now() - h.since >= 1s) ++reaped;
      return closed;
    });
    std::this_thread::sleep_for(50ms);
  }
}

TEST(HostileNetwork, AFloodFromAnotherHostNeitherLocksThePanelOutNorSwellsTheNode) {
  Network net;
  if (!net.root) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_GE(net.far, 0) << "veth pair not made";
  ServeNode node(node_options());
  auto panel = Client::open(node.control_port);
  ASSERT_TRUE(panel) << node.child->err_so_far();
  const pid_t pid = node.child->pid();
  const long before = quellora_test::rss_kib(pid);
  ASSERT_GT(before, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0}, huge_frames{0}, reaped{0};
  std::thread flooder([&] {
    if (::setns(net.far, CLONE_NEWNET) == 0)
      flood(here_addr, node.control_port, 200, stop, attempts, huge_frames, reaped);
  });

  long most = before;
  for (int round = 1; round <= 4; ++round) {
    // Another thousand connections of the flood first; in the last round, the
    // held ones that never finish a head have also timed out and been closed.
    EXPECT_TRUE(quellora_test::eventually(
        [&] { return attempts >= 1000 * round && (round < 4 || reaped >= 4); }, 20s));
    // While the flood holds, a fresh local panel is served, and so is the old one.
    const auto start = std::chrono::steady_clock::now();
    auto fresh = Client::open(node.control_port);
    ASSERT_TRUE(fresh && fresh->info) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
    EXPECT_TRUE(answers_hello(*panel, 1s)) << "round " << round;
    most = std::max(most, quellora_test::rss_kib(pid));
  }
  stop = true;
  flooder.join();
  // The flood reached the node: frames of a huge announced length were taken.
  EXPECT_GE(huge_frames, 1);

  // The caps hold one remote host to 8 connections, each with at most the
  // MiB it sent buffered (a few copies) and a thread: far below a buffer sized
  // by the announced length (8 x 16 MiB) or a thread per flood connection.
  EXPECT_LT(most - before, 64 * 1024) << "KiB before " << before << ", at most " << most;
  EXPECT_TRUE(answers_hello(*panel, 3s));
}

}  // namespace
