// Test peer: sends five plain frames on stream 20 and five encrypted ones on
// stream 21 to 127.0.0.1 at the port given as its only argument.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quellora_transport/socket.hpp"

using namespace quellora_transport;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto to = SocketAddress::loopback(static_cast<uint16_t>(std::stoi(argv[1])));
  auto plain = socket::Sender::create(to, 20);
  auto keyed = socket::Sender::create(to, 21);
  if (!plain || !keyed) return 1;
  std::array<uint8_t, crypto::kKeySize> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(9 * 7 + i);
  keyed->set_key(crypto::MediaKey(k));
  auto pattern = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
  };
  for (uint32_t i = 0; i < 5; ++i) {
    if (!plain->send_frame(kKindVideo, pattern(3000 + i, 20), i, 0)) return 1;
    if (!keyed->send_frame(kKindAudio, pattern(5000 + i, 21), i, 0)) return 1;
  }
  return 0;
}
