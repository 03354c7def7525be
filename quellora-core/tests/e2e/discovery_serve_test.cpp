// Two `quellora serve` processes, each in a network namespace of its own joined
// by a veth pair: they find each other by multicast DNS, and one adds the other
// by its typed address. No display and no sound server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/peers.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"
#include "quellora_test/netns.hpp"
#include "support/node.hpp"

namespace {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;
namespace netns = quellora_test::netns;

// Each namespace has its own ports, so fixed ones cannot clash with other tests.
constexpr std::uint16_t control_port = 47810;
constexpr std::uint16_t media_port = 47811;
const std::string addr_a = "10.77.0.1", addr_b = "10.77.0.2";
const std::string link_local_b = "169.254.77.2";  // announced by b, listed first

// Two fresh namespaces joined by a veth pair, neither of them the machine's
// own. Only these fds hold them, so they vanish once closed and empty.
class Link {
 public:
  Link() {
    std::thread([this] {
      if (!netns::enter(false)) return;
      a_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (a_ >= 0) b_ = netns::veth_peer("qa0", "qb0", addr_a, addr_b);
    }).join();
  }
  ~Link() {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool made() const { return a_ >= 0; }
  bool joined() const { return b_ >= 0; }
  int a() const { return a_; }
  int b() const { return b_; }

 private:
  int a_ = -1, b_ = -1;
};

// One node in its namespace, and its trusted panel: a loopback connection
// without Origin, made inside that namespace.
class Node {
 public:
  Node(int ns, std::string id)
      : id(std::move(id)),
        node({.env = {{"QUELLORA_NODE_ID", this->id},
                      {"PULSE_SERVER", "unix:/nonexistent/no-sound-server"}},
              .netns = ns,
              .control_port = control_port,
              .media_port = media_port}) {
    netns::inside(ns, [&] { panel = quellora_test::Client::open(control_port); });
  }

  void send(const proto::Request& r) { (void)panel->send(r); }

  // The next event that `pick` accepts within `limit`.
  template <class F>
  std::optional<proto::Event> until(F pick, std::chrono::milliseconds limit) {
    return panel->until(pick, limit);
  }

  // Asks for the peer list every 250 ms until `want` holds for it, within `limit`;
  // the last list seen.
  template <class F>
  std::vector<proto::Peer> peers_until(F want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<proto::Peer> last;
    while (std::chrono::steady_clock::now() < end) {
      send(rq::ListPeers{});
      auto e =
          until([](const proto::Event& e) { return std::holds_alternative<ev::Peers>(e); }, 250ms);
      if (!e) continue;
      last = std::get<ev::Peers>(*e).peers;
      if (want(last)) break;
    }
    return last;
  }

  // Ends the node through its control server; its exit code.
  int shut_down() {
    send(rq::Shutdown{});
    return node.child->finish(3s).code;
  }

  std::string saved_text() const {
    std::ifstream in(node.dir.path() + "/manual_peers.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string id;
  quellora_test::ServeNode node;
  std::optional<quellora_test::Client> panel;
};

std::vector<std::string> ids(const std::vector<proto::Peer>& peers) {
  std::vector<std::string> out;
  for (auto& p : peers) out.push_back(p.id);
  return out;
}

std::string error_of(const std::optional<proto::Event>& e) {
  auto* err = e ? std::get_if<ev::Error>(&*e) : nullptr;
  return err ? err->message : "";
}

bool is_error(const proto::Event& e) { return std::holds_alternative<ev::Error>(e); }

// The reply to adding node-b: an error, or a list (the reply, or a later push)
// holding node-b as manual. Earlier pushes do not count.
bool added_or_error(const proto::Event& e) {
  if (auto* p = std::get_if<ev::Peers>(&e))
    for (auto& peer : p->peers)
      if (peer.id == "node-b" && peer.manual) return true;
  return is_error(e);
}

TEST(DiscoveryServe, TwoNodesFindEachOtherAndOneAddsTheOtherByAddress) {
  Link link;
  if (!link.made()) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_TRUE(link.joined()) << "veth pair not made";
  int added_address = -1;
  netns::inside(link.b(), [&] {
    added_address = netns::ip({"addr", "add", link_local_b + "/16", "dev", "qb0"});
  });
  ASSERT_EQ(added_address, 0);
  Node a(link.a(), "node-a");
  Node b(link.b(), "node-b");
  ASSERT_TRUE(a.panel) << a.node.child->err_so_far();
  ASSERT_TRUE(b.panel) << b.node.child->err_so_far();

  // Each lists the other, by multicast over the veth link, and never itself.
  auto only = [](const std::string& id) {
    return [id](const std::vector<proto::Peer>& p) { return ids(p) == std::vector{id}; };
  };
  auto seen_by_a = a.peers_until(only("node-b"), 8s);
  auto seen_by_b = b.peers_until(only("node-a"), 4s);
  ASSERT_EQ(ids(seen_by_a), std::vector<std::string>{"node-b"}) << a.node.child->err_so_far();
  ASSERT_EQ(ids(seen_by_b), std::vector<std::string>{"node-a"}) << b.node.child->err_so_far();
  const std::vector<std::string> addrs_b{link_local_b, addr_b};
  EXPECT_EQ(seen_by_a[0], (proto::Peer{"node-b", "node-b", "linux", addrs_b, control_port, false}));
  EXPECT_EQ(seen_by_b[0],
            (proto::Peer{"node-a", "node-a", "linux", {addr_a}, control_port, false}));

  a.send(rq::SetLanguage{"en"});
  // The probe finds this node itself behind its own address: refused, nothing stored.
  a.send(rq::AddPeer{addr_a + ":" + std::to_string(control_port)});
  EXPECT_EQ(error_of(a.until(is_error, 8s)), "that is this PC's own address");
  EXPECT_EQ(a.saved_text(), "");

  // The other node by its typed address: probed, stored, merged into the
  // discovered entry (marked manual, the equal address not repeated).
  a.send(rq::AddPeer{" " + addr_b + ":" + std::to_string(control_port) + " "});
  auto added = a.until(added_or_error, 8s);
  ASSERT_TRUE(added);
  ASSERT_TRUE(std::holds_alternative<ev::Peers>(*added)) << error_of(added);
  EXPECT_EQ(std::get<ev::Peers>(*added).peers,
            (std::vector<proto::Peer>{{"node-b", "node-b", "linux", addrs_b, control_port, true}}));
  auto saved = proto::read_file<std::vector<quellora::peers::Saved>>(a.saved_text());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(
      *saved,
      (std::vector<quellora::peers::Saved>{{"node-b", "node-b", "linux", addr_b, control_port}}));

  // The other node ends cleanly and withdraws its announcement: it stays
  // listed here as an address-added peer only, with the typed address alone.
  EXPECT_EQ(b.shut_down(), 0);
  auto after = a.peers_until(
      [](const std::vector<proto::Peer>& p) { return p.size() == 1 && p[0].addrs.size() == 1; },
      4s);
  EXPECT_EQ(
      after,
      (std::vector<proto::Peer>{{"node-b", "node-b", "linux", {addr_b}, control_port, true}}));
  EXPECT_EQ(a.shut_down(), 0);
}

}  // namespace
