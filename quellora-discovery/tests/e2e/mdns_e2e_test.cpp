// Discovery between real sockets, always inside network namespaces that the
// test makes: loopback with multicast switched on, or a veth pair.
#include <gtest/gtest.h>

#include "quellora_discovery/discovery.hpp"
#include "quellora_test/netns.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace netns = quellora_test::netns;
using quellora_discovery::Discovery;
using quellora_protocol::NodeInfo;
using quellora_protocol::Peer;
using quellora_test::eventually;

NodeInfo node(std::string id, std::string name) {
  NodeInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  info.os = "linux";
  info.version = "0.0.0";
  return info;
}

// Sets rescan to 200 ms whatever the caller passed and keeps the other tuning fields. A failed
// start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value,
// and gives null, so callers check the pointer.
std::unique_ptr<Discovery> start(const NodeInfo& info, std::uint16_t port,
                                 Discovery::Tuning tuning = {}) {
  tuning.rescan = 200ms;
  auto d = Discovery::start(info, port, tuning);
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? std::move(*d) : nullptr;
}

// Keeps the order of peers(), so comparing the result with a vector checks the order as well as
// the members.
std::vector<std::string> ids(const Discovery& d) {
  std::vector<std::string> out;
  for (const auto& p : d.peers()) out.push_back(p.id);
  return out;
}

class MulticastNamespace : public ::testing::Test {
 protected:
  // Runs before each test body, so the namespace is entered before a node opens its sockets. A
  // skip here also skips the body.
  void SetUp() override {
    if (!netns::enter()) GTEST_SKIP() << "needs root for a network namespace";
  }
};

TEST_F(MulticastNamespace, TwoNodesSeeEachOtherAndNotThemselves) {
  auto a = start(node("node-a", "Studio A"), 47000);
  auto b = start(node("node-b", "Booth B"), 47001);
  ASSERT_TRUE(a && b);
  // The two directions finish independently, so one wait covers both. Comparing whole lists also
  // proves that neither node lists itself.
  ASSERT_TRUE(eventually(
      [&] {
        return ids(*a) == std::vector<std::string>{"node-b"} &&
               ids(*b) == std::vector<std::string>{"node-a"};
      },
      5s));
  EXPECT_EQ(a->peers()[0], (Peer{"node-b", "Booth B", "linux", {"127.0.0.1"}, 47001, false}));
  EXPECT_EQ(b->peers()[0], (Peer{"node-a", "Studio A", "linux", {"127.0.0.1"}, 47000, false}));

  // A third node comes in between: the list stays in id order.
  auto c = start(node("node-aa", "C"), 47002);
  // On b the newcomer goes behind node-a; b's own id stays out of the list.
  ASSERT_TRUE(eventually(
      [&] {
        return ids(*b) == std::vector<std::string>{"node-a", "node-aa"};
      },
      5s));
}

TEST_F(MulticastNamespace, GoodbyeRemovesAndExpiryRemovesASilentNode) {
  auto a = start(node("node-a", "A"), 47000);
  auto b = start(node("node-b", "B"), 47001);
  // With goodbye off, nothing tells node-a that this node has left. The 2-second life must then
  // run out within the 5-second wait at the end of the test.
  Discovery::Tuning silent;
  silent.goodbye = false;
  silent.ttl_short = 2;
  auto c = start(node("node-c", "C"), 47002, silent);
  ASSERT_TRUE(eventually(
      [&] {
        return ids(*a) == std::vector<std::string>{"node-b", "node-c"};
      },
      5s));
  // Two nodes are listed at this point, so the check also shows that a goodbye removes its sender
  // and leaves node-c in place.
  b.reset();
  ASSERT_TRUE(eventually([&] { return ids(*a) == std::vector<std::string>{"node-c"}; }, 3s));
  c.reset();  // like a killed process: no goodbye, its records run out
  EXPECT_TRUE(eventually([&] { return ids(*a).empty(); }, 5s));
}

TEST_F(MulticastNamespace, WithdrawSaysGoodbyeButKeepsWhatWasFound) {
  auto a = start(node("node-a", "A"), 47000);
  auto b = start(node("node-b", "B"), 47001);
  ASSERT_TRUE(eventually(
      [&] {
        return ids(*a) == std::vector<std::string>{"node-b"} &&
               ids(*b) == std::vector<std::string>{"node-a"};
      },
      5s));
  b->withdraw();
  b->withdraw();  // a second time changes nothing
  // Waiting for node-a's list to empty comes first: it proves the goodbye has arrived before b's
  // own list is checked. b is still alive, unlike after a reset.
  EXPECT_TRUE(eventually([&] { return ids(*a).empty(); }, 3s));
  EXPECT_EQ(ids(*b), std::vector<std::string>{"node-a"});
}

TEST_F(MulticastNamespace, ChangedNameAndPortAreSeen) {
  auto a = start(node("node-a", "A"), 47000);
  // Without a goodbye node-a still holds the old entry when the new node appears, so it has to
  // update that entry instead of adding a fresh one.
  Discovery::Tuning silent;
  silent.goodbye = false;
  auto b = start(node("node-b", "Old name"), 47001, silent);
  ASSERT_TRUE(
      eventually([&] { return a->peers().size() == 1 && a->peers()[0].name == "Old name"; }, 5s));
  // The reset must be its own step. Assigning directly would start the new node first and destroy
  // the old one afterwards, so both would run at once under the same id.
  b.reset();  // gone without goodbye, back at once under another name and port
  b = start(node("node-b", "New name"), 47009);
  EXPECT_TRUE(eventually(
      [&] {
        // One snapshot, so that size, name and port are all read from the same list.
        auto p = a->peers();
        return p.size() == 1 && p[0].name == "New name" && p[0].control_port == 47009;
      },
      5s));
}

TEST_F(MulticastNamespace, PythonZeroconfResolvesOurService) {
  auto a = start(node("node-a", "Studio A"), 47123);
  ASSERT_TRUE(a);
  const std::string line =
      quellora_test::run(
          {"/usr/bin/python3", QUELLORA_DISCOVERY_E2E_DIR "/zc_browse.py", "127.0.0.1"}, {}, 15s)
          .out;
  // The whole output is compared, so key order and the final newline count. The server name is the
  // display name with its space turned into a hyphen, and names end in a dot here, unlike in our
  // own records.
  EXPECT_EQ(line,
            "{\"addresses\": [\"127.0.0.1\"], \"name\": \"node-a._quellora._tcp.local.\", "
            "\"port\": 47123, \"properties\": {\"id\": \"node-a\", \"name\": \"Studio A\", "
            "\"os\": \"linux\", \"version\": \"0.0.0\"}, \"server\": \"Studio-A.local.\"}\n");
}

TEST_F(MulticastNamespace, WeResolveAServiceThatPythonZeroconfAnnounces) {
  // Held in a local so that it lasts until the test ends. Its error output is inherited, which
  // puts a script failure into the test log.
  quellora_test::Child announcer(
      {"/usr/bin/python3", QUELLORA_DISCOVERY_E2E_DIR "/zc_announce.py", "127.0.0.1"},
      {.out = quellora_test::Stream::discard, .err = quellora_test::Stream::inherit});
  ASSERT_TRUE(announcer.running());
  auto a = start(node("node-a", "A"), 47000);
  ASSERT_TRUE(a);
  // Allows 10 s, twice the usual wait, because a Python interpreter has to start before anything
  // is announced.
  ASSERT_TRUE(eventually([&] { return !a->peers().empty(); }, 10s));
  EXPECT_EQ(a->peers()[0], (Peer{"py-node", "Python Node", "linux", {"127.0.0.1"}, 45678, false}));
}

TEST(VethNamespaces, NodesOnTwoLinksListEachOthersAddress) {
  // Not a MulticastNamespace test, because that fixture calls enter() with its default argument
  // and this one needs false.
  if (!netns::enter(false)) GTEST_SKIP() << "needs root for a network namespace";
  const int far = netns::veth_peer("qa0", "qb0", "10.77.0.1", "10.77.0.2");
  ASSERT_GE(far, 0);
  // Loopback here carries no multicast: the nodes meet over the veth link only.
  auto a = start(node("node-a", "Same"), 47000);
  std::unique_ptr<Discovery> b;
  // A socket belongs to the namespace of the thread that creates it, so b has to be started inside
  // the far one. The pointer is declared outside so that the node outlives this call. Both nodes
  // are named "Same", which leaves the id to tell them apart.
  netns::inside(far, [&] { b = start(node("node-b", "Same"), 47001); });
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return a->peers().size() == 1 && b->peers().size() == 1; }, 6s));
  EXPECT_EQ(a->peers()[0].addrs, std::vector<std::string>{"10.77.0.2"});
  EXPECT_EQ(b->peers()[0].addrs, std::vector<std::string>{"10.77.0.1"});
  // An address added on the far side is announced again and seen here.
  netns::inside(far, [&] { netns::ip({"addr", "add", "169.254.9.9/16", "dev", "qb0"}); });
  // The comparison includes order: the added link-local address is expected ahead of the first
  // one.
  EXPECT_TRUE(eventually(
      [&] {
        return a->peers().size() == 1 &&
               a->peers()[0].addrs == std::vector<std::string>{"169.254.9.9", "10.77.0.2"};
      },
      5s));
  b.reset();
  close(far);
}

}  // namespace
