// Frames through Sender::send_frame and Receiver::recv_frame on loopback, plain
// and encrypted, beside bare send/recv of full-size datagrams on the same
// loopback and the cipher's own cost (seal and open of the same datagrams, no
// sockets); prints the encrypted-to-plain and plain-to-bare ratios of one run,
// and the encrypted rate measured against the one the plain rate and the
// cipher's cost predict.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "quellora_transport/socket.hpp"

namespace {

using namespace quellora_transport;
using namespace std::chrono_literals;

void frames(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool keyed = state.range(1) != 0;
  auto receiver = socket::Receiver::bind(0);
  auto sender = socket::Sender::create(SocketAddress::loopback(receiver->port()), 1);
  if (!receiver || !sender) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  if (keyed) {
    std::array<uint8_t, crypto::kKeySize> k{};
    k.fill(0x5a);
    crypto::KeyTable keys;
    keys.set(1, crypto::MediaKey(k));
    receiver->use_keys(keys);
    sender->set_key(crypto::MediaKey(k));
  }
  std::vector<uint8_t> data(size, 0x33);
  uint64_t datagrams = 0;
  for (auto _ : state) {
    auto sent = sender->send_frame(kKindVideo, data, 0, 0);
    auto got = receiver->recv_frame(1s);
    if (!sent || !got || !*got) {
      state.SkipWithError("frame lost on loopback");
      return;
    }
    datagrams += *sent;
    benchmark::DoNotOptimize(got);
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same number of 1,224-byte datagrams per round as a 400 KB plain frame,
// with nothing but send and recv.
void bare_udp(benchmark::State& state) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buf = socket::kSocketBuffer;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(rx, reinterpret_cast<sockaddr*>(&in), sizeof in);
  getsockname(rx, reinterpret_cast<sockaddr*>(&in), &len);
  ::connect(tx, reinterpret_cast<sockaddr*>(&in), sizeof in);
  timeval tv{1, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int per_round = static_cast<int>((400'000 + kPlainChunk - 1) / kPlainChunk);
  std::vector<uint8_t> out(kMaxDatagram, 0x33), in_buf(65536);
  uint64_t datagrams = 0;
  for (auto _ : state) {
    for (int i = 0; i < per_round; ++i) ::send(tx, out.data(), out.size(), 0);
    for (int i = 0; i < per_round; ++i) {
      if (::recv(rx, in_buf.data(), in_buf.size(), 0) < 0) {
        state.SkipWithError("datagram lost on loopback");
        ::close(rx);
        ::close(tx);
        return;
      }
    }
    datagrams += static_cast<uint64_t>(per_round);
  }
  ::close(rx);
  ::close(tx);
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

// Seals and opens, in place, the datagrams one frame of `bytes` becomes on a
// keyed stream: the cost encryption adds to each datagram, both sides together.
void cipher(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::array<uint8_t, crypto::kKeySize> k{};
  k.fill(0x5a);
  const crypto::MediaKey key(k);
  const size_t n = std::max<size_t>(1, (size + kKeyedChunk - 1) / kKeyedChunk);
  std::vector<uint8_t> buf(kMaxDatagram, 0x33);
  uint64_t datagrams = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const size_t len = std::min(kKeyedChunk, size - std::min(size, i * kKeyedChunk));
      DatagramHeader{1,
                     kKindVideo,
                     kFlagEncrypted,
                     static_cast<uint32_t>(datagrams),
                     0,
                     static_cast<uint16_t>(i),
                     static_cast<uint16_t>(n),
                     0}
          .write(std::span<uint8_t, kHeaderSize>(buf.data(), kHeaderSize));
      crypto::seal_datagram(key, buf.data(), len);
      if (!crypto::open_datagram(key, buf.data(), kHeaderSize + len + kTagSize)) {
        state.SkipWithError("sealed datagram did not open");
        return;
      }
      ++datagrams;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

BENCHMARK(frames)
    ->ArgNames({"bytes", "encrypted"})
    ->ArgsProduct({{1'000, 40'000, 400'000}, {0, 1}})
    ->UseRealTime();
BENCHMARK(bare_udp)->UseRealTime();
BENCHMARK(cipher)->ArgName("bytes")->Arg(1'000)->Arg(40'000)->Arg(400'000)->UseRealTime();

// Keeps every run's datagram rate for the ratios printed at the end.
// With --benchmark_repetitions the median of each benchmark is kept.
class Collect : public benchmark::ConsoleReporter {
 public:
  explicit Collect(OutputOptions opts) : ConsoleReporter(opts) {}
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("datagrams_per_s");
      if (it == run.counters.end() || run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = rates[name] = it->second.value;
      } else if (!medians_.contains(name)) {
        rates[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                         : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto rate = [&](const std::string& name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double bare = rate("bare_udp/real_time");
  std::printf("\nratios of datagrams per second, measured side by side in this run\n");
  for (const char* bytes : {"1000", "40000", "400000"}) {
    const std::string base = std::string("frames/bytes:") + bytes + "/encrypted:";
    const double plain = rate(base + "0/real_time");
    const double keyed = rate(base + "1/real_time");
    if (plain <= 0 || keyed <= 0) continue;
    std::printf("  %6s-byte frames: encrypted/plain %.2f", bytes, keyed / plain);
    if (bare > 0) std::printf(", plain/bare UDP %.2f", plain / bare);
    std::printf("\n");
    // Each encrypted datagram costs what a plain one does plus one seal and one open.
    const double cipher = rate(std::string("cipher/bytes:") + bytes + "/real_time");
    if (cipher <= 0) continue;
    const double predicted = 1.0 / (1.0 / plain + 1.0 / cipher);
    std::printf(
        "  %6s-byte frames: cipher %.2f us per datagram (seal + open), predicted encrypted "
        "%.0f datagrams/s, measured/predicted %.2f\n",
        bytes, 1e6 / cipher, predicted, keyed / predicted);
  }
  return 0;
}
