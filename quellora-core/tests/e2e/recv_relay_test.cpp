// The receive loop over real sockets on loopback, behind a relay that drops and reorders
// datagrams with a fixed seed: keyframe wishes, loss counters and recovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "recv/fakes.hpp"
#include "recv/recv.hpp"

namespace {

using namespace recv_test;
using quellora_transport::SocketAddress;
namespace socket = quellora_transport::socket;

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the caller
// gets it in host byte order.
int udp_on_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  // 50,000 microseconds, so a blocked recv gives up after 50 ms and the relay's worker can look at
  // `stop` even when no datagram comes.
  timeval tv{0, 50'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Forwards datagrams to `to`; while lossy, drops some and swaps some neighbours.
struct Relay {
  std::uint16_t port = 0;
  // Members initialise in declaration order, so `port` must stay above `fd`: the other way round,
  // its `= 0` would wipe the number written here.
  int fd = udp_on_loopback(&port);
  std::atomic<bool> lossy{true}, stop{false};
  std::atomic<int> forwarded{0};
  std::thread worker;

  explicit Relay(std::uint16_t to) {
    worker = std::thread([this, to] {
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dst.sin_port = htons(to);
      std::mt19937 rng(7);
      std::vector<std::uint8_t> held;
      std::uint8_t buf[65536];
      auto send = [&](const std::uint8_t* p, std::size_t n) {
        ::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        ++forwarded;
      };
      while (!stop) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        // Rolls 0 to 3 drop the datagram and 4 to 7 hold it back, about 4 % each. With five
        // datagrams to a frame, roughly 1 - 0.96^5, or 18 %, of the frames lose at least one.
        unsigned roll = rng() % 100;
        if (lossy && roll < 4) continue;  // dropped
        if (lossy && roll < 8 && held.empty()) {
          held.assign(buf, buf + n);  // sent after the next one
          continue;
        }
        send(buf, static_cast<std::size_t>(n));
        // Only one datagram is held at a time, and it leaves after the next one forwarded: A held,
        // B arrives, B then A go out. This also runs once `lossy` is off, so a leftover is still
        // delivered.
        if (!held.empty()) {
          send(held.data(), held.size());
          held.clear();
        }
      }
    });
  }
  // The worker uses `fd` until it returns, so the join has to come before the close.
  ~Relay() {
    stop = true;
    worker.join();
    ::close(fd);
  }
};

TEST(ReceiveOverLossyRelay, GapsRaiseWishesCountersShowLossAndAKeyframeRecovers) {
  auto bound = socket::Receiver::bind(0);
  ASSERT_TRUE(bound.has_value());
  std::uint16_t recv_port = bound->port();
  auto source = quellora::recv::transport_source(std::move(*bound));

  FakeClock clock;
  auto shared = ReceiveShared::create(120);
  auto log = std::make_shared<Log>();
  // Borrowed from the loop, which owns the window; null until the loop first calls the factory
  // below.
  FakeVideo* window = nullptr;
  LoopOptions options;
  Capture out, err;
  options.out = out.f;
  options.err = err.f;
  Loop loop(
      *source, shared,
      [&](const std::string& t,
          const VideoOutput&) -> std::expected<std::unique_ptr<VideoOut>, std::string> {
        auto w = std::make_unique<FakeVideo>(log, t);
        window = w.get();
        return w;
      },
      [&](const std::optional<std::string>&,
          std::uint32_t) -> std::expected<std::unique_ptr<AudioPlayer>, std::string> {
        return std::unexpected(std::string("no audio here"));
      },
      clock, options);

  Relay relay(recv_port);
  auto sender = socket::Sender::create(SocketAddress::loopback(relay.port), 10);
  ASSERT_TRUE(sender.has_value());
  std::vector<std::uint8_t> payload(6000, 0x5a);  // five datagrams per frame
  int wishes = 0;
  // Sends a run of frames, then turns the loop until nothing more arrives.
  auto send_and_drain = [&](int first, int count, int key_every) {
    for (int i = first; i < first + count; ++i) {
      bool key = i % key_every == 0;
      ASSERT_TRUE(
          sender->send_frame(1, payload, static_cast<std::uint64_t>(i) * 33'333, key ? 1 : 0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Three turns in a row without a push end the drain; any push starts the count again.
    int quiet = 0;
    while (quiet < 3) {
      int before = window ? window->pushes : 0;
      ASSERT_TRUE(loop.turn().has_value());
      wishes += static_cast<int>(shared->take_keyframe_wants().size());
      quiet = (window && window->pushes != before) ? 0 : quiet + 1;
    }
  };

  send_and_drain(0, 300, 30);
  EXPECT_GT(wishes, 3);
  clock.mono += 1'000'000'000;
  ASSERT_TRUE(loop.turn().has_value());
  auto lossy = shared->snapshot(10);
  EXPECT_GT(lossy.packets_lost, 0u);
  EXPECT_GT(lossy.packets_reordered, 0u);
  EXPECT_GT(lossy.frames_dropped, 0u);
  EXPECT_EQ(lossy.source, "127.0.0.1");

  // Clean again: from the next keyframe on, every frame arrives and nobody asks for more.
  relay.lossy = false;
  // Frames 300 to 328, opening with a keyframe. Wishes raised here may still stem from earlier
  // losses, so the count is reset only afterwards.
  send_and_drain(300, 29, 30);  // let the tail of the lossy phase pass
  wishes = 0;
  int pushes_before = window->pushes;
  // Frames 330 to 389, with keyframes at 330 and 360, hence exactly 60 pushes.
  send_and_drain(330, 60, 30);
  // Extra turns let a late or repeated push show up before the exact comparison.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(loop.turn().has_value());
  EXPECT_EQ(wishes, 0);
  EXPECT_EQ(window->pushes - pushes_before, 60);
}

}  // namespace
