/*
 * Checks how a host name becomes a DNS label and how browse events become the peer list. The
 * events are built by hand, so no network or browser takes part. Each PeerTable test applies
 * events in order and compares the resulting peers or the returned change.
 */
#include "quellora_discovery/discovery.hpp"

#include <gtest/gtest.h>

#include "peer_table.hpp"
#include "quellora_text/utf8.hpp"

namespace {

namespace dns = quellora_discovery::dns;
using quellora_discovery::Found;
using quellora_discovery::PeerTable;
using quellora_discovery::sanitize;
using quellora_discovery::mdns::BrowseEvent;

// Dashes count characters, not bytes, and neighbours are not merged: the space and "#" in "a #1"
// give two. An empty name falls back to a fixed label.
TEST(HostLabel, EveryOtherCharacterBecomesOneDash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Studio PC", "Studio-PC"},
      {"a #1", "a--1"},
      {"", "quellora"},
      {"e\xCC\x81", "e-"},                 // decomposed é: e and a combining accent
      {"\xC3\xA9t\xC3\xA9", "-t-"},        // precomposed é, two bytes each
      {"\xE5\xB7\xA5\xE4\xBD\x9C", "--"},  // two CJK characters
      {"\xF0\x9F\x8E\xA5x", "-x"},         // one four-byte character
      {"ab\xFF\xFE", "ab--"},              // stray bytes count one by one
      {"\xC3", "-"},                       // a sequence cut short
      {"--x..y__", "--x--y--"},
      {"MiXeD09", "MiXeD09"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

// instance and host stay empty, since PeerTable::apply does not read them.
BrowseEvent resolved(std::string full, dns::Txt txt, std::vector<dns::Ipv4> addrs = {},
                     std::uint16_t port = 47800) {
  BrowseEvent e;
  e.full_name = std::move(full);
  e.txt = std::move(txt);
  e.addrs = std::move(addrs);
  e.port = port;
  return e;
}

BrowseEvent removed(std::string full) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Removed;
  e.full_name = std::move(full);
  return e;
}

// The map yields peers in byte order of their ids, so expected lists follow that order and not the
// order of the events.
std::vector<Found> list(const PeerTable& t) {
  std::vector<Found> out;
  for (const auto& [id, f] : t.peers()) out.push_back(f);
  return out;
}

TEST(PeerTable, BuildsPeersFromAnnouncements) {
  PeerTable t("me");
  t.apply(resolved("me._quellora._tcp.local", {"id=me", "name=Self"}));
  t.apply(resolved("anon._quellora._tcp.local", {"name=No id"}));
  t.apply(resolved("zed._quellora._tcp.local", {"id=zed"},
                   {{192, 168, 1, 20}, {169, 254, 7, 1}, {10, 0, 0, 5}, {9, 0, 0, 1}}));
  t.apply(resolved("b._quellora._tcp.local", {"ID=b", "Name=Bee", "os=linux", "name=ignored"}, {},
                   47900));
  EXPECT_EQ(list(t),
            (std::vector<Found>{
                {"b", "Bee", "linux", {}, 47900},
                {"zed", "zed", "", {"169.254.7.1", "9.0.0.1", "10.0.0.5", "192.168.1.20"}, 47800},
            }));
}

TEST(PeerTable, ReplacesAndRemovesByServiceName) {
  PeerTable t("me");
  t.apply(resolved("one._quellora._tcp.local", {"id=x", "name=First"}, {{10, 0, 0, 1}}));
  t.apply(resolved("one._quellora._tcp.local", {"id=x", "name=First"}, {{10, 0, 0, 2}}, 1234));
  // The second announcement replaces the whole entry, so the old address is gone rather than
  // merged.
  EXPECT_EQ(list(t), (std::vector<Found>{{"x", "First", "", {"10.0.0.2"}, 1234}}));

  // Two names announcing one id: the last resolved wins.
  t.apply(resolved("two._quellora._tcp.local", {"id=x", "name=Second"}));
  EXPECT_EQ(list(t).at(0).name, "Second");

  auto none = t.apply(removed("never._quellora._tcp.local"));
  EXPECT_FALSE(none.erase || none.upsert);
  EXPECT_EQ(list(t).size(), 1u);

  // The removal of either name removes the id, and only once.
  auto gone = t.apply(removed("ONE._quellora._tcp.local"));
  // The upper-case name matches because names are compared in lower case.
  EXPECT_EQ(gone.erase, "x");
  EXPECT_TRUE(list(t).empty());
  // "two" is still a known name, but its peer is already gone, so no second erase is reported.
  EXPECT_FALSE(t.apply(removed("two._quellora._tcp.local")).erase);
}

TEST(PeerTable, AnnouncedTextIsMadeValidAndNeverStandsForThisNode) {
  const std::string fffd = "\xEF\xBF\xBD";
  PeerTable t("me" + fffd);
  // Claims of the own id, before or after repair, are never listed.
  t.apply(resolved("a._quellora._tcp.local", {"id=me\xFF", "name=Fake"}));
  t.apply(resolved("b._quellora._tcp.local", {"id=me" + fffd, "name=Fake"}));
  t.apply(resolved("\xFF._quellora._tcp.local",
                   {"id=p\xC3", "name=Stu\xE2\x82io", "os=\xED\xA0\x80", "x\xFF=y"}));
  const std::string long_name = "name=" + std::string(250, '\xFF');
  t.apply(resolved("c._quellora._tcp.local", {"id=q", long_name}));
  const auto peers = list(t);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "p" + fffd);
  EXPECT_EQ(peers[0].name, "Stu" + fffd + "io");
  // An encoded surrogate is invalid as a whole and gives one replacement for each of its three
  // bytes, while the cut sequence in the name gives just one.
  EXPECT_EQ(peers[0].os, fffd + fffd + fffd);
  // 250 broken bytes become 250 U+FFFD, cut to the 85 whole ones in 255 bytes.
  EXPECT_EQ(peers[1].name.size(), 255u);
  EXPECT_TRUE(quellora_text::utf8::valid(peers[1].name));
  // Calls properties directly to cover keys as well, and a valid value of 300 bytes that needs
  // cutting but no repair.
  for (const auto& [key, value] :
       quellora_discovery::properties({"k\xFF=v\xC0", "ID=" + std::string(300, 'a')})) {
    EXPECT_TRUE(quellora_text::utf8::valid(key) && quellora_text::utf8::valid(value)) << key;
    EXPECT_LE(value.size(), 255u);
  }
}

}  // namespace
