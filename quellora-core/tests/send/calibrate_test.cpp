/*
 * Checks the calibration that measures how far picture and sound are apart, using flashes and
 * clicks. A Recorder armed for one route gathers brightness samples and click times, analyze pairs
 * flashes with nearby clicks and reduces the differences to a median and a spread, and Calibration
 * runs both in the background for a limited time. The last test covers open, which starts a
 * browser or player on the test material. The wait and the launcher are passed in as functions, so
 * most checks need neither real time nor real programs.
 */
#include "send/calibrate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quellora_text/text.hpp"

namespace {

using namespace quellora::calibrate;
using quellora_protocol::CalibrationPhase;
using namespace std::chrono_literals;

// One flash per second at 30 fps; the clicks lie `lag_us` before the flashes.
std::pair<Samples, Clicks> run(int seconds, std::int64_t lag_us, int clicks_every = 1) {
  Samples s;
  Clicks c;
  for (int f = 0; f < seconds * 30; ++f) {
    // Flashes are 30 * 33'333 = 999'990 µs apart, and the first lies on the very first sample. A
    // negative lag puts the clicks after the flashes.
    const std::int64_t t = 1'000'000 + f * 33'333;
    s.emplace_back(t, f % 30 == 0 ? 0.9f : 0.1f);
    if (f % 30 == 0 && (f / 30) % clicks_every == 0) c.push_back(t - lag_us);
  }
  return {s, c};
}

// The offset is flash time minus click time, so sound that comes first gives a positive value. All
// eight flashes pair, even the first, which has no darker sample before it.
TEST(Analyze, FiftyMillisecondLag) {
  auto [s, c] = run(8, 50'000);
  auto a = analyze(s, c);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_DOUBLE_EQ(a->offset_ms, 50.0);
  EXPECT_EQ(a->pairs, 8u);
  EXPECT_DOUBLE_EQ(a->spread_ms, 0.0);
}

TEST(Analyze, MatchingAndMedianRules) {
  // The error texts follow this setting, so it is fixed before they are compared.
  quellora_text::set_english(true);
  // 400 ms exactly is too far.
  auto [s, c] = run(5, 400'000);
  // The following click is no help either: it lies 999'990 - 400'000 = 599'990 µs after the flash,
  // even farther away.
  EXPECT_EQ(
      analyze(s, c).error(),
      "flash and click only matched 0 times; try again with the test video playing the whole time");
  // Three flashes with clicks nearby pass; two do not.
  Samples three = {{0, 0.9f}, {1, 0.1f}, {1'000'000, 0.9f}, {1'000'001, 0.1f}, {2'000'000, 0.9f}};
  // The dark samples in between are needed, because a flash is counted when the picture turns
  // bright and not for each bright sample.
  EXPECT_TRUE(analyze(three, {-10'000, 990'000, 1'990'000}).has_value());
  EXPECT_EQ(analyze(three, {-10'000, 990'000}).error().substr(0, 35),
            "flash and click only matched 2 time");
  // An even count takes the upper median; a tie takes the earlier click.
  Samples four = {{0, 0.9f},         {1, 0.0f},         {1'000'000, 0.9f}, {1'000'001, 0.0f},
                  {2'000'000, 0.9f}, {2'000'001, 0.0f}, {3'000'000, 0.9f}};
  // The differences are 10, 20, 30 and 40 ms, and the upper of the two middle values is 30.
  auto a = analyze(four, {-10'000, 980'000, 1'970'000, 2'960'000});
  ASSERT_TRUE(a.has_value());
  EXPECT_DOUBLE_EQ(a->offset_ms, 30.0);
  auto tie = analyze(three, {-20'000, 20'000, 990'000, 1'990'000});
  // Values 20, 10, 10 when the tie picks the earlier click (-20, 10, 10 otherwise).
  EXPECT_DOUBLE_EQ(tie->offset_ms, 10.0);
  // The median is 10 with either click, so only the spread tells them apart: 20 - 10 = 10, against
  // 10 - (-20) = 30 for the later click.
  EXPECT_DOUBLE_EQ(tie->spread_ms, 10.0);
  // A steady white picture is one flash; no clicks at all is its own text.
  EXPECT_EQ(analyze({{0, 0.9f}, {1, 0.9f}}, {}).error().substr(0, 18), "no click heard in ");
  // A brightness of 0.2 is no flash, and that is reported even though a click exists.
  EXPECT_EQ(analyze({{0, 0.2f}}, {0}).error().substr(0, 18), "no flash seen in t");
}

// A click needs a level above 0.25, in either channel and of either sign, and some distance from
// the last one. The sound at 1'250'000 comes 250 ms after a click and is swallowed; the one at
// 1'600'000 comes 600 ms after it and counts.
TEST(Recorder, ClicksWithRefractoryTime) {
  Recorder r;
  std::vector<float> loud(2, 0.0f);
  loud[1] = 0.3f;                     // the right channel alone counts
  std::vector<float> edge(2, 0.25f);  // exactly 0.25 is no click
  r.audio(5, 0, loud, 2);             // not armed: nothing
  r.arm(5);
  r.audio(6, 0, loud, 2);  // another route
  r.audio(5, 0, edge, 2);
  r.audio(5, 1'000'000, loud, 2);
  r.audio(5, 1'250'000, loud, 2);
  r.audio(5, 1'600'000, loud, 2);
  // Frame 48 of a chunk lies 1 ms after its stamp.
  std::vector<float> late(200, 0.0f);
  // Samples are interleaved, so index 96 of two channels is frame 48, which is 1 ms at 48 kHz.
  late[96] = -0.9f;
  r.audio(5, 3'000'000, late, 2);
  r.video(5, 7, 0.5f);
  r.video(6, 8, 0.5f);
  auto [samples, clicks] = r.end();
  EXPECT_EQ(clicks, (Clicks{1'000'000, 1'600'000, 3'001'000}));
  EXPECT_EQ(samples, (Samples{{7, 0.5f}}));
  // Ending the recording also disarms it, so later frames are ignored until the next arm.
  EXPECT_EQ(r.armed(), 0);
}

// The length is held between 3 and 30 seconds: 0 and 2 become 3, 45 becomes 30. The function
// passed in replaces the wait and fills the recorder meanwhile, so the analysis finds its data as
// soon as it returns.
TEST(Calibration, RunsClampedAndAnalyses) {
  quellora_text::set_english(true);
  struct Case {
    std::uint32_t seconds;
    std::chrono::seconds slept;
  };
  for (const Case c : {Case{0, 3s}, Case{2, 3s}, Case{10, 10s}, Case{45, 30s}}) {
    std::atomic<std::int64_t> slept{-1};
    // Declared before it is filled because the function below captures it by reference; the
    // function runs only after start, when the pointer is set.
    std::shared_ptr<Calibration> cal;
    cal = std::make_shared<Calibration>([&](std::chrono::seconds d) {
      auto [s, k] = run(5, -20'000);
      for (auto& [t, b] : s) cal->recorder()->video(12, t, b);
      for (auto t : k) {
        std::vector<float> click(2, 0.8f);
        cal->recorder()->audio(12, t, click, 2);
      }
      // Stored before the function returns, so it is valid once the phase has left recording.
      slept = d.count();
    });
    ASSERT_TRUE(Calibration::start(cal, "src-1", 12, c.seconds).has_value());
    while (cal->state().phase == CalibrationPhase::recording) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(slept.load(), c.slept.count());
    const auto st = cal->state();
    EXPECT_EQ(st.phase, CalibrationPhase::done);
    EXPECT_EQ(st.tag, "src-1");
    EXPECT_DOUBLE_EQ(st.offset_ms.value_or(0), -20.0);
    EXPECT_EQ(st.pairs, 5u);
  }
}

// The first run is held open until go is set, so the second start is certain to meet a recording
// in progress.
TEST(Calibration, RefusedWhileRecordingAndWideSpreadFails) {
  quellora_text::set_english(true);
  std::atomic<bool> go = false;
  std::shared_ptr<Calibration> cal;
  cal = std::make_shared<Calibration>([&](std::chrono::seconds) {
    while (!go) std::this_thread::sleep_for(1ms);
    // Offsets 0, 100, 0, 100, 0 ms: spread 100.
    for (int i = 0; i < 5; ++i) {
      const std::int64_t t = 1'000'000LL * (i + 1);
      cal->recorder()->video(3, t, 0.0f);
      // The rise from 0 to 1 puts the flash at t + 1, and the click is counted back from there to
      // give exactly 0 or 100 ms.
      cal->recorder()->video(3, t + 1, 1.0f);
      std::vector<float> click(2, 0.8f);
      cal->recorder()->audio(3, t + 1 - (i % 2) * 100'000, click, 2);
    }
  });
  ASSERT_TRUE(Calibration::start(cal, "a", 3, 8).has_value());
  EXPECT_EQ(Calibration::start(cal, "b", 3, 8).error(), "another calibration is still running");
  go = true;
  while (cal->state().phase == CalibrationPhase::recording) std::this_thread::sleep_for(1ms);
  const auto st = cal->state();
  EXPECT_EQ(st.phase, CalibrationPhase::failed);
  EXPECT_FALSE(st.offset_ms.has_value());
  // The pair count survives the failure, while the offset stays empty because the values disagree
  // too much.
  EXPECT_EQ(st.pairs, 5u);
  EXPECT_EQ(st.error,
            "results varied by 100 ms between flashes; a game or another app may be "
            "loading the PC. Try again.");
}

// Names match without their .exe ending, in upper or lower case and even when it is repeated.
// Failed attempts are recorded too, so three calls leave four entries: Chrome is tried again under
// its second program name. The player gets the clip, the browsers get the page.
TEST(Open, KeysPickPageOrClipAndNeverAShell) {
  quellora_text::set_english(true);
  // The addresses take their port from this variable, which is removed again below so that later
  // tests do not see it.
  setenv("QUELLORA_CONTROL_PORT", "48123", 1);
  std::vector<std::vector<std::string>> started;
  auto spawn = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    started.push_back(argv);
    if (argv[0] == "google-chrome")
      return std::unexpected(std::string("No such file or directory"));
    return {};
  };
  EXPECT_TRUE(open("Google Chrome", spawn).has_value());
  EXPECT_TRUE(open("firefox.exe", spawn).has_value());
  EXPECT_TRUE(open("vlc.EXE.exe", spawn).has_value());
  const std::vector<std::vector<std::string>> want = {
      {"google-chrome", "http://localhost:48123/calibrate"},
      {"google-chrome-stable", "http://localhost:48123/calibrate"},
      {"firefox", "http://localhost:48123/calibrate"},
      {"vlc", "http://localhost:48123/calibrate.webm"},
  };
  EXPECT_EQ(started, want);
  // An unknown name is answered with the address to open by hand.
  EXPECT_EQ(
      open("QuickTime Player", spawn).error(),
      "QuickTime Player cannot be opened automatically. Open http://localhost:48123/calibrate "
      "in that app yourself.");
  EXPECT_EQ(open("firefox; rm -rf /", spawn).error().substr(0, 40),
            "firefox; rm -rf / cannot be opened autom");
  // When no program name is left to try, the launcher's own error reaches the caller.
  auto missing =
      open("mpv", [](const std::vector<std::string>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory"));
      });
  EXPECT_EQ(missing.error(), "No such file or directory");
  unsetenv("QUELLORA_CONTROL_PORT");
  // A real detached start returns at once and fails for a missing program.
  EXPECT_TRUE(spawn_detached({"true"}).has_value());
  EXPECT_FALSE(spawn_detached({"quellora-no-such-program"}).has_value());
}

}  // namespace
