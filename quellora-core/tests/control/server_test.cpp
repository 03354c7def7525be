/*
 * Checks who counts as the trusted local client. is_trusted() combines the peer address, the
 * origin header and an environment variable, and usable_origin() decides which header values are
 * considered at all.
 */
#include "control/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Tries IPv4 first, then IPv6, and sets the family after a successful parse. Text that is neither
// gives nullopt, which stands for an unknown peer.
std::optional<sockaddr_storage> addr(const char* ip) {
  sockaddr_storage s{};
  if (inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
    s.ss_family = AF_INET;
    return s;
  }
  if (inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr) == 1) {
    s.ss_family = AF_INET6;
    return s;
  }
  return std::nullopt;
}

}  // namespace

// Trust needs a loopback address, and either no origin or exactly one of the three accepted ones;
// a trailing slash or a port already spoils the match. The variable withdraws trust when it is
// exactly "1", so "1 " and "0" have no effect.
TEST(ControlTrust, Rule) {
  using O = std::optional<std::string>;
  struct Case {
    const char* ip;
    std::optional<std::string> no_local_trust;
    O origin;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", {}, {}, true},
      {"127.8.9.10", {}, {}, true},
      {"::1", {}, {}, true},
      {"10.0.0.5", {}, {}, false},
      {"192.168.1.2", {}, O("quellora://localhost"), false},
      {"127.0.0.1", {}, O("quellora://localhost"), true},
      {"127.0.0.1", {}, O("http://quellora.localhost"), true},
      {"127.0.0.1", {}, O("https://quellora.localhost"), true},
      {"127.0.0.1", {}, O("http://quellora.localhost/"), false},
      {"127.0.0.1", {}, O("http://quellora.localhost:5173"), false},
      {"127.0.0.1", {}, O("http://localhost"), false},
      {"127.0.0.1", {}, O("https://evil.example"), false},
      {"127.0.0.1", {}, O("null"), false},
      {"127.0.0.1", {}, O(""), false},
      {"127.0.0.1", "1", {}, false},
      {"127.0.0.1", "1 ", {}, true},
      {"127.0.0.1", "0", {}, true},
      {"127.0.0.1", "", {}, true},
  };
  for (auto& c : cases) {
    // The environment lasts from row to row, so each row sets or removes the variable explicitly.
    if (c.no_local_trust)
      ::setenv("QUELLORA_NO_LOCAL_TRUST", c.no_local_trust->c_str(), 1);
    else
      ::unsetenv("QUELLORA_NO_LOCAL_TRUST");
    EXPECT_EQ(quellora::serve::is_trusted(addr(c.ip), c.origin), c.trusted)
        << c.ip << " origin " << c.origin.value_or("<none>") << " no_local_trust "
        << c.no_local_trust.value_or("<unset>");
  }
  ::unsetenv("QUELLORA_NO_LOCAL_TRUST");
  EXPECT_FALSE(quellora::serve::is_trusted(std::nullopt, std::nullopt));
}

// A tab is let through, while other control characters, 0x7f and bytes beyond ASCII make the value
// count as no origin.
TEST(ControlTrust, OnlyVisibleAsciiOriginsCount) {
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {{"quellora://localhost", true},
               {"a\tb", true},
               {"caf\xc3\xa9", false},
               {"x\x7f", false},
               {"x\x01", false}};
  for (auto& c : cases) {
    quellora::ws::Request r;
    r.headers.emplace_back("origin", c.value);
    EXPECT_EQ(quellora::serve::usable_origin(r).has_value(), c.kept) << c.value;
  }
  EXPECT_FALSE(quellora::serve::usable_origin(quellora::ws::Request{}));
}
