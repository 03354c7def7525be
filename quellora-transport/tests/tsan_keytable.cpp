// Keys are set and removed from another thread while frames arrive; run under
// ThreadSanitizer, any data race ends the program with a report.
#include <atomic>
#include <cstdio>
#include <thread>

#include "quellora_transport/socket.hpp"

using namespace quellora_transport;
using namespace std::chrono_literals;

// Drives one receiver from a sender thread while a second thread keeps changing its key table.
// Both threads run until the main loop sees no further frame; only then is `done` set, so key
// changes span the whole reception. Success needs both outcomes: at least one frame delivered and
// at least one datagram rejected.
int main() {
  auto receiver = socket::Receiver::bind(0);
  if (!receiver) return 1;
  crypto::KeyTable keys;
  receiver->use_keys(keys);
  auto to = SocketAddress::loopback(receiver->port());
  std::array<uint8_t, crypto::kKeySize> k{};
  k[0] = 1;
  const crypto::MediaKey key(k);

  std::atomic<bool> done{false};
  std::thread keyer([&] {
    // Both ids lose and regain the key: i = 0 removes id 0, i = 3 removes id 1, the steps between
    // set it.
    for (int i = 0; !done; ++i)
      keys.set(static_cast<uint16_t>(i % 2), i % 3 ? std::optional(key) : std::nullopt);
  });
  std::thread sender_thread([&] {
    auto a = socket::Sender::create(to, 0);
    auto b = socket::Sender::create(to, 1);
    if (!a || !b) return;
    b->set_key(key);
    std::vector<uint8_t> data(3000, 7);
    for (int i = 0; i < 2000; ++i) {
      (void)a->send_frame(kKindVideo, data, 0, 0);
      (void)b->send_frame(kKindAudio, data, 0, 0);
    }
  });
  size_t frames = 0;
  for (;;) {
    auto f = receiver->recv_frame(200ms);
    if (!f) return 1;
    if (!*f) break;
    ++frames;
  }
  done = true;
  sender_thread.join();
  keyer.join();
  std::printf("frames delivered while keys changed: %zu; rejected datagrams: %llu\n", frames,
              static_cast<unsigned long long>(receiver->rejected_datagrams()));
  return frames > 0 && receiver->rejected_datagrams() > 0 ? 0 : 1;
}
