// A node that plays what it receives on a sink and sends that same sink: the sound on it that
// comes from the node's own player must not go back out, another program's sound on it must.
// One `quellora serve` with two sources of its own over loopback, a PulseAudio of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quellora_test/pulse.hpp"
#include "sources_support.hpp"
#include "support/tone.hpp"

namespace sources_e2e {
namespace {

constexpr float kTone = 0.2f;          // the tone player's amplitude
constexpr std::size_t kWindow = 4800;  // 100 ms at 48 kHz; both tones are whole multiples of 10 Hz

using tone::amplitude;
using tone::record;

// The tone's amplitude in the last 100 ms of a short recording of `source`.
float level(const std::string& source, double freq) {
  const std::vector<float> heard = record(source, 0.3);
  if (heard.size() < 2 * kWindow) return 0;
  return amplitude(std::span(heard).last(2 * kWindow), freq);
}

// An audio-only source of the node `from` that sends what plays on output device `device` and
// plays it on output device `out`.
proto::SourceConfig sound_of(const std::string& name, const std::string& from,
                             const std::string& device, const std::string& out) {
  proto::SourceConfig s;
  s.name = name;
  s.enabled = true;
  s.from = from;
  s.kind = proto::source_kind::Audio{proto::audio_from::Output{device}};
  s.audio_out = proto::AudioOutput{proto::audio_output::Device{out}};
  s.bitrate_mbps = 4;
  s.fps = 30;
  return s;
}

// Sinks "cap" and "play" of the test's PulseAudio and a third, "heard", where the second send
// plays, to be measured on its own.
class EchoEndToEnd : public SourcesEndToEnd {
 protected:
  void SetUp() override {
#ifndef TONE_PLAYER
    GTEST_SKIP() << "no tone player (built without PulseAudio)";
#endif
    ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";
    SourcesEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto loaded =
        quellora_test::run({"pactl", "load-module", "module-null-sink", "sink_name=heard",
                            "sink_properties=device.description=Heard"});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
  }
  void TearDown() override {
    if (tones_in >= 0) close(tones_in);  // the end of its input ends the tone player
  }

  // The tone player with one stream per `FREQ@SINK`, running until the test ends.
  quellora_test::Child tones(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
#ifdef TONE_PLAYER
    args.insert(args.begin(), TONE_PLAYER);
#endif
    quellora_test::Child child = quellora_test::Child::spawn(args, fds[0], 0);
    close(fds[0]);
    tones_in = fds[1];
    return child;
  }

  quellora_test::Pulse pulse;
  int tones_in = -1;
};

TEST_F(EchoEndToEnd, TheReceivedSoundPlayedOnASinkIsNotSentBackWithIt) {
  // Another program plays 1 kHz on "cap" and 600 Hz on "play".
  quellora_test::Child player = tones({"1000@cap", "600@play"});
  ASSERT_TRUE(player.running());

  ServeNode a(node("echo-a"));
  auto panel = Client::open(a.control_port);
  ASSERT_TRUE(panel) << a.child->err_so_far();

  // Saves `s`; false with the node's error if it refuses.
  auto save = [&](const proto::SourceConfig& s) -> ::testing::AssertionResult {
    panel->send(rq::SaveSource{s});
    auto saved = panel->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          return (sc &&
                  std::ranges::any_of(sc->sources, [&](auto& c) { return c.name == s.name; })) ||
                 std::holds_alternative<ev::Error>(e);
        },
        5s);
    if (!saved) return ::testing::AssertionFailure() << "no reply to saving " << s.name;
    if (auto* e = std::get_if<ev::Error>(&*saved))
      return ::testing::AssertionFailure() << e->message;
    return ::testing::AssertionSuccess();
  };

  // The first source receives "cap" (the 1 kHz tone) and plays it on "play", next to the
  // program's 600 Hz.
  ASSERT_TRUE(save(sound_of("Received", "echo-a", "Cap", "Play")));
  float played = 0;
  ASSERT_TRUE(quellora_test::eventually(
      [&] { return (played = level("play.monitor", 1000)) > 0.3f * kTone; }, 15s, 50ms))
      << played << "\n"
      << a.child->err_so_far();

  // The second sends "play", with the node's player already on it, and plays it on "heard": it
  // carries the program's tone.
  ASSERT_TRUE(save(sound_of("Sent back", "echo-a", "Play", "Heard")));
  float other = 0;
  ASSERT_TRUE(quellora_test::eventually(
      [&] { return (other = level("heard.monitor", 600)) > 0.3f * kTone; }, 15s, 50ms))
      << other << "\n"
      << a.child->err_so_far();

  // And never the received one: two seconds of it, 100 ms at a time, far below its level on "play"
  // (at least 0.3 of the tone). The 600 Hz alone leaks about 0.01 of the tone into the filter.
  const std::vector<float> heard = record("heard.monitor", 2.0);
  ASSERT_GE(heard.size(), 2 * 10 * kWindow);
  for (std::size_t at = 0; 2 * (at + kWindow) <= heard.size(); at += kWindow) {
    const auto w = std::span(heard).subspan(2 * at, 2 * kWindow);
    EXPECT_LT(amplitude(w, 1000), 0.03f * kTone) << "echo at frame " << at << " of " << played;
    EXPECT_GT(amplitude(w, 600), 0.3f * kTone) << "600 Hz lost at frame " << at;
  }
}

}  // namespace
}  // namespace sources_e2e
