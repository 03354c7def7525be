#include "quellora_capture/audio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "quellora_text/text.hpp"

namespace {

using namespace quellora_capture::mac::audio;
using namespace std::chrono_literals;

TEST(IoConvert, Table) {
  const float mono[] = {1, 2, 3};
  const float quad[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // two frames and a partial one
  const float stereo[] = {1, 2, 3, 4};
  const float left[] = {1, 3, 5}, right[] = {2, 4};
  struct Case {
    const char* name;
    std::vector<InputBuffer> in;
    bool non_interleaved;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"no buffers", {}, false, {}},
      {"mono doubles", {{mono, sizeof mono, 1}}, false, {1, 1, 2, 2, 3, 3}},
      {"zero channels count as one", {{mono, 8, 0}}, false, {1, 1, 2, 2}},
      {"stereo copies", {{stereo, sizeof stereo, 2}}, false, {1, 2, 3, 4}},
      {"four channels keep two, partial frame left", {{quad, sizeof quad, 4}}, false, {1, 2, 5, 6}},
      {"fewer than four bytes", {{stereo, 3, 2}}, false, {}},
      {"no data", {{nullptr, 16, 2}}, false, {}},
      // The right buffer is shorter: only pairs that exist are read.
      {"non-interleaved", {{left, sizeof left, 1}, {right, sizeof right, 1}}, true, {1, 2, 3, 4}},
      {"two buffers, interleaved flag off",
       {{stereo, sizeof stereo, 2}, {right, sizeof right, 1}},
       false,
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<float> out(64, -1);
    const std::size_t n = io_convert(c.in, c.non_interleaved, out);
    out.resize(n);
    EXPECT_EQ(out, c.want) << c.name;
  }
  std::vector<float> small(3);
  EXPECT_EQ(io_convert(std::vector<InputBuffer>{{stereo, sizeof stereo, 2}}, false, small), 2u);
}

TEST(CheckFormat, NeedsThirtyTwoBitFloat) {
  quellora_text::set_english(true);
  EXPECT_TRUE(check_format(48000, 32, true).has_value());
  EXPECT_EQ(check_format(44100, 16, false).error(), "unsupported audio format (44100 Hz, 16 bit)");
  // 32-bit integers are not floats.
  EXPECT_EQ(check_format(48000, 32, false).error(), "unsupported audio format (48000 Hz, 32 bit)");
  EXPECT_FALSE(check_format(0, 32, true).has_value());
  quellora_text::set_english(false);
  EXPECT_EQ(check_format(44100, 16, false).error(),
            "format audio tidak didukung (44100 Hz, 16 bit)");
  quellora_text::set_english(true);
}

struct Collected {
  std::vector<float> values;
  std::vector<std::uint64_t> stamps;
  Chunker::Handler handler() {
    return [this](std::span<const float> c, std::uint64_t t) {
      EXPECT_EQ(c.size(), 960u);
      values.insert(values.end(), c.begin(), c.end());
      stamps.push_back(t);
    };
  }
};

std::vector<float> ramp(std::size_t frames, std::size_t from) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(static_cast<float>(from + i));
    v.push_back(-static_cast<float>(from + i));
  }
  return v;
}

TEST(Chunker, FortyEightKilohertzPassesBitExact) {
  Chunker ch(48000);
  Collected got;
  std::vector<float> in;
  for (int i = 0; i < 960; ++i) in.push_back(std::sin(static_cast<float>(i) * 0.37f));
  ch.push(std::span(in).first(500), 7, got.handler());
  EXPECT_TRUE(got.values.empty());
  ch.push(std::span(in).subspan(500), 9, got.handler());
  EXPECT_EQ(got.values, in);
  EXPECT_EQ(got.stamps, std::vector<std::uint64_t>{9});
}

TEST(Chunker, ResamplesAtTheRateRatio) {
  struct Case {
    double rate;
    std::size_t in_frames, want_frames;
  };
  for (const Case c : {Case{44100, 4410 * 4, 4800 * 4}, Case{96000, 9600, 4800}}) {
    Chunker ch(c.rate);
    Collected got;
    const std::vector<float> in = ramp(c.in_frames, 0);
    ch.push(in, 1, got.handler());
    // Whole chunks only; what is left waits in the buffer.
    EXPECT_EQ(got.values.size() / 2, c.want_frames / 480 * 480) << c.rate;
    if (c.rate == 96000) {
      for (std::size_t i = 1; i < 100; ++i) EXPECT_FLOAT_EQ(got.values[2 * i], 2.0f * i - 1) << i;
    }
  }
}

TEST(Chunker, RampStaysContinuousAcrossBlocks) {
  // Blocks of 441 frames at 44.1 kHz: resetting per block would show as a jump.
  Chunker ch(44100);
  Collected got;
  for (std::size_t b = 0; b < 40; ++b) ch.push(ramp(441, b * 441), b, got.handler());
  const double step = 44100.0 / 48000.0;
  ASSERT_GT(got.values.size(), 4000u);
  // The first output frames sit at the silent start (frame -1 is 0).
  for (std::size_t i = 3; i < got.values.size() / 2; ++i) {
    const float d = got.values[2 * i] - got.values[2 * (i - 1)];
    ASSERT_NEAR(d, step, 4e-3) << "frame " << i;  // float steps near 17000
    ASSERT_FLOAT_EQ(got.values[2 * i + 1], -got.values[2 * i]);
  }
}

TEST(Chunker, FiveHundredTwelveFrameBlocks) {
  Chunker ch(48000);
  Collected got;
  std::vector<std::size_t> chunks_per_block;
  for (std::uint64_t b = 0; b < 30; ++b) {
    const std::size_t before = got.stamps.size();
    ch.push(ramp(512, 0), b, got.handler());
    chunks_per_block.push_back(got.stamps.size() - before);
  }
  // 512 frames per block against 480 per chunk: the 15th block cuts two.
  EXPECT_EQ(chunks_per_block[14], 2u);
  EXPECT_EQ(chunks_per_block[29], 2u);
  EXPECT_EQ(std::count(chunks_per_block.begin(), chunks_per_block.end(), 2u), 2);
  EXPECT_EQ(got.stamps[14], 14u);
  EXPECT_EQ(got.stamps[15], 14u);
}

TEST(AppGroup, Table) {
  EXPECT_EQ(app_group("/Applications/Foo Bar.app/Contents/MacOS/foo"), "Foo Bar");
  EXPECT_EQ(app_group("/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"),
            "Outer");
  EXPECT_EQ(app_group("/usr/lib/firefox/firefox-bin"), "firefox-bin");
  EXPECT_EQ(app_group("mpv"), "mpv");
}

TEST(GroupApps, OneEntryPerGroupWithThePlayingPid) {
  const std::vector<Process> procs = {
      {"zeta", 1, 10, false},   {"firefox", 2, 20, false}, {"firefox", 3, 21, true},
      {"firefox", 4, 22, true}, {"mpv", 5, 30, true},      {"Zed", 6, 40, false},
  };
  const std::vector<AudioApp> want = {
      {"Zed", 40, false}, {"firefox", 21, true}, {"mpv", 30, true}, {"zeta", 10, false}};
  EXPECT_EQ(group_apps(procs), want);
}

TEST(BlockQueue, AFullQueueDropsWithoutWaiting) {
  BlockQueue q;
  for (std::size_t i = 0; i < BlockQueue::kCapacity; ++i) {
    Block* b = q.begin_push();
    ASSERT_NE(b, nullptr);
    b->count = 2;
    b->host_time = i;
    q.commit();
  }
  EXPECT_EQ(q.begin_push(), nullptr);
  EXPECT_EQ(q.dropped(), 1u);
  const Block* first = q.wait_pop(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->host_time, 0u);
  q.release();
  EXPECT_NE(q.begin_push(), nullptr);
}

std::shared_ptr<BlockQueue> queue_with(int blocks) {
  auto q = std::make_shared<BlockQueue>();
  for (int i = 0; i < blocks; ++i) {
    Block* b = q->begin_push();
    b->count = 960;
    b->host_time = 1000 + static_cast<std::uint64_t>(i);
    q->commit();
  }
  return q;
}

TEST(AudioRun, NoBlockForFiveSecondsFails) {
  quellora_text::set_english(true);
  AudioCapture cap(queue_with(0), 48000);
  std::atomic<bool> stop = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cap.run(stop, [](std::span<const float>, std::uint64_t) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no audio data from PulseAudio for 5 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
}

TEST(AudioRun, SilenceAfterTheFirstBlockIsNoErrorAndStopIsQuick) {
  AudioCapture cap(queue_with(1), 48000);
  std::atomic<bool> stop = false;
  int chunks = 0;
  std::thread stopper([&] {
    std::this_thread::sleep_for(5500ms);
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cap.run(stop, [&](std::span<const float>, std::uint64_t t) {
    ++chunks;
    EXPECT_EQ(t, 1000u);
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(chunks, 1);
  EXPECT_LT(took, 5700ms);
}

}  // namespace
