// Feeds a run of datagrams (each led by a 2-byte length) through the
// receiver's checks and reassembly of one keyed and one plain stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quellora_transport/socket.hpp"

using namespace quellora_transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::KeyTable keys = [] {
    crypto::KeyTable t;
    std::array<uint8_t, crypto::kKeySize> k{};
    k.fill(7);
    t.set(1, crypto::MediaKey(k));
    return t;
  }();
  std::map<uint16_t, reassemble::Reassembler> streams;
  std::vector<uint8_t> buf;
  while (size >= 2) {
    size_t len = std::min<size_t>(size - 2, static_cast<size_t>(data[0] << 8 | data[1]));
    buf.assign(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
    DatagramHeader h;
    std::span<const uint8_t> payload;
    if (socket::check_datagram(buf.data(), buf.size(), keys, h, payload) !=
        socket::Verdict::accept) {
      continue;
    }
    auto& r = streams[h.stream];
    const uint64_t before = r.stats().bytes;
    auto frame = r.push(h, payload);
    if (r.pending() > reassemble::kMaxPartials) std::abort();
    if (r.stats().bytes != before + payload.size()) std::abort();
    if (frame && frame->stream != h.stream) std::abort();
  }
  return 0;
}
