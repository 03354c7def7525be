/*
 * Checks how TCP connections are made over loopback and how failures are reported: a refused port,
 * an unknown name and a full listen queue each give a fault and a text. Listeners take port 0 and
 * the tests read the chosen port back, so no fixed port is needed. The last test covers how host
 * and port are joined.
 */
#include "net/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

using namespace std::chrono_literals;
namespace tcp = quellora::tcp;

namespace {

TEST(Connect, ReportsWhyNoConnectionCameAbout) {
  auto open = *tcp::listen("127.0.0.1", 0);
  const std::uint16_t port = tcp::local_port(open.get());
  auto fd = tcp::connect("127.0.0.1", port, 1s);
  ASSERT_TRUE(fd) << fd.error().text;
  ASSERT_TRUE(tcp::peer_address(fd->get()));
  EXPECT_EQ(tcp::address_text(*tcp::peer_address(fd->get())), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(tcp::connect("localhost", port, 1s)) << "a name resolves";

  // The temporary listener closes at the end of this statement, leaving a port nobody listens on.
  std::uint16_t closed = tcp::local_port(tcp::listen("127.0.0.1", 0)->get());
  auto refused = tcp::connect("127.0.0.1", closed, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, tcp::ConnectFault::connect);
  EXPECT_EQ(refused.error().text, tcp::error_text(ECONNREFUSED));

  // The .invalid domain is reserved and never resolves.
  auto unknown = tcp::connect("no-such-host.invalid", 80, 1s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fault, tcp::ConnectFault::resolve);
  EXPECT_FALSE(unknown.error().text.empty());
}

TEST(Connect, GivesUpAfterItsTimeOut) {
  // A listener that never accepts: once its queue is full, new connections get no answer.
  auto full = *tcp::listen("127.0.0.1", 0, 0);
  const std::uint16_t port = tcp::local_port(full.get());
  std::vector<tcp::Fd> queued;
  for (int i = 0; i < 8; ++i) {
    auto fd = tcp::connect("127.0.0.1", port, 300ms);
    if (!fd) {
      EXPECT_EQ(fd.error().fault, tcp::ConnectFault::connect);
      EXPECT_EQ(fd.error().text, tcp::error_text(ETIMEDOUT));
      return;
    }
    // Kept open so that each connection goes on filling the queue.
    queued.push_back(std::move(*fd));
  }
  GTEST_SKIP() << "this system's listen queue did not fill";
}

TEST(Connect, HostHeaderBracketsAnIpv6Host) {
  EXPECT_EQ(tcp::host_port("pc.lan", 47800), "pc.lan:47800");
  EXPECT_EQ(tcp::host_port("fe80::1", 80), "[fe80::1]:80");
  // A host already in brackets gets no second pair.
  EXPECT_EQ(tcp::host_port("[::1]", 80), "[::1]:80");
}

}  // namespace
