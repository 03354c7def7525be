// The PulseAudio layer against a sound server of the test's own: devices made, listed by their
// exact names, played into by name and heard on their monitor, and removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "quellora_output/audio.hpp"
#include "quellora_test/env.hpp"
#include "quellora_test/process.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/temp_dir.hpp"
#include "virtual_audio/module_args.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace va = quellora::virtual_audio;
using namespace std::chrono_literals;

namespace {

// gtest builds these members before it calls SetUp, so the server and QUELLORA_CONFIG_DIR are in
// place when va::install() runs. config has to be declared before config_env, whose initializer
// reads its path.
class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio";
    ASSERT_TRUE(va::install());
  }
  // Every output description the sound server lists.
  static std::vector<std::string> outputs() {
    std::vector<std::string> out;
    for (auto& [name, is_default] : quellora_output::audio::output_devices()) out.push_back(name);
    return out;
  }
  static bool listed(const std::string& name) {
    auto all = outputs();
    return std::ranges::find(all, name) != all.end();
  }

  quellora_test::Pulse pulse;
  quellora_test::TempDir config{"quellora-vdev-config"};
  quellora_test::ScopedEnv config_env{"QUELLORA_CONFIG_DIR", config.path()};
};

TEST_F(PulseDevices, AwkwardNamesBecomeOutputsOfExactlyThatName) {
  // Quotes, backslashes, blanks and non-ASCII text each try the quoting of module arguments. The
  // fifth name contains a backslash followed by a quote and ends in a backslash, which would
  // swallow the closing quote if it were not escaped.
  const std::vector<std::string> names{
      "OBS Feed",    "say \"hi\"", "it's", "both ' and \" here", "back\\slash \\\" end\\",
      "Ünïcødé ☃ 音"};
  for (auto& n : names) ASSERT_TRUE(va::ensure_device(n)) << n;
  EXPECT_EQ(va::device_names(), names);
  for (auto& n : names) EXPECT_TRUE(listed(n)) << n;
  EXPECT_TRUE(va::installed());

  // A line break must be refused, and the refusal must leave the existing devices as they were.
  EXPECT_FALSE(va::ensure_device("two\nlines"));
  EXPECT_EQ(va::device_names(), names);

  for (auto& n : names) ASSERT_TRUE(va::remove_device(n)) << n;
  EXPECT_TRUE(va::device_names().empty());
  for (auto& n : names) EXPECT_FALSE(listed(n)) << n;
  EXPECT_TRUE(listed("Play"));  // the server's own sinks stay
}

TEST_F(PulseDevices, SoundPlayedByNameComesOutOfTheMonitor) {
  const std::string name = "Stream \"Mix\" 2";
  ASSERT_TRUE(va::ensure_device(name));
  auto player = quellora_output::audio::AudioPlayer::start(name, 60);
  ASSERT_TRUE(player) << player.error();

  quellora_test::Child rec({"parec", "--device=" + va::sink_name(name) + ".monitor",
                            "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                            "--latency-msec=20"});
  // A 1 kHz tone, fed in 10 ms pieces about as fast as it plays.
  std::vector<float> piece(960);
  // Kept across pieces so that the tone runs on without a jump at their borders.
  double phase = 0;
  bool heard = false;
  const quellora_test::Deadline deadline(10s);
  while (!heard && !deadline.passed()) {
    // 960 floats are 480 stereo frames, which is 10 ms at 48000 Hz.
    for (std::size_t i = 0; i < piece.size(); i += 2) {
      piece[i] = piece[i + 1] = float(0.5 * std::sin(phase));
      phase += 2 * M_PI * 1000 / 48000;
    }
    (*player)->push(piece);
    std::this_thread::sleep_for(10ms);
    const std::string pcm = rec.out_so_far();
    const float* s = reinterpret_cast<const float*>(pcm.data());
    // A frame is two 4-byte floats; the division drops a frame that has only partly arrived.
    std::size_t frames = pcm.size() / 8;
    double peak = 0;
    // Looks at the left channel of the last 4800 frames, or 0.1 s. With nothing recorded yet the
    // peak stays 0 and the loop goes on until the deadline.
    for (std::size_t i = frames > 4800 ? frames - 4800 : 0; i < frames; ++i)
      peak = std::max(peak, double(std::fabs(s[2 * i])));
    heard = peak > 0.3;
  }
  rec.stop();
  EXPECT_TRUE(heard);
}

}  // namespace
