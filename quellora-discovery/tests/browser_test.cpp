/*
 * Runs mdns::Browser on a simulated clock and checks the queries it sends and the events it
 * reports. Announce builds a service's response with chosen pieces changed or left out, and
 * Harness feeds it in, moves the time and collects the results. The helpers resolved() and
 * removed() derive the expected event from the same Announce, so whole events are compared. A test
 * clears the collected lists before the step it wants to observe.
 */
#include "browser.hpp"

#include <gtest/gtest.h>

namespace {

namespace dns = quellora_discovery::dns;
namespace mdns = quellora_discovery::mdns;
using mdns::BrowseEvent;
using mdns::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0{std::chrono::hours(1)};
constexpr const char* kType = "_quellora._tcp.local";

dns::Record rec(std::string name, dns::Type type, std::uint32_t ttl, auto data, bool flush) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// The defaults describe a complete service. Clearing a flag or emptying addrs leaves that record
// out of the message, which is how tests deliver a service in pieces.
struct Announce {
  std::string instance = "node-b";
  std::string host = "pc-b.local";
  std::uint16_t port = 47800;
  dns::Txt txt = {"id=node-b", "name=B"};
  std::vector<dns::Ipv4> addrs = {{10, 0, 0, 7}};
  std::uint32_t ttl_long = 4500;
  std::uint32_t ttl_short = 120;
  bool ptr = true, srv = true, with_txt = true;

  dns::Message message() const {
    dns::Message m;
    m.flags = dns::kResponseFlags;
    const std::string full = instance + "." + kType;
    if (ptr) m.answers.push_back(rec(kType, dns::kPtr, ttl_long, dns::Ptr(full), false));
    if (srv)
      m.additionals.push_back(rec(full, dns::kSrv, ttl_short, dns::Srv{0, 0, port, host}, true));
    if (with_txt) m.additionals.push_back(rec(full, dns::kTxt, ttl_long, txt, true));
    for (const auto& a : addrs) m.additionals.push_back(rec(host, dns::kA, ttl_short, a, true));
    return m;
  }
  // The same records with TTL 0, which in multicast DNS withdraws them.
  Announce goodbye() const {
    Announce g = *this;
    g.ttl_long = g.ttl_short = 0;
    return g;
  }
};

// The fixed seed makes the browser's random delays repeat from run to run. hear() delivers at the
// current time without moving it; only run_for() does.
struct Harness {
  mdns::Rng rng{3};
  mdns::Browser b{kType, rng, t0};
  Clock::time_point now = t0;
  std::vector<std::pair<Clock::time_point, dns::Message>> queries;
  std::vector<BrowseEvent> events;

  Harness() { b.set_interfaces({{2, "eth0", {{10, 0, 0, 5}}}}, t0); }

  void hear(const Announce& a) {
    b.on_message(a.message(), now);
    collect();
  }
  void collect() {
    for (auto& e : b.take_events()) events.push_back(std::move(e));
  }
  void run_for(Clock::duration d) {
    const auto end = now + d;
    while (now < end) {
      // Jumps straight to the browser's next wakeup, but by at least 1 ms, so that a wakeup
      // already past cannot stall the loop, and never beyond the end. For a 200 ms run with a
      // wakeup at 120 ms it polls at 120 and, if nothing else is due, at 200.
      now = std::min(end, std::max(now + milliseconds(1), b.next_wakeup()));
      for (auto& o : b.poll(now)) queries.push_back({now, std::move(o.message)});
      collect();
    }
  }
};

BrowseEvent resolved(const Announce& a) {
  BrowseEvent e;
  e.full_name = a.instance + "." + kType;
  e.instance = a.instance;
  e.txt = a.txt;
  e.host = a.host;
  e.port = a.port;
  e.addrs = a.addrs;
  // Events list addresses in ascending order, whatever order the announcement had.
  std::sort(e.addrs.begin(), e.addrs.end());
  return e;
}

BrowseEvent removed(const Announce& a) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Removed;
  e.full_name = a.instance + "." + kType;
  e.instance = a.instance;
  return e;
}

TEST(Browser, AsksAtDoublingIntervalsWithKnownAnswers) {
  Harness h;
  // The first query comes within 120 ms and the next after gaps of 1, 2, 4 and 8 seconds, so the
  // fifth is out by about 15.1 s.
  h.run_for(seconds(20));
  ASSERT_GE(h.queries.size(), 5u);
  EXPECT_LE(h.queries[0].first - t0, milliseconds(120));
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& q = h.queries[i].second;
    ASSERT_EQ(q.questions.size(), 1u);
    EXPECT_EQ(q.questions[0].name, kType);
    EXPECT_EQ(q.questions[0].type, dns::kPtr);
    EXPECT_FALSE(q.response());
    if (i > 0) {
      EXPECT_EQ(h.queries[i].first - h.queries[i - 1].first, seconds(1LL << (i - 1)));
    }
  }
  Announce a;
  h.hear(a);
  h.queries.clear();
  h.run_for(seconds(40));
  ASSERT_FALSE(h.queries.empty());
  const auto& known = h.queries[0].second.answers;
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(std::get<dns::Ptr>(known[0].data), "node-b._quellora._tcp.local");
  // The known answer carries the lifetime left, not a fixed value; the bound allows for up to 100
  // seconds of age out of 4500.
  EXPECT_GT(known[0].ttl, 4400u);
}

TEST(Browser, ReportsResolvedOnceAndAgainOnlyOnChange) {
  Harness h;
  Announce a;
  a.addrs = {{192, 168, 1, 20}, {10, 0, 0, 5}};
  h.hear(a);
  h.hear(a);
  ASSERT_EQ(h.events, std::vector<BrowseEvent>{resolved(a)});
  EXPECT_EQ(h.events[0].addrs, (std::vector<dns::Ipv4>{{10, 0, 0, 5}, {192, 168, 1, 20}}));

  // Each change starts from the original, so the second also takes the first one back. The event
  // must still describe the complete new state, once.
  std::vector<Announce> changes(3, a);
  changes[0].txt = {"id=node-b", "name=Renamed"};
  changes[1].port = 47900;
  changes[2].host = "pc-b-2.local";
  for (const auto& c : changes) {
    h.events.clear();
    h.hear(c);
    EXPECT_EQ(h.events, std::vector<BrowseEvent>{resolved(c)});
  }
}

TEST(Browser, ResolvesPiecesThatComeApartAndAsksForTheMissingOnes) {
  Harness h;
  // Gets the opening query out of the way; the next regular one is a second later, so what is sent
  // within the following 10 ms comes from the missing records.
  h.run_for(milliseconds(200));
  h.queries.clear();
  Announce a;
  Announce only_ptr = a;
  only_ptr.srv = only_ptr.with_txt = false;
  only_ptr.addrs.clear();
  h.hear(only_ptr);
  h.run_for(milliseconds(10));
  ASSERT_FALSE(h.queries.empty());
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  for (const auto& q : h.queries[0].second.questions) asked.push_back({q.name, q.type});
  EXPECT_EQ(asked, (decltype(asked){{"node-b._quellora._tcp.local", dns::kSrv},
                                    {"node-b._quellora._tcp.local", dns::kTxt}}));
  EXPECT_TRUE(h.events.empty());

  Announce no_addr = a;
  no_addr.ptr = false;
  no_addr.addrs.clear();
  h.hear(no_addr);
  // SRV and TXT are enough to report a service; addresses may follow in a later event.
  EXPECT_EQ(h.events, std::vector<BrowseEvent>{resolved(no_addr)});  // no address yet
  h.queries.clear();
  h.run_for(milliseconds(1100));
  bool asked_a = false;
  for (const auto& [at, q] : h.queries) {
    for (const auto& question : q.questions) {
      asked_a |= question.type == dns::kA && question.name == "pc-b.local";
    }
  }
  EXPECT_TRUE(asked_a);
  // A lone A record, matched through the host name in the SRV, completes the service.
  Announce addr_only = a;
  addr_only.ptr = addr_only.srv = addr_only.with_txt = false;
  h.hear(addr_only);
  EXPECT_EQ(h.events.back(), resolved(a));
}

TEST(Browser, GoodbyeRemovesAfterOneSecond) {
  Harness h;
  Announce a;
  h.hear(a);
  h.events.clear();
  // TTL 0 leaves the records one more second: nothing is reported at 900 ms, and the removal is
  // there by 1100 ms.
  h.hear(a.goodbye());
  h.run_for(milliseconds(900));
  EXPECT_TRUE(h.events.empty());
  h.run_for(milliseconds(200));
  EXPECT_EQ(h.events, std::vector<BrowseEvent>{removed(a)});
}

TEST(Browser, UnrefreshedRecordsExpireAfterRefreshQueries) {
  Harness h;
  Announce a;
  a.ttl_short = 10;  // SRV and A
  h.hear(a);
  h.events.clear();
  h.queries.clear();
  // Stops just short of the 10 second expiry, after the last refresh query, due by 9.7 s at the
  // latest.
  h.run_for(milliseconds(9900));
  std::vector<Clock::time_point> srv_asks;
  for (const auto& [at, q] : h.queries) {
    for (const auto& question : q.questions) {
      if (question.type == dns::kSrv) srv_asks.push_back(at);
    }
  }
  ASSERT_EQ(srv_asks.size(), 4u);  // at 80, 85, 90, 95 % (+ up to 2 %)
  EXPECT_GE(srv_asks[0] - t0, milliseconds(8000));
  EXPECT_LE(srv_asks[0] - t0, milliseconds(8200));
  EXPECT_TRUE(h.events.empty());
  h.run_for(milliseconds(200));
  // The SRV running out is enough for removal, though the PTR still has most of its 4500 seconds.
  EXPECT_EQ(h.events, std::vector<BrowseEvent>{removed(a)});

  // Answered refreshes keep it: a fresh copy restarts the lifetime.
  Harness k;
  k.hear(a);
  k.run_for(milliseconds(8500));
  k.hear(a);
  // Ends at 13.5 s, past the first copy's expiry at 10 s but before the second's at 18.5 s.
  k.run_for(milliseconds(5000));
  EXPECT_EQ(k.events, std::vector<BrowseEvent>{resolved(a)});
}

TEST(Browser, CacheFlushReplacesOldAddressesAfterOneSecond) {
  Harness h;
  Announce a;
  a.addrs = {{10, 0, 0, 7}, {10, 0, 0, 8}};
  h.hear(a);
  // A flush spares records received within the last second, so the old addresses have to age
  // first.
  h.run_for(seconds(5));
  h.events.clear();
  Announce moved = a;
  moved.ptr = moved.srv = moved.with_txt = false;
  moved.addrs = {{10, 0, 0, 9}};
  h.hear(moved);
  Announce both = a;
  both.addrs = {{10, 0, 0, 7}, {10, 0, 0, 8}, {10, 0, 0, 9}};
  // During the second of grace, old and new addresses are reported together.
  ASSERT_EQ(h.events, std::vector<BrowseEvent>{resolved(both)});
  h.run_for(milliseconds(1100));
  Announce after = a;
  after.addrs = {{10, 0, 0, 9}};
  EXPECT_EQ(h.events.back(), resolved(after));
}

TEST(Browser, IgnoresQueriesAndOtherServiceTypes) {
  Harness h;
  Announce a;
  auto q = a.message();
  // Without the response flag the same records are only what an asker claims to know, and must not
  // enter the cache.
  q.flags = 0;  // someone's known answers
  h.b.on_message(q, h.now);
  Announce other = a;
  auto m = other.message();
  for (auto* s : {&m.answers, &m.additionals}) {
    for (auto& r : *s) {
      if (r.type == dns::kPtr) r.name = "_http._tcp.local";
      if (r.type == dns::kSrv || r.type == dns::kTxt) r.name = "node-b._http._tcp.local";
    }
  }
  // The PTR is the first answer, and its target has to move to the other type along with the
  // record names.
  std::get<dns::Ptr>(m.answers[0].data) = "node-b._http._tcp.local";
  h.b.on_message(m, h.now);
  h.collect();
  EXPECT_TRUE(h.events.empty());
}

}  // namespace
