#pragma once

// Making and measuring tones: a file of a tone to play, a Goertzel filter, how much of a tone a
// recording holds, and a recording of a sound-server source (a sink's monitor) as 48 kHz stereo
// float.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "quellora_test/process.hpp"
#include "quellora_test/wait.hpp"

namespace tone {

// The amplitude of the tone at `freq` in the left channel of 48 kHz stereo.
inline float amplitude(std::span<const float> stereo, double freq) {
  const std::size_t n = stereo.size() / 2;
  if (n == 0) return 0;
  const double c = 2 * std::cos(2 * M_PI * freq / 48000);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return static_cast<float>(2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) /
                            static_cast<double>(n));
}

// The phase (radians) of the tone at `freq` in the left channel of 48 kHz stereo, its first
// frame taken as time 0.
inline double phase(std::span<const float> stereo, double freq) {
  const double w = 2 * M_PI * freq / 48000;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    re += stereo[2 * i] * std::cos(w * static_cast<double>(i));
    im -= stereo[2 * i] * std::sin(w * static_cast<double>(i));
  }
  return std::atan2(im, re);
}

// Writes `seconds` of a tone at `freq` Hz (a whole number) and `level` to `path` as raw 48 kHz
// stereo float, both channels alike, for `pacat --raw --format=float32le`.
inline void write(const std::filesystem::path& path, double freq, float level, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> pcm(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase from the frame within its second keeps it exact however long the tone is.
    const double phase = 2 * M_PI * freq * static_cast<double>(i % 48000) / 48000;
    pcm[2 * i] = pcm[2 * i + 1] = level * static_cast<float>(std::sin(phase));
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * sizeof(float)));
}

// Frames of 48 kHz stereo in which a tone at `freq` (a whole multiple of 100 Hz) plays at `level`
// or more, counted in 10 ms windows (one that holds it at least half counts whole).
inline std::size_t frames_with(std::span<const float> stereo, double freq, float level) {
  constexpr std::size_t kWindow = 480;
  std::size_t n = 0;
  for (std::size_t at = 0; 2 * (at + kWindow) <= stereo.size(); at += kWindow) {
    if (amplitude(stereo.subspan(2 * at, 2 * kWindow), freq) >= level / 2) n += kWindow;
  }
  return n;
}

// The first frame of the first 10 ms window that holds the tone at `level` or more; the
// number of frames when none does.
inline std::size_t onset(std::span<const float> stereo, double freq, float level) {
  constexpr std::size_t kWindow = 480;
  std::size_t at = 0;
  for (; 2 * (at + kWindow) <= stereo.size(); at += kWindow) {
    if (amplitude(stereo.subspan(2 * at, 2 * kWindow), freq) >= level / 2) return at;
  }
  return stereo.size() / 2;
}

// About `seconds` of a source; less if the recorder stops or a few seconds more pass first.
inline std::vector<float> record(const std::string& source, double seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  quellora_test::Child rec =
      quellora_test::Child::spawn({"parec", "-d", source, "--raw", "--format=float32le",
                                   "--rate=48000", "--channels=2", "--latency-msec=10"},
                                  fds[1], 1);
  ::close(fds[1]);
  const auto want = static_cast<std::size_t>(seconds * 48000) * 2 * sizeof(float);
  std::string bytes;
  const quellora_test::Deadline deadline(
      std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + std::chrono::seconds(5));
  while (bytes.size() < want && !deadline.passed()) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, want - bytes.size()));
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace tone
