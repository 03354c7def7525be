/*
 * Tests the mDNS responder without sockets or real waiting: time is a parameter, messages are
 * handed to on_message, and what it wants to send is collected from poll. Harness owns one
 * responder and a simulated clock, steps it and logs each outgoing message with its time. A test
 * usually runs past probing and announcing, empties the log with take, feeds in a message and then
 * checks what was sent, when and to whom. Names, addresses and ports expected by the tests come
 * from config and interfaces, so a change there changes many checks.
 */
#include "responder.hpp"

#include <gtest/gtest.h>

namespace {

namespace dns = quellora_discovery::dns;
namespace mdns = quellora_discovery::mdns;
using mdns::Clock;
using std::chrono::milliseconds;

// An arbitrary fixed start, an hour past the clock's epoch, so runs do not depend on the real
// time.
const Clock::time_point t0{std::chrono::hours(1)};
// Sends from the mDNS port, which marks it as a full mDNS node; the one-shot resolver further down
// uses port 40000 instead.
const mdns::Endpoint peer{{10, 0, 0, 9}, mdns::kPort};

mdns::Responder::Config config() {
  return {"node-a",
          "_quellora._tcp.local",
          "Studio-PC",
          47800,
          {"id=node-a", "name=Studio PC", "os=linux", "version=0.0.0"}};
}

// The 2 is the interface index. Tests pass the same number to on_message and expect it in
// Outgoing::interface.
std::vector<mdns::Interface> interfaces() { return {{2, "eth0", {{10, 0, 0, 5}}}}; }

struct Sent {
  Clock::time_point at;
  mdns::Outgoing out;
};

// Drives the responder in 5 ms steps and records what it sends.
struct Harness {
  // Must stay above r: members are built in declaration order and the responder is constructed
  // from it. The fixed seed makes the random delays repeat from run to run.
  mdns::Rng rng{7};
  mdns::Responder r{config(), rng, t0};
  Clock::time_point now = t0;
  std::vector<Sent> sent;

  Harness() { r.set_interfaces(interfaces(), t0); }

  void run_until(Clock::time_point end) {
    // The end is included, and now is left one step past it, at a time not yet polled: run_for(300
    // ms) from t0 polls 0 to 300 and leaves now at 305.
    for (; now <= end; now += milliseconds(5)) {
      for (auto& o : r.poll(now)) sent.push_back({now, std::move(o)});
    }
  }
  void run_for(milliseconds d) { run_until(now + d); }
  // Leaves the log empty, so the next check sees just what was sent after this call.
  std::vector<Sent> take() { return std::exchange(sent, {}); }
};

// Gives the first match or null. The pointer leads into rs, so the list has to outlive it.
const dns::Record* find(const std::vector<dns::Record>& rs, dns::Type type) {
  for (const auto& r : rs) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

dns::Message query(std::string name, dns::Type type) {
  dns::Message q;
  q.questions.push_back({std::move(name), type, dns::kClassIn, false});
  return q;
}

TEST(Responder, ProbesThreeTimesThenAnnouncesTwice) {
  Harness h;
  // Long enough for the whole start: up to 250 ms of delay, three probes 250 ms apart and two
  // announcements a second apart. A sixth message would fail the count.
  h.run_until(t0 + milliseconds(4000));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    const auto& m = sent[i].out.message;
    EXPECT_FALSE(m.response());
    // Both names are claimed at once, the instance and the host. The authority section carries the
    // data we intend to use, which lets another node probing at the same moment compare it with
    // its own.
    ASSERT_EQ(m.questions.size(), 2u);
    EXPECT_EQ(m.questions[0].name, "node-a._quellora._tcp.local");
    EXPECT_EQ(m.questions[1].name, "Studio-PC.local");
    EXPECT_FALSE(m.questions[0].unicast);  // sockets share the port: no unicast answers
    EXPECT_TRUE(find(m.authorities, dns::kSrv) && find(m.authorities, dns::kA));
    if (i > 0) {
      EXPECT_GE(sent[i].at - sent[i - 1].at, milliseconds(250));
    }
  }
  // The first probe waits a random time of up to 250 ms; the extra 5 ms is the harness step.
  EXPECT_LE(sent[0].at - t0, milliseconds(255));
  for (int i = 3; i < 5; ++i) {
    const auto& m = sent[i].out.message;
    EXPECT_TRUE(m.response());
    EXPECT_EQ(sent[i].out.interface, 2);
    const auto* ptr = find(m.answers, dns::kPtr);
    const auto* srv = find(m.answers, dns::kSrv);
    const auto* txt = find(m.answers, dns::kTxt);
    const auto* a = find(m.answers, dns::kA);
    ASSERT_TRUE(ptr && srv && txt && a);
    EXPECT_EQ(std::get<dns::Ptr>(ptr->data), "node-a._quellora._tcp.local");
    EXPECT_EQ(ptr->ttl, 4500u);
    // The PTR name is shared by all nodes of the service, so a flush bit would make listeners drop
    // the other nodes' entries. SRV, TXT and A belong to this node alone and do carry it.
    EXPECT_FALSE(ptr->cache_flush);
    EXPECT_EQ(std::get<dns::Srv>(srv->data), (dns::Srv{0, 0, 47800, "Studio-PC.local"}));
    EXPECT_EQ(srv->ttl, 120u);
    EXPECT_TRUE(srv->cache_flush && txt->cache_flush && a->cache_flush);
    EXPECT_EQ(std::get<dns::Txt>(txt->data), config().txt);
    EXPECT_EQ(std::get<dns::Ipv4>(a->data), (dns::Ipv4{10, 0, 0, 5}));
  }
  EXPECT_GE(sent[4].at - sent[3].at, milliseconds(1000));
  EXPECT_TRUE(h.r.established());
}

TEST(Responder, AnswersQueriesOnceEstablishedWithKnownAnswerSuppression) {
  Harness h;
  // Asked at the very start, before the names are settled; in the 300 ms that follow, just probes
  // may go out.
  h.r.on_message(query("_quellora._tcp.local", dns::kPtr), 2, peer, h.now);
  h.run_for(milliseconds(300));
  for (const auto& s : h.take()) EXPECT_FALSE(s.out.message.response()) << "answered while probing";
  h.run_for(milliseconds(3000));
  h.take();

  struct Case {
    const char* what;
    dns::Message q;
    std::vector<dns::Type> answers;
    bool delayed;
  };
  // A query that already lists our PTR with the given remaining TTL. The limit is half of 4500,
  // which is 2250: 2300 silences the answer and 2000 does not. The target is in upper case, so
  // record data must be matched without regard to case.
  auto known = [](std::uint32_t ttl) {
    auto q = query("_quellora._tcp.local", dns::kPtr);
    dns::Record r;
    r.name = "_quellora._tcp.local";
    r.type = dns::kPtr;
    r.ttl = ttl;
    r.data = dns::Ptr("NODE-A._quellora._tcp.local");
    q.answers.push_back(r);
    return q;
  };
  // delayed marks answers from shared PTR records, which wait a random time so that several nodes
  // do not reply together. Records that are ours alone go out at once. The AAAA question gets
  // silence because the host has just an IPv4 address.
  const std::vector<Case> cases = {
      {"browse", query("_quellora._tcp.local", dns::kPtr), {dns::kPtr}, true},
      {"browse, any type, other case", query("_QUELLORA._tcp.local", dns::kAny), {dns::kPtr}, true},
      {"known with most of its life", known(2300), {}, false},
      {"known but old", known(2000), {dns::kPtr}, true},
      {"instance SRV", query("node-a._quellora._tcp.local", dns::kSrv), {dns::kSrv}, false},
      {"instance ANY",
       query("node-a._quellora._tcp.local", dns::kAny),
       {dns::kSrv, dns::kTxt},
       false},
      {"host A", query("studio-pc.local", dns::kA), {dns::kA}, false},
      {"service list", query("_services._dns-sd._udp.local", dns::kPtr), {dns::kPtr}, true},
      {"someone else", query("other._quellora._tcp.local", dns::kAny), {}, false},
      {"AAAA of our host", query("Studio-PC.local", dns::kAaaa), {}, false},
  };
  // The cases share one harness and follow each other 205 ms apart, so an answer has to come even
  // if the same record was sent for the case before. The 200 ms window is longer than the largest
  // delay.
  for (const auto& c : cases) {
    const auto asked = h.now;
    h.r.on_message(c.q, 2, peer, asked);
    h.run_for(milliseconds(200));
    auto sent = h.take();
    if (c.answers.empty()) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const auto& m = sent[0].out.message;
    EXPECT_TRUE(m.response()) << c.what;
    EXPECT_FALSE(sent[0].out.to) << c.what;
    std::vector<dns::Type> types;
    for (const auto& r : m.answers) types.push_back(static_cast<dns::Type>(r.type));
    EXPECT_EQ(types, c.answers) << c.what;
    const auto delay = sent[0].at - asked;
    if (c.delayed) {
      EXPECT_GE(delay, milliseconds(20)) << c.what;
      // 120 ms at most, plus one step of 5 ms.
      EXPECT_LE(delay, milliseconds(125)) << c.what;
    } else {
      EXPECT_LE(delay, milliseconds(5)) << c.what;
    }
    // Chosen by the text of what: a case whose label no longer begins with "browse" loses this
    // check. The extra records spare the asker follow-up queries for port, properties and address.
    if (c.answers[0] == dns::kPtr && std::string(c.what).starts_with("browse")) {
      EXPECT_TRUE(find(m.additionals, dns::kSrv) && find(m.additionals, dns::kTxt) &&
                  find(m.additionals, dns::kA))
          << c.what;
    }
  }
}

TEST(Responder, AnswersAOneShotResolverDirectly) {
  Harness h;
  h.run_for(milliseconds(3000));
  h.take();
  auto q = query("node-a._quellora._tcp.local", dns::kSrv);
  q.id = 0x1234;
  const mdns::Endpoint resolver{{10, 0, 0, 9}, 40000};
  h.r.on_message(q, 2, resolver, h.now);
  // Polled at the time of the question, so the reply may not be delayed.
  auto sent = h.r.poll(h.now);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, resolver);
  EXPECT_EQ(sent[0].message.id, 0x1234);
  // A plain DNS resolver matches a reply by id and question, so both are repeated. It gets a TTL
  // of 10 instead of 120, and no flush bit, which it would read as part of the class.
  EXPECT_EQ(sent[0].message.questions, q.questions);
  ASSERT_EQ(sent[0].message.answers.size(), 1u);
  EXPECT_EQ(sent[0].message.answers[0].ttl, 10u);
  EXPECT_FALSE(sent[0].message.answers[0].cache_flush);
}

// Another host's claim to a name. As a probe it is a query with the address in the authority
// section, a claim still being tested; otherwise it is a response that states the address as fact.
dns::Message foreign_host(dns::Ipv4 addr, bool probe, std::string host = "Studio-PC.local") {
  dns::Message m;
  dns::Record a;
  a.name = host;
  a.type = dns::kA;
  a.ttl = 120;
  a.data = addr;
  if (probe) {
    m.questions.push_back({host, dns::kAny, dns::kClassIn, false});
    m.authorities.push_back(a);
  } else {
    m.flags = dns::kResponseFlags;
    m.answers.push_back(a);
  }
  return m;
}

TEST(Responder, HostNameTakenElsewhereIsRenamed) {
  Harness h;
  // Still probing at this point: three probes 250 ms apart need at least 500 ms.
  h.run_for(milliseconds(300));
  h.r.on_message(foreign_host({10, 0, 0, 5}, false), 2, peer, h.now);  // our own address: fine
  EXPECT_EQ(h.r.host_name(), "Studio-PC.local");
  h.r.on_message(foreign_host({10, 0, 0, 7}, false), 2, peer, h.now);
  EXPECT_EQ(h.r.host_name(), "Studio-PC-2.local");
  h.take();
  h.run_for(milliseconds(4000));
  auto sent = h.take();
  ASSERT_EQ(sent.size(), 5u);  // probes the new name afresh
  EXPECT_EQ(sent[0].out.message.questions[1].name, "Studio-PC-2.local");
  // The SRV target has to follow the rename, or the service would point at the other host.
  EXPECT_EQ(std::get<dns::Srv>(find(sent[4].out.message.answers, dns::kSrv)->data).target,
            "Studio-PC-2.local");
  // Established, a second clash moves on to the next number.
  h.r.on_message(foreign_host({10, 0, 0, 8}, false, "studio-pc-2.local"), 2, peer, h.now);
  EXPECT_EQ(h.r.host_name(), "Studio-PC-3.local");
}

TEST(Responder, SimultaneousProbesAreSettledByTheLaterData) {
  for (const auto& [theirs, we_lose] : std::vector<std::pair<dns::Ipv4, bool>>{
           {{10, 0, 0, 9}, true}, {{10, 0, 0, 1}, false}, {{10, 0, 0, 5}, false}}) {
    Harness h;
    h.run_for(milliseconds(260));
    h.take();
    h.r.on_message(foreign_host(theirs, true), 2, peer, h.now);
    h.run_for(milliseconds(900));
    const auto probes = h.take().size();
    // Giving way means staying silent for longer than these 900 ms and then trying again. It is
    // not a rename, so the host name stays the same in all three cases.
    EXPECT_EQ(probes == 0, we_lose) << int(theirs[3]);
    EXPECT_EQ(h.r.host_name(), "Studio-PC.local");
  }
}

TEST(Responder, AddressChangeReannouncesAndGoodbyeWithdrawsAll) {
  Harness h;
  h.run_for(milliseconds(4000));
  h.take();
  h.r.set_interfaces({{2, "eth0", {{10, 0, 0, 6}}}, {3, "eth1", {{169, 254, 1, 1}}}}, h.now);
  h.run_for(milliseconds(1500));
  auto sent = h.take();
  // Four messages and no probes: a new address does not put the names in question again.
  ASSERT_EQ(sent.size(), 4u);  // twice on each interface
  for (const auto& s : sent) {
    std::vector<std::pair<dns::Ipv4, std::uint32_t>> a;
    for (const auto& r : s.out.message.answers) {
      if (r.type == dns::kA) a.push_back({std::get<dns::Ipv4>(r.data), r.ttl});
    }
    if (s.out.interface == 3) {
      EXPECT_EQ(a, (decltype(a){{{169, 254, 1, 1}, 120}}));
    } else if (&s == &sent.front()) {
      // The old address goes out once with TTL 0, ahead of the new one, so that listeners drop it.
      // Interface 3 never announced it and has nothing to withdraw.
      EXPECT_EQ(a, (decltype(a){{{10, 0, 0, 5}, 0}, {{10, 0, 0, 6}, 120}}));
    } else {
      EXPECT_EQ(a, (decltype(a){{{10, 0, 0, 6}, 120}}));
    }
  }
  auto bye = h.r.goodbye();
  // One message per interface, each with PTR, SRV, TXT and that interface's address, at TTL 0.
  ASSERT_EQ(bye.size(), 2u);
  for (const auto& o : bye) {
    EXPECT_EQ(o.message.answers.size(), 4u);
    for (const auto& r : o.message.answers) EXPECT_EQ(r.ttl, 0u);
  }
  // After goodbye the responder stays silent, even to a question it would have answered before; a
  // reply would bring the withdrawn records back.
  h.r.on_message(query("_quellora._tcp.local", dns::kPtr), 2, peer, h.now);
  h.run_for(milliseconds(3000));
  EXPECT_TRUE(h.take().empty());
}

}  // namespace
