/*
 * Checks how connections are counted and limited. admit() hands out a Ticket that holds a place
 * until it is destroyed, or nothing when the sender's address or the remote total is at its limit.
 * Loopback peers are let in even when the remote places are gone.
 */
#include "control/limits.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace {

using quellora::serve::ConnectionLimits;
using quellora::serve::max_connections;
using quellora::serve::max_per_address;

std::optional<sockaddr_storage> v4(const char* ip, std::uint16_t port = 40000) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

std::optional<sockaddr_storage> v6(const char* ip) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return ss;
}

TEST(ConnectionLimits, OneHostHoldsOnlyAFewWhateverItsPorts) {
  auto limits = std::make_shared<ConnectionLimits>();
  std::vector<std::unique_ptr<ConnectionLimits::Ticket>> held;
  for (int i = 0; i < max_per_address; ++i) {
    // The port changes on each round, so the count must go by address alone.
    held.push_back(ConnectionLimits::admit(limits, v4("192.168.1.9", 40000 + i)));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(ConnectionLimits::admit(limits, v4("192.168.1.9", 50000)));
  // This ticket is a temporary and gives its place back at the end of the statement.
  EXPECT_TRUE(ConnectionLimits::admit(limits, v4("192.168.1.10")))
      << "another host is still served";
  held.pop_back();
  EXPECT_TRUE(ConnectionLimits::admit(limits, v4("192.168.1.9"))) << "a closed one frees its place";
}

TEST(ConnectionLimits, LoopbackIsServedWhenTheRemoteCapIsFull) {
  auto limits = std::make_shared<ConnectionLimits>();
  std::vector<std::unique_ptr<ConnectionLimits::Ticket>> held;
  for (int host = 0; held.size() < std::size_t(max_connections); ++host) {
    std::string ip = "10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
    for (int i = 0; i < max_per_address && held.size() < std::size_t(max_connections); ++i)
      held.push_back(ConnectionLimits::admit(limits, v4(ip.c_str())));
  }
  for (auto& t : held) ASSERT_TRUE(t);
  EXPECT_EQ(limits->remote_count(), max_connections);
  EXPECT_FALSE(ConnectionLimits::admit(limits, v4("10.9.9.9")));
  struct Row {
    const char* what;
    std::optional<sockaddr_storage> peer;
  };
  // Loopback covers all of 127.x.x.x, the IPv6 form and an IPv4 address mapped into IPv6.
  for (const Row& row : {Row{"127.0.0.1", v4("127.0.0.1")}, Row{"127.4.5.6", v4("127.4.5.6")},
                         Row{"::1", v6("::1")}, Row{"::ffff:127.0.0.1", v6("::ffff:127.0.0.1")}})
    EXPECT_TRUE(ConnectionLimits::admit(limits, row.peer)) << row.what;
  EXPECT_FALSE(ConnectionLimits::admit(limits, std::nullopt)) << "an unknown peer is remote";
  held.clear();
  // Nothing may stay counted once the tickets are gone.
  EXPECT_EQ(limits->remote_count(), 0);
}

}  // namespace
