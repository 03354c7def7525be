// Audio capture from a PulseAudio of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_test/pulse.hpp"

namespace {

using namespace quellora_capture::mac::audio;
using namespace std::chrono_literals;

TEST(PulseCapture, ATonePlayedIntoANullSinkArrivesAsChunks) {
  quellora_test::Pulse pulse;
  ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";

  const std::vector<Device> devs = devices();
  auto has = [&](const char* uid) {
    return std::ranges::any_of(devs, [&](const Device& d) { return d.uid == uid && d.output; });
  };
  EXPECT_TRUE(has("cap"));
  EXPECT_TRUE(has("play"));

  // Three seconds of a 440 Hz tone at half scale.
  const auto tone = pulse.dir() / "tone.raw";
  {
    std::ofstream f(tone, std::ios::binary);
    for (int i = 0; i < 48000 * 3; ++i) {
      const float v =
          0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
      f.write(reinterpret_cast<const char*>(&v), 4).write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  auto cap = AudioCapture::open(Source::device("cap"));
  ASSERT_TRUE(cap.has_value()) << cap.error();
  quellora_test::Child player = quellora_test::Child::spawn(
      {"pacat", "--playback", "-d", "cap", "--raw", "--format=float32le", "--rate=48000",
       "--channels=2", tone.string()});

  std::atomic<bool> stop = false;
  std::vector<std::uint64_t> stamps;
  float peak = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(4000ms);
    stop = true;
  });
  auto ran = (*cap)->run(stop, [&](std::span<const float> chunk, std::uint64_t t) {
    EXPECT_EQ(chunk.size(), 960u);
    stamps.push_back(t);
    for (float v : chunk) peak = std::max(peak, std::fabs(v));
  });
  stopper.join();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_GE(stamps.size(), 50u);  // 10 ms chunks; a loaded null sink renders late
  EXPECT_GT(peak, 0.4f);
  EXPECT_LT(peak, 0.6f);
  const auto now = quellora_capture::mac::video::monotonic_us();
  ASSERT_FALSE(stamps.empty());
  EXPECT_LT(now - static_cast<std::int64_t>(stamps.back()), 1'000'000);
  // Stamps follow the stream (now minus latency minus duration), so they may
  // wobble by a few milliseconds, never by a second.
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_LT(std::llabs(static_cast<long long>(stamps[i]) - static_cast<long long>(stamps[i - 1])),
              200'000);
  }

  EXPECT_EQ(AudioCapture::open(Source::mic("nothing")).error(),
            "that input device no longer exists");
}

}  // namespace
