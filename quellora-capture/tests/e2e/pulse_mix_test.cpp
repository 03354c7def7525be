// Application and output-device capture of several streams from a PulseAudio
// of the test's own, measured by the tones they carry.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_output/audio.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/temp_dir.hpp"
#include "support/tone.hpp"

namespace {

using namespace quellora_capture::mac::audio;
using namespace std::chrono_literals;
using quellora_test::Child;

constexpr float kTone = 0.2f;          // every tone's amplitude
constexpr std::size_t kWindow = 4800;  // 100 ms; the tones are whole multiples of 10 Hz

using tone::amplitude;
bool present(std::span<const float> w, double f) { return amplitude(w, f) > 0.7f * kTone; }
bool absent(std::span<const float> w, double f) { return amplitude(w, f) < 0.1f * kTone; }
// Plainly there, if perhaps broken up by a player that a busy machine starves.
bool audible(std::span<const float> w, double f) { return amplitude(w, f) > 0.3f * kTone; }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The test program's tones, one stream each, steered through its standard input.
class Tones {
 public:
  explicit Tones(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), TONE_PLAYER);
    child_ = Child::spawn(args, fds[0], 0);
    close(fds[0]);
    in_ = fds[1];
  }
  ~Tones() {
    if (in_ >= 0) close(in_);
  }
  void say(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::int32_t pid() const { return child_.pid(); }
  // Waits until the server plays `n` of its streams.
  bool playing(std::size_t n) const {
    return wait_until(
        [&] {
          const auto procs = pulse_backend()->processes();
          return static_cast<std::size_t>(std::ranges::count_if(procs, [&](const Process& p) {
                   return p.pid == pid() && p.running_output;
                 })) == n;
        },
        10s);
  }

 private:
  Child child_;
  int in_ = -1;
};

// A running capture and everything it delivered.
class Recording {
 public:
  explicit Recording(const Source& source) {
    auto c = AudioCapture::open(source);
    if (!c) {
      error_ = c.error();
      return;
    }
    capture_ = std::move(*c);
    thread_ = std::thread([this] {
      auto ran = capture_->run(stop_, [this](std::span<const float> chunk, std::uint64_t t) {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), chunk.begin(), chunk.end());
        stamps_.push_back(t);
      });
      std::lock_guard lock(mutex_);
      if (!ran) error_ = ran.error();
    });
  }
  ~Recording() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  // Frames from `from` on.
  std::vector<float> since(std::size_t from) {
    std::lock_guard lock(mutex_);
    return {samples_.begin() + static_cast<std::ptrdiff_t>(std::min(2 * from, samples_.size())),
            samples_.end()};
  }
  std::vector<float> last() { return since(frames() > kWindow ? frames() - kWindow : 0); }
  std::vector<std::uint64_t> stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  // Waits until the last 100 ms satisfy `ok`.
  bool until(const std::function<bool(std::span<const float>)>& ok,
             std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          const auto w = last();
          return w.size() == 2 * kWindow && ok(w);
        },
        limit);
  }

 private:
  std::unique_ptr<AudioCapture> capture_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::uint64_t> stamps_;
  std::string error_;
};

// Every 100 ms window of `stereo` in which a tone that plays throughout is weak.
std::vector<std::size_t> weak_windows(const std::vector<float>& stereo, double freq) {
  std::vector<std::size_t> weak;
  for (std::size_t at = 0; 2 * (at + kWindow) <= stereo.size(); at += kWindow / 2) {
    if (!present(std::span(stereo).subspan(2 * at, 2 * kWindow), freq)) weak.push_back(at);
  }
  return weak;
}

class PulseMix : public ::testing::Test {
 protected:
  quellora_test::Pulse pulse;
  void SetUp() override { ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start"; }
};

TEST_F(PulseMix, AnApplicationIsTheSumOfItsStreamsAndAJoiningStreamAddsToIt) {
  // One process, two streams on two sinks.
  Tones tones({"450@cap", "1000@play"});
  ASSERT_TRUE(tones.playing(2));
  Recording rec(Source::app(static_cast<std::uint32_t>(tones.pid())));
  ASSERT_EQ(rec.error(), "");
  ASSERT_TRUE(rec.until([](auto w) { return present(w, 450) && present(w, 1000); }))
      << amplitude(rec.last(), 450) << " " << amplitude(rec.last(), 1000);

  // A third stream while the capture runs joins it; the other two go on
  // without a gap.
  const std::size_t before = rec.frames();
  tones.say("+1650@cap");
  ASSERT_TRUE(tones.playing(3));
  ASSERT_TRUE(
      rec.until([](auto w) { return present(w, 450) && present(w, 1000) && present(w, 1650); }));
  const std::vector<float> through = rec.since(before);
  EXPECT_EQ(weak_windows(through, 450), std::vector<std::size_t>{});
  EXPECT_EQ(weak_windows(through, 1000), std::vector<std::size_t>{});

  // Stamps of one steady clock, 10 ms a block (a thread stalled for long
  // may make it skip once), near now.
  const std::vector<std::uint64_t> stamps = rec.stamps();
  ASSERT_GT(stamps.size(), 21u);
  int steady = 0;
  for (std::size_t i = stamps.size() - 20; i < stamps.size(); ++i) {
    if (stamps[i] - stamps[i - 1] == 10'000) ++steady;
  }
  EXPECT_GE(steady, 19);
  EXPECT_LT(quellora_capture::mac::video::monotonic_us() - static_cast<std::int64_t>(stamps.back()),
            1'000'000);

  const std::vector<AudioApp> listed = apps();
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const AudioApp& a) {
    return a.name == "quellora_test_tones" && a.pid == tones.pid() && a.active;
  }));
}

TEST_F(PulseMix, AStalledOrClosedStreamDoesNotHoldUpTheOthers) {
  Tones tones({"450@cap", "1000@cap"});
  ASSERT_TRUE(tones.playing(2));
  Recording rec(Source::app(static_cast<std::uint32_t>(tones.pid())));
  ASSERT_EQ(rec.error(), "");
  ASSERT_TRUE(rec.until([](auto w) { return present(w, 450) && present(w, 1000); }));

  // The client of one stream stops feeding it: its sound ends, the other's
  // goes on, in real time.
  std::size_t from = rec.frames();
  tones.say("=1000");
  ASSERT_TRUE(rec.until([](auto w) { return present(w, 450) && absent(w, 1000); }));
  ASSERT_TRUE(wait_until([&] { return rec.frames() >= from + 48000; }, 3s));
  EXPECT_EQ(weak_windows(rec.since(from), 450), std::vector<std::size_t>{});

  // Closed: the same.
  from = rec.frames();
  tones.say("-1000");
  ASSERT_TRUE(tones.playing(1));
  ASSERT_TRUE(wait_until([&] { return rec.frames() >= from + 48000; }, 3s));
  EXPECT_EQ(weak_windows(rec.since(from), 450), std::vector<std::size_t>{});
  EXPECT_TRUE(absent(rec.last(), 1000));
}

using tone::record;

TEST_F(PulseMix, AnOutputDeviceCarriesEverythingButOurOwnPlayers) {
  Tones tones({"450@cap"});
  ASSERT_TRUE(tones.playing(1));
  // The node's own player on the same sink, fed in real time.
  auto player = quellora_output::audio::AudioPlayer::start("Cap", 200);
  ASSERT_TRUE(player.has_value()) << player.error();
  std::atomic<bool> stop = false;
  std::thread feed([&] {
    std::vector<float> chunk(960);
    long n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        chunk[2 * i] = chunk[2 * i + 1] =
            kTone *
            static_cast<float>(std::sin(2 * M_PI * 1000 * static_cast<double>(n % 48000) / 48000));
      }
      (*player)->push(chunk);
      std::this_thread::sleep_until(next += 10ms);
    }
  });

  // Both play on the sink: its monitor carries both tones.
  bool both = false;
  for (int i = 0; i < 10 && !both; ++i) {
    const std::vector<float> heard = record("cap.monitor", 0.5);
    ASSERT_GE(heard.size(), 2 * kWindow);
    const std::span<const float> tail(heard.data() + heard.size() - 2 * kWindow, 2 * kWindow);
    both = audible(tail, 450) && audible(tail, 1000);
  }
  EXPECT_TRUE(both);

  // The device capture carries the other program's tone and not ours.
  Recording rec(Source::device("cap"));
  ASSERT_EQ(rec.error(), "");
  ASSERT_TRUE(rec.until([](auto w) { return present(w, 450); }));
  const std::size_t from = rec.frames();
  ASSERT_TRUE(wait_until([&] { return rec.frames() >= from + 48000; }, 3s));
  const std::vector<float> second = rec.since(from);
  for (std::size_t at = 0; 2 * (at + kWindow) <= second.size(); at += kWindow) {
    EXPECT_TRUE(absent(std::span(second).subspan(2 * at, 2 * kWindow), 1000)) << at;
  }
  EXPECT_EQ(weak_windows(second, 450), std::vector<std::size_t>{});

  // Nor is this process an application to capture.
  const std::vector<AudioApp> listed = apps();
  EXPECT_FALSE(std::ranges::any_of(listed, [](const AudioApp& a) { return a.pid == getpid(); }));
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const AudioApp& a) { return a.pid == tones.pid(); }));

  stop = true;
  feed.join();
}

TEST_F(PulseMix, APlayerThatJoinsAnOutputDeviceIsHeardAtOnceAndWhole) {
  // The capture runs with nothing on the sink. The sink, idle before, has rendered up to two
  // seconds ahead; from the capture's start on it renders just in time, and after those
  // seconds (counted in the capture's samples) a player that joins is mixed in at once.
  Recording rec(Source::device("cap"));
  ASSERT_EQ(rec.error(), "");
  ASSERT_TRUE(wait_until([&] { return rec.frames() >= 48000 * 22 / 10; }, 10s));

  // A player joins with three seconds of a tone.
  constexpr double kSeconds = 3;
  const auto file = pulse.dir() / "join.raw";
  tone::write(file, 1000, kTone, kSeconds);
  Child player = Child::spawn({"pacat", "--playback", "-d", "cap", "--raw", "--format=float32le",
                               "--rate=48000", "--channels=2", file.string()});
  // Where the capture stood when the server listed the player's stream.
  std::size_t joined = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        joined = rec.frames();
        return std::ranges::any_of(pulse_backend()->processes(),
                                   [&](const Process& p) { return p.pid == player.pid(); });
      },
      10s));
  ASSERT_TRUE(rec.until([](auto w) { return present(w, 1000); }));
  ASSERT_TRUE(rec.until([](auto w) { return absent(w, 1000); }));

  // Measured in the capture's samples: its sound begins within the few round trips it takes to
  // follow a new stream (half a second on a very busy machine), and all of it arrives but that
  // moment, none of it twice.
  const std::vector<float> heard = rec.since(joined);
  EXPECT_LT(tone::onset(heard, 1000, kTone), 48000u / 2);
  const std::size_t frames = tone::frames_with(heard, 1000, kTone);
  EXPECT_GE(frames, static_cast<std::size_t>((kSeconds - 0.5) * 48000));
  EXPECT_LE(frames, static_cast<std::size_t>((kSeconds + 0.02) * 48000));
}

}  // namespace

// Several processes of one program are one application: streams that start at the same
// moment are all captured, and a process that starts later joins. Five rounds, since a
// race here showed in two runs of five.
TEST_F(PulseMix, StreamsOfOneApplicationStartingTogetherAreAllCaptured) {
  for (int round = 0; round < 5; ++round) {
    std::optional<Tones> a, b, c;
    a.emplace(std::vector<std::string>{"440@cap"});
    b.emplace(std::vector<std::string>{"1000@cap"});
    ASSERT_TRUE(a->playing(1) && b->playing(1)) << round;
    Recording rec(Source::app(static_cast<std::uint32_t>(a->pid())));
    ASSERT_EQ(rec.error(), "") << round;
    ASSERT_TRUE(rec.until([](auto w) { return present(w, 440) && present(w, 1000); }))
        << "round " << round << ": " << amplitude(rec.last(), 440) << " "
        << amplitude(rec.last(), 1000);
    c.emplace(std::vector<std::string>{"1700@cap"});
    ASSERT_TRUE(c->playing(1)) << round;
    ASSERT_TRUE(rec.until([](auto w) {
      return present(w, 440) && present(w, 1000) && present(w, 1700);
    })) << "round "
        << round << ": " << amplitude(rec.last(), 1700);
  }
}

// The same while the capture runs: two processes start at one moment and both join.
TEST_F(PulseMix, StreamsStartingTogetherDuringACaptureBothJoin) {
  for (int round = 0; round < 5; ++round) {
    std::optional<Tones> a, b, c;
    a.emplace(std::vector<std::string>{"440@cap"});
    ASSERT_TRUE(a->playing(1)) << round;
    Recording rec(Source::app(static_cast<std::uint32_t>(a->pid())));
    ASSERT_EQ(rec.error(), "") << round;
    ASSERT_TRUE(rec.until([](auto w) { return present(w, 440); })) << round;
    b.emplace(std::vector<std::string>{"1000@cap"});
    c.emplace(std::vector<std::string>{"1700@cap"});
    ASSERT_TRUE(b->playing(1) && c->playing(1)) << round;
    ASSERT_TRUE(rec.until([](auto w) {
      return present(w, 440) && present(w, 1000) && present(w, 1700);
    })) << "round "
        << round << ": " << amplitude(rec.last(), 1000) << " " << amplitude(rec.last(), 1700);
  }
}

// Separate pacat processes (one program): 440 and 1000 Hz start at one moment with the
// capture, 1700 Hz joins later.
TEST_F(PulseMix, PacatProcessesStartingTogether) {
  quellora_test::TempDir dir{"quellora-pacat"};
  for (int f : {440, 1000, 1700}) {
    ASSERT_EQ(quellora_test::run({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point",
                                  "-b", "32", (dir / (std::to_string(f) + ".wav")).string(),
                                  "synth", "30", "sine", std::to_string(f), "vol", "0.2"})
                  .code,
              0);
  }
  auto pacat = [&](int f) {
    return Child({"pacat", "--device=cap", "--file-format=wav",
                  (dir / (std::to_string(f) + ".wav")).string()});
  };
  for (int round = 0; round < 5; ++round) {
    Child a = pacat(440), b = pacat(1000);
    ASSERT_TRUE(wait_until(
        [&] {
          return std::ranges::count_if(pulse_backend()->processes(),
                                       [](const Process& p) { return p.running_output; }) >= 2;
        },
        10s));
    Recording rec(Source::app(static_cast<std::uint32_t>(a.pid())));
    ASSERT_EQ(rec.error(), "") << round;
    ASSERT_TRUE(rec.until([](auto w) { return present(w, 440) && present(w, 1000); }))
        << "round " << round << ": " << amplitude(rec.last(), 440) << " "
        << amplitude(rec.last(), 1000);
    Child c = pacat(1700);
    ASSERT_TRUE(rec.until([](auto w) {
      return present(w, 440) && present(w, 1000) && present(w, 1700);
    })) << "round "
        << round << ": " << amplitude(rec.last(), 1700);
  }
}
