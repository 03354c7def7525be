// Test program: one process playing sine tones, each on its own stream.
//   quellora_test_tones FREQ[@SINK]...
// Commands on standard input, one a line: "+FREQ[@SINK]" opens another
// stream, "=FREQ" stops feeding that one (its client stalls), "-FREQ" closes
// it. The end of the input closes everything.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <list>
#include <string>
#include <thread>

namespace {

enum State { kPlaying, kStalled, kClosed };

struct Tone {
  int freq = 0;
  std::string sink;
  std::atomic<int> state{kPlaying};
  std::thread thread;
};

void play(Tone& t) {
  const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 48000 * 8 * 200 / 1000;  // 200 ms: no underrun on a busy machine
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  int err = 0;
  const std::string name = "tone " + std::to_string(t.freq);
  pa_simple* s = pa_simple_new(nullptr, "quellora-test-tones", PA_STREAM_PLAYBACK,
                               t.sink.empty() ? nullptr : t.sink.c_str(), name.c_str(),
                               &sample_format, nullptr, &attr, &err);
  if (s == nullptr) {
    std::fprintf(stderr, "tone %d: %s\n", t.freq, pa_strerror(err));
    return;
  }
  float buf[2 * 480];
  long n = 0;
  while (t.state != kClosed) {
    if (t.state == kStalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (int i = 0; i < 480; ++i, ++n) {
      const double phase = 2 * M_PI * t.freq * static_cast<double>(n % 48000) / 48000.0;
      buf[2 * i] = buf[2 * i + 1] = static_cast<float>(0.2 * std::sin(phase));
    }
    if (pa_simple_write(s, buf, sizeof buf, &err) < 0) break;
  }
  pa_simple_free(s);
}

void open(std::list<Tone>& tones, const std::string& arg) {
  Tone& t = tones.emplace_back();
  const std::size_t at = arg.find('@');
  t.freq = std::stoi(arg.substr(0, at));
  if (at != std::string::npos) t.sink = arg.substr(at + 1);
  t.thread = std::thread(play, std::ref(t));
}

}  // namespace

int main(int argc, char** argv) {
  std::list<Tone> tones;
  for (int i = 1; i < argc; ++i) open(tones, argv[i]);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.size() < 2) continue;
    if (line[0] == '+') {
      open(tones, line.substr(1));
      continue;
    }
    const int freq = std::stoi(line.substr(1));
    for (Tone& t : tones) {
      if (t.freq == freq) t.state = line[0] == '=' ? kStalled : kClosed;
    }
  }
  for (Tone& t : tones) t.state = kClosed;
  for (Tone& t : tones) t.thread.join();
}
