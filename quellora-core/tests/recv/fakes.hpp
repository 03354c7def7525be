/*
 * Lets a test run the receive loop one turn at a time without sockets, windows or sound devices.
 * Rig::feed queues a frame in FakeSource and runs a turn, and the loop opens its outputs through
 * Rig's two factories, whose fakes write to one shared Log. Tests then read that log, the attempt
 * counts and the captured text. Time moves only when a test or a sleep advances it, so retry
 * delays and once-a-second work are triggered by hand.
 */
#pragma once

// Fakes around the receive loop: a scripted receiver, a settable clock and outputs that log.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recv/loop.hpp"

namespace recv_test {

using namespace quellora::recv;

// A set fail wins over queued frames and stays until cleared. An empty queue returns at once with
// no frame, like a timeout that takes no time.
struct FakeSource : FrameSource {
  std::deque<ReceivedFrame> frames;
  std::optional<std::string> fail;
  std::map<std::uint16_t, Stats> stat;
  std::map<std::uint16_t, Origin> origin;
  std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(
      std::chrono::milliseconds) override {
    if (fail) return std::unexpected(*fail);
    if (frames.empty()) return std::optional<ReceivedFrame>{};
    auto f = std::move(frames.front());
    frames.pop_front();
    return std::optional<ReceivedFrame>(std::move(f));
  }
  Stats stats(std::uint16_t s) override { return stat[s]; }
  std::optional<Origin> source(std::uint16_t s) override {
    if (auto it = origin.find(s); it != origin.end()) return it->second;
    return std::nullopt;
  }
};

struct FakeClock : Clock {
  std::int64_t mono = 1'000'000'000'000;  // ns
  std::int64_t wall = 1'700'000'000'000'000;
  quellora::Instant now() override { return quellora::Instant(std::chrono::nanoseconds(mono)); }
  std::int64_t wall_us() override { return wall; }
  // Only the monotonic time moves, by 1,000,000 ns for each millisecond. The wall time stays where
  // the test put it.
  void sleep(std::chrono::milliseconds d) override { mono += d.count() * 1'000'000; }
};

// Everything the outputs did, in order.
struct Log {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
};

struct FakeVideo : VideoOut {
  std::shared_ptr<Log> log;
  std::string title;
  // The answer to each push until a test changes it, so an error repeats. A first picture is
  // reported once and then falls back to a plain success.
  std::expected<VideoPush, std::string> next = VideoPush{};
  int pushes = 0;
  FakeVideo(std::shared_ptr<Log> l, std::string t) : log(std::move(l)), title(std::move(t)) {
    log->add("open " + title);
  }
  // Logging from the destructor shows when the loop really lets go of a window, which lets tests
  // check that the old one closes before the new one opens.
  ~FakeVideo() override { log->add("close " + title); }
  std::expected<VideoPush, std::string> push(const ReceivedFrame&) override {
    ++pushes;
    auto r = next;
    if (r && r->first_picture) next = VideoPush{};
    return r;
  }
  void bring_to_front() override { log->add("front " + title); }
};

struct FakePlayer : AudioPlayer {
  std::shared_ptr<Log> log;
  std::string label;
  std::vector<std::pair<int, std::uint32_t>> retargets;
  std::size_t samples = 0;
  quellora_output::audio::JitterStats st;
  std::string nm = "fake";
  // Nothing is logged here: the factory in Rig writes the "start" line, and the destructor writes
  // the matching "stop".
  FakePlayer(std::shared_ptr<Log> l, std::string lb) : log(std::move(l)), label(std::move(lb)) {}
  ~FakePlayer() override { log->add("stop " + label); }
  void push(std::span<const float> s) override { samples += s.size(); }
  void retarget(int mode, std::uint32_t t) override { retargets.emplace_back(mode, t); }
  quellora_output::audio::JitterStats stats() override { return st; }
  const std::string& name() const override { return nm; }
};

// A memory stream for the loop's standard output or error.
struct Capture {
  // buf and len must be declared before f, whose initialiser hands their addresses to
  // open_memstream. The stream allocates the buffer, so it is freed here, after fclose has
  // finished with it.
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ~Capture() {
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    // buf and len are only brought up to date by a flush or a close.
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Kind 1 is video and 2 is audio. A keyframe sets both the field and flag bit 0, and the default
// 16 bytes make four float samples.
inline ReceivedFrame frame(std::uint16_t stream, std::uint8_t kind, std::uint32_t number,
                           bool key = false, std::size_t bytes = 16) {
  ReceivedFrame f;
  f.stream = stream;
  f.kind = kind;
  f.frame = number;
  f.keyframe = key;
  f.flags = key ? 1 : 0;
  f.data.assign(bytes, 0);
  return f;
}

// A loop over the fakes; every output it opens is kept reachable by route label.
struct Rig {
  FakeSource source;
  FakeClock clock;
  std::shared_ptr<ReceiveShared> shared = ReceiveShared::create(120);
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<FakeVideo*> windows;  // in opening order (may dangle once closed)
  std::vector<FakePlayer*> players;
  std::optional<std::string> video_error, audio_error;  // every open fails
  std::map<std::string, std::string> open_errors;       // by window title or device ("default")
  std::map<std::string, int> attempts;                  // opens asked for, by the same name
  Capture out, err;
  // Declared last so that it is destroyed first, while the source, clock and streams it refers to
  // still exist.
  std::unique_ptr<Loop> loop;

  explicit Rig(bool verbose = false, bool loopback_only = false) {
    LoopOptions o;
    o.verbose = verbose;
    o.plain_from_loopback_only = loopback_only;
    o.out = out.f;
    o.err = err.f;
    VideoFactory vf =
        [this](const std::string& title,
               const VideoOutput&) -> std::expected<std::unique_ptr<VideoOut>, std::string> {
      // Counted before any error is returned, so failed opens show up as attempts too.
      ++attempts[title];
      if (video_error) return std::unexpected(*video_error);
      if (auto e = open_errors.find(title); e != open_errors.end())
        return std::unexpected(e->second);
      auto w = std::make_unique<FakeVideo>(log, title);
      windows.push_back(w.get());
      return w;
    };
    AudioFactory af =
        [this](const std::optional<std::string>& device,
               std::uint32_t target) -> std::expected<std::unique_ptr<AudioPlayer>, std::string> {
      const std::string name = device ? *device : std::string("default");
      // For example "default@120": no named device and a target of 120 ms.
      std::string label = name + "@" + std::to_string(target);
      ++attempts[name];
      if (audio_error) return std::unexpected(*audio_error);
      if (auto e = open_errors.find(name); e != open_errors.end())
        return std::unexpected(e->second);
      log->add("start " + label);
      auto p = std::make_unique<FakePlayer>(log, label);
      players.push_back(p.get());
      return p;
    };
    loop = std::make_unique<Loop>(source, shared, vf, af, clock, o);
  }

  // Delivers one frame and runs the turn.
  void feed(ReceivedFrame f) {
    source.frames.push_back(std::move(f));
    ASSERT_TRUE(loop->turn().has_value());
  }
  void idle() { ASSERT_TRUE(loop->turn().has_value()); }
  // Lets the loop try again an output that failed to open.
  void past_retry_delay() { clock.mono += 1'000'000'000; }
  void next_second() {
    clock.mono += 1'000'000'000;
    idle();
  }
};

}  // namespace recv_test
