#include "quellora_capture/video.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "quellora_test/wait.hpp"
#include "quellora_text/text.hpp"

namespace {

using namespace quellora_capture;
using namespace quellora_capture::mac::video;
using namespace std::chrono_literals;

TEST(CaptureSize, Table) {
  struct Case {
    std::uint32_t w, h, scale, want_w, want_h;
  };
  const Case cases[] = {
      {1280, 720, 2, 1920, 1080},
      {500, 300, 2, 1000, 600},
      {640, 360, 2, 1280, 720},
      {2000, 100, 2, 1920, 96},
      {30, 30, 2, 64, 64},
      {333, 101, 2, 666, 202},
      {333, 101, 1, 332, 100},
      {65, 65, 1, 64, 64},
      {1280, 720, 1, 1280, 720},
      // Floating point gives 1918 here (2148 px): integers give the full 1920.
      {1074, 604, 2, 1920, 1078},
      {3840, 2160, 1, 1920, 1080},
      {100, 5000, 1, 64, 1920},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_size(c.w, c.h, c.scale), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " @" << c.scale;
  }
  // No width above 1920 loses a pixel to rounding.
  for (std::uint32_t w = 961; w < 4000; ++w) {
    ASSERT_EQ(capture_size(w, 100, 2).first, 1920u) << w;
  }
}

TEST(WindowFilter, Table) {
  const std::int32_t own = 4242;
  auto base = [] {
    WindowInfo w;
    w.id = 7, w.title = "Game", w.app = "game", w.pid = 100, w.layer = 0, w.width = 640,
    w.height = 480;
    return w;
  };
  struct Case {
    const char* name;
    void (*change)(WindowInfo&);
    bool want;
  };
  const Case cases[] = {
      {"normal window", [](WindowInfo&) {}, true},
      {"no owner", [](WindowInfo& w) { w.app.reset(); }, false},
      {"untitled", [](WindowInfo& w) { w.title.reset(); }, false},
      {"empty title", [](WindowInfo& w) { w.title = ""; }, false},
      {"own window", [](WindowInfo& w) { w.title = "Quellora: video"; }, false},
      {"prefix is case-sensitive", [](WindowInfo& w) { w.title = "quellora notes"; }, true},
      {"own process", [](WindowInfo& w) { w.pid = 4242; }, false},
      {"floating layer", [](WindowInfo& w) { w.layer = 3; }, false},
      {"40 wide", [](WindowInfo& w) { w.width = 40; }, false},
      {"63 high", [](WindowInfo& w) { w.height = 63; }, false},
      {"64 x 64", [](WindowInfo& w) { w.width = w.height = 64; }, true},
  };
  for (const Case& c : cases) {
    WindowInfo w = base();
    c.change(w);
    EXPECT_EQ(listable(w, own), c.want) << c.name;
  }
}

TEST(FrameInterval, ZeroFpsIsOnePerSecond) {
  EXPECT_EQ(frame_interval(0), 1s);
  EXPECT_EQ(frame_interval(1), 1s);
  EXPECT_EQ(frame_interval(60), 16666us);
}

TEST(NextGrab, OnTimeTicksOnLateGrabsAtOnce) {
  const std::chrono::steady_clock::time_point t0{};
  struct Case {
    std::chrono::microseconds done_after, want_after;
  } cases[] = {
      {5ms, 16666us},      // done early: the next tick
      {16666us, 16666us},  // done exactly at the tick
      {20ms, 20ms},        // a slow frame: at once, not at the tick after (33.3 ms)
      {50ms, 50ms},        // several ticks missed: still one grab, at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_grab(t0, t0 + c.done_after, 16666us) - t0, c.want_after) << c.done_after.count();
  }
}

// A fake display: a fixed window list and a stream that counts grabs and can
// hang on request.
struct FakeStream final : Stream {
  std::shared_ptr<std::atomic<int>> grabs;
  std::shared_ptr<std::atomic<bool>> hang;
  std::expected<void, std::string> grab(PixelBuffer& out) override {
    while (hang->load()) std::this_thread::sleep_for(5ms);
    out.data[0][0] = static_cast<std::uint8_t>(++*grabs);
    return {};
  }
};

struct FakeBackend final : Backend {
  std::vector<WindowInfo> list;
  std::string list_error;
  std::shared_ptr<std::atomic<int>> grabs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> hang = std::make_shared<std::atomic<bool>>(false);
  std::pair<std::uint32_t, std::uint32_t> opened_size;

  std::expected<std::vector<WindowInfo>, std::string> shareable() override {
    if (!list_error.empty()) return std::unexpected(list_error);
    return list;
  }
  std::expected<std::unique_ptr<Stream>, std::string> open(const WindowInfo&, std::uint32_t w,
                                                           std::uint32_t h) override {
    opened_size = {w, h};
    auto s = std::make_unique<FakeStream>();
    s->grabs = grabs;
    s->hang = hang;
    return s;
  }
  std::uint32_t scale() const override { return 2; }
};

std::shared_ptr<FakeBackend> fake() {
  auto b = std::make_shared<FakeBackend>();
  WindowInfo mine;
  mine.id = 1, mine.title = "Quellora", mine.app = "quellora", mine.pid = getpid();
  mine.width = mine.height = 300;
  WindowInfo game;
  game.id = 0x2a, game.title = "Game", game.app = "game", game.pid = 99, game.width = 640,
  game.height = 360;
  WindowInfo tiny = game;
  tiny.id = 3, tiny.width = tiny.height = 30;
  b->list = {mine, game, tiny};
  return b;
}

TEST(Windows, ListsOnlyCapturableWindows) {
  auto b = fake();
  auto list = windows(b);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), (MacWindow{"Game", "game", 0x2a, 99}));

  b->list_error = "display :9 tidak bisa dibuka";
  quellora_text::set_english(true);
  auto failed = windows(b);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not read the window list (display :9 tidak"))
      << failed.error();
}

TEST(VideoCapture, StartFailsForAWindowThatIsGone) {
  auto b = fake();
  quellora_text::set_english(true);
  auto cap = VideoCapture::start(b, 77, 30, [](const PixelBufferRef&, std::int64_t) {});
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error(), "that window no longer exists; reload the source list");
  quellora_text::set_english(false);
  cap = VideoCapture::start(b, 77, 30, [](const PixelBufferRef&, std::int64_t) {});
  EXPECT_EQ(cap.error(), "window itu sudah tidak ada; muat ulang daftar sumber");
  quellora_text::set_english(true);
}

TEST(VideoCapture, DeliversFixedSizeFramesWithRisingMonotonicTimes) {
  auto b = fake();
  std::mutex m;
  std::vector<std::int64_t> times;
  std::uint32_t w = 0, h = 0;
  {
    // A tiny window that `windows` hides can still be captured by id.
    auto cap = VideoCapture::start(b, 3, 200, [&](const PixelBufferRef& f, std::int64_t t) {
      std::lock_guard lock(m);
      times.push_back(t);
      w = f->width, h = f->height;
    });
    ASSERT_TRUE(cap.has_value()) << cap.error();
    EXPECT_EQ((*cap)->width(), 64u);
    EXPECT_EQ(b->opened_size, std::make_pair(64u, 64u));
    std::this_thread::sleep_for(100ms);
  }
  std::lock_guard lock(m);
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 64u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
  EXPECT_LE(std::abs(monotonic_us() - times.back()), 1'000'000);
}

TEST(VideoCapture, AThrowingCallbackGetsNoMoreFrames) {
  auto b = fake();
  std::atomic<int> calls = 0;
  auto cap = VideoCapture::start(b, 0x2a, 200, [&](const PixelBufferRef&, std::int64_t) {
    ++calls;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(cap.has_value());
  while (b->grabs->load() < 5) std::this_thread::sleep_for(2ms);
  cap->reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST(VideoCapture, HeldFramesAreNotOverwritten) {
  auto b = fake();
  std::vector<PixelBufferRef> held;
  std::vector<std::uint8_t> seen;  // each frame's content as it was delivered
  std::mutex m;
  auto cap = VideoCapture::start(b, 0x2a, 500, [&](const PixelBufferRef& f, std::int64_t) {
    std::lock_guard lock(m);
    held.push_back(f);
    seen.push_back(f->data[0][0]);
  });
  ASSERT_TRUE(cap.has_value());
  std::this_thread::sleep_for(80ms);
  const std::uint64_t skipped = (*cap)->skipped();
  cap->reset();
  // Five frames at most are in flight; every held one kept its own content, and the
  // ticks without a free frame count as skipped.
  ASSERT_EQ(held.size(), 5u);
  EXPECT_GE(skipped, 10u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->data[0][0], seen[i]);
    if (i > 0) {
      EXPECT_GT(seen[i], seen[i - 1]);
    }
  }
}

TEST(ChangeDue, Table) {
  using T = std::chrono::steady_clock::time_point;
  const auto I = 100ms;
  const T z{};
  struct Case {
    const char* name;
    std::chrono::milliseconds slot, last_change;
    bool changed;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"a change: when the rate allows", 100ms, 0ms, true, 100ms},
      {"a change long after", 100ms, -1000ms, true, 100ms},
      {"no change yet: still once three intervals passed", 100ms, 0ms, false, 300ms},
      {"still: on the rate's tick", 600ms, 0ms, false, 600ms},
      {"still since just before the last grab", 350ms, 200ms, false, 500ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(change_due(z + c.slot, z + c.last_change, c.changed, I), z + c.want) << c.name;
  }
}

TEST(NextSlot, Table) {
  using T = std::chrono::steady_clock::time_point;
  const auto I = 100ms;
  const T z{};
  struct Case {
    const char* name;
    std::chrono::milliseconds slot, grabbed, want;
  };
  const Case cases[] = {
      {"grabbed in its slot: an interval on", 0ms, 0ms, 100ms},
      {"grabbed a little late: still on the grid", 0ms, 20ms, 100ms},
      {"grabbed a quarter late or more: three quarters after it", 0ms, 60ms, 135ms},
      {"grabbed long after: three quarters after it", 0ms, 1000ms, 1075ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_slot(z + c.slot, z + c.grabbed, I), z + c.want) << c.name;
  }
}

// A stream that reports its changes: grabbed once per change when changes are slower than the
// rate, at most at the rate when faster, and at the rate once it has been still a while.
struct WatchedStream final : Stream {
  std::shared_ptr<std::atomic<int>> grabs;
  std::function<void()>* report;
  std::expected<void, std::string> grab(PixelBuffer&) override {
    ++*grabs;
    return {};
  }
  bool watch(std::function<void()> changed) override {
    *report = std::move(changed);
    return true;
  }
};

TEST(VideoCapture, AStreamThatReportsChangesIsGrabbedOnThem) {
  struct Watched final : Backend {
    std::shared_ptr<std::atomic<int>> grabs = std::make_shared<std::atomic<int>>(0);
    std::function<void()> report;
    std::expected<std::vector<WindowInfo>, std::string> shareable() override {
      WindowInfo w;
      w.id = 1, w.title = "Game", w.app = "game", w.pid = 1, w.width = 64, w.height = 64;
      return std::vector<WindowInfo>{w};
    }
    std::expected<std::unique_ptr<Stream>, std::string> open(const WindowInfo&, std::uint32_t,
                                                             std::uint32_t) override {
      auto s = std::make_unique<WatchedStream>();
      s->grabs = grabs;
      s->report = &report;
      return s;
    }
    std::uint32_t scale() const override { return 1; }
  };
  auto b = std::make_shared<Watched>();
  // 5 fps: an interval of 200 ms, still after 600.
  auto cap = VideoCapture::start(b, 1, 5, [](const PixelBufferRef&, std::int64_t) {});
  ASSERT_TRUE(cap.has_value());
  const auto wait_grabs = [&](int n) {
    for (const quellora_test::Deadline d(5s); b->grabs->load() < n && !d.passed();)
      std::this_thread::sleep_for(1ms);
    return b->grabs->load();
  };
  ASSERT_EQ(wait_grabs(1), 1);  // the first at once
  // A change 250 ms on is grabbed at once: long before the still tick at 600.
  std::this_thread::sleep_for(250ms);
  const auto changed_at = std::chrono::steady_clock::now();
  b->report();
  ASSERT_EQ(wait_grabs(2), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 150ms);
  // A hundred changes at once: one grab, no sooner than three quarters of an interval after
  // the last.
  for (int i = 0; i < 100; ++i) b->report();
  ASSERT_EQ(wait_grabs(3), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - changed_at, 140ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b->grabs->load(), 3);
  // Changes without end: grabbed at the rate, five a second, no more.
  std::atomic<bool> done = false;
  std::thread changes([&] {
    while (!done) {
      b->report();
      std::this_thread::sleep_for(1ms);
    }
  });
  const int before = b->grabs->load();
  std::this_thread::sleep_for(2s);
  const int grabbed = b->grabs->load() - before;
  done = true;
  changes.join();
  cap->reset();
  EXPECT_LE(grabbed, 11);
  EXPECT_GE(grabbed, 8);
}

TEST(VideoCapture, GrabsGoOnDuringASlowCallbackAndTheNewestFrameIsDeliveredNext) {
  auto b = fake();
  std::mutex m;
  std::vector<int> delivered;
  std::atomic<bool> release = false;
  auto cap = VideoCapture::start(b, 0x2a, 200, [&](const PixelBufferRef& f, std::int64_t) {
    bool first = false;
    {
      std::lock_guard lock(m);
      delivered.push_back(f->data[0][0]);
      first = delivered.size() == 1;
    }
    // The first frame's callback is as slow as an encoder that falls behind.
    while (first && !release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(cap.has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (b->grabs->load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const int grabbed = b->grabs->load();
  release = true;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m);
      if (delivered.size() >= 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const std::uint64_t skipped = (*cap)->skipped();
  cap->reset();
  std::lock_guard lock(m);
  EXPECT_GE(grabbed, 4);  // grabbing did not wait for the callback
  ASSERT_GE(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], 1);
  // The frames in between were skipped, not queued: next comes the newest, or the one grabbed
  // just then, which the loop may not have handed on yet when the count was read.
  EXPECT_GE(delivered[1], grabbed - 1);
  // ... and counted: all between the first and the one delivered next.
  EXPECT_GE(skipped, static_cast<std::uint64_t>(delivered[1] - 2));
}

TEST(VideoCapture, StopReturnsAfterTwoSecondsWhenAGrabHangs) {
  auto b = fake();
  auto cap = VideoCapture::start(b, 0x2a, 100, [](const PixelBufferRef&, std::int64_t) {});
  ASSERT_TRUE(cap.has_value());
  b->hang->store(true);
  std::this_thread::sleep_for(30ms);
  const auto t0 = std::chrono::steady_clock::now();
  cap->reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 3s);
  b->hang->store(false);
}

}  // namespace
