/*
 * Checks how the receive loop keeps sound in step with the picture and how it publishes the
 * statistics of each route. A test sets outputs and options in the shared state, feeds stamped
 * frames and lets a second of the fake clock pass, then reads the loop's values, the route
 * snapshot or the printed lines. What a second yields depends on the frames that arrived in it, so
 * they must be fed before the clock moves on.
 */
#include <gtest/gtest.h>

#include "recv/fakes.hpp"

namespace {

using namespace recv_test;

// Video route 10 in a window, audio route 11 synced to it; frames arrive with the given lag
// between capture and arrival (µs).
struct SyncRig : Rig {
  using Rig::Rig;
  // Inherited constructors do not run this body, so a rig built with an argument starts without
  // these routes and has to set them itself.
  SyncRig() {
    shared->set_output(10, route_out::Video{"Game", video_output::Window{}});
    shared->set_output(11, route_out::Audio{});
    shared->set_sync(11, AudioSync{0, 10});
  }
  // An empty lag means that route gets no frame this second. The lag is taken from the wall clock
  // before next_second moves it, so 70'000 stamps the frame 70 ms before its arrival.
  void second(std::optional<std::int64_t> video_lag, std::optional<std::int64_t> audio_lag) {
    if (video_lag) {
      auto f = frame(10, 1, n++, true);
      f.timestamp = static_cast<std::uint64_t>(clock.wall - *video_lag);
      feed(f);
    }
    if (audio_lag) {
      auto f = frame(11, 2, n++);
      f.timestamp = static_cast<std::uint64_t>(clock.wall - *audio_lag);
      feed(f);
    }
    next_second();
  }
  // Each test that asks for the player has fed a sound frame first.
  FakePlayer& player() { return *players.at(0); }
  // Shared by both routes and kept across seconds, so frames get fresh numbers; tests that feed by
  // hand draw from it too.
  std::uint32_t n = 0;
};

// The measurement is the difference of the lags plus 15 ms: 70 - 20 + 15 = 65. The first one is
// taken whole, and 120 + 65 gives the target 185. The second is 100 - 35 + 15 = 80, of which a
// fifth of the gap is applied: 65 + (80 - 65) / 5 = 68.
TEST(ReceiveSync, VideoLagDelaysTheSoundGradually) {
  SyncRig rig;
  rig.second(70'000, 20'000);  // picture 50 ms later than sound
  EXPECT_EQ(rig.loop->auto_ms_for_test(11), 65.0f);
  EXPECT_EQ(rig.player().retargets, (std::vector<std::pair<int, std::uint32_t>>{{1, 185}}));
  EXPECT_EQ(rig.shared->snapshot(11).sync_auto_ms, 65.0f);
  rig.second(100'000, 35'000);  // measurement 80
  EXPECT_FLOAT_EQ(*rig.loop->auto_ms_for_test(11), 68.0f);
  EXPECT_EQ(rig.loop->target_ms_for_test(11), 188u);
}

// A difference of 200 ms would measure 215 and stops at 150. With the picture ahead, -16 + 15 = -1
// is raised to 0.
TEST(ReceiveSync, MeasurementsAreClamped) {
  SyncRig big;
  big.second(220'000, 20'000);
  EXPECT_EQ(big.loop->auto_ms_for_test(11), 150.0f);
  SyncRig lead;
  lead.second(0, 16'000);  // picture 16 ms ahead
  EXPECT_EQ(lead.loop->auto_ms_for_test(11), 0.0f);
  EXPECT_TRUE(lead.player().retargets.empty());  // 120 stays 120
}

// The delay is recorded as 6 - 20 + 15 = 1 even though the player keeps its old target.
TEST(ReceiveSync, ChangeOfOneMillisecondIsNotApplied) {
  SyncRig rig;
  rig.second(6'000, 20'000);  // a = 1 → target 121
  EXPECT_EQ(rig.loop->auto_ms_for_test(11), 1.0f);
  EXPECT_TRUE(rig.player().retargets.empty());
  EXPECT_EQ(rig.loop->target_ms_for_test(11), 120u);
}

// No picture arrives, so no automatic delay mixes into the targets: 200 is the new buffer setting
// and 200 - 50 = 150 adds the user's offset. The first member is 0 here, where the automatic
// correction gave 1.
TEST(ReceiveSync, UserChangesApplyImmediately) {
  SyncRig rig;
  rig.second(std::nullopt, 0);
  rig.shared->audio_buffer_ms = 200;
  rig.next_second();
  rig.shared->set_sync(11, AudioSync{-50, 10});
  rig.next_second();
  EXPECT_EQ(rig.player().retargets,
            (std::vector<std::pair<int, std::uint32_t>>{{0, 200}, {0, 150}}));
}

// A measurement needs frames of both routes in the same second. The lone lag of 500 ms therefore
// changes nothing, and losing the video route does not drop the delay back to 0, which would make
// the sound jump.
TEST(ReceiveSync, WithoutWindowOrFramesTheLastDelayIsKept) {
  SyncRig rig;
  rig.second(70'000, 20'000);
  rig.second(std::nullopt, 20'000);   // no picture this second
  rig.second(500'000, std::nullopt);  // no sound this second
  EXPECT_EQ(rig.loop->auto_ms_for_test(11), 65.0f);
  rig.shared->release(10);
  rig.idle();
  rig.second(std::nullopt, 20'000);
  EXPECT_EQ(rig.loop->auto_ms_for_test(11), 65.0f);
}

// Without a setting of its own, route 11 pairs with route 10 and gets the same 65 as with the
// explicit one.
TEST(ReceiveSync, DefaultVideoRouteIsTheOneBelow) {
  SyncRig rig;
  rig.shared->set_sync(11, std::nullopt);
  rig.second(70'000, 20'000);
  EXPECT_EQ(rig.loop->auto_ms_for_test(11), 65.0f);
}

// If the statistics cleared the offsets first, the delay would have nothing to measure. The next
// second brings no frames, so its offset is empty and not a stale 70'000.
TEST(ReceiveStats, SyncReadsTheSecondsOffsetsBeforeStatsClearsThem) {
  SyncRig rig;
  rig.second(70'000, 20'000);
  EXPECT_EQ(rig.shared->snapshot(10).offset_us, 70'000);
  EXPECT_EQ(rig.shared->snapshot(11).offset_us, 20'000);
  EXPECT_TRUE(rig.loop->auto_ms_for_test(11).has_value());
  rig.next_second();
  EXPECT_FALSE(rig.shared->snapshot(10).offset_us.has_value());
}

// The smallest lag comes in the middle, so keeping the first or the last one would fail.
TEST(ReceiveStats, OffsetIsTheSmallestOfTheSecond) {
  SyncRig rig;
  for (std::int64_t lag : {30'000, 10'000, 20'000}) {
    auto f = frame(10, 1, rig.n++, true);
    f.timestamp = static_cast<std::uint64_t>(rig.clock.wall - lag);
    rig.feed(f);
  }
  rig.next_second();
  EXPECT_EQ(rig.shared->snapshot(10).offset_us, 10'000);
}

// The counters are packets, lost, reordered, frames, dropped and bytes. Rates divide the growth by
// the time that really passed: 30 more frames in 2 s give 15, and 500'000 more bytes give 2
// Mbit/s.
TEST(ReceiveStats, RatesFromDeltasTotalsForLoss) {
  SyncRig rig;
  rig.source.stat[10] = {100, 3, 1, 60, 2, 1'000'000};
  rig.source.origin[10] = {"10.0.0.5", false};
  rig.second(0, std::nullopt);
  auto s = rig.shared->snapshot(10);
  EXPECT_EQ(s.video_fps, 60.0f);  // no previous value: the total
  EXPECT_EQ(s.video_mbps, 8.0f);
  EXPECT_EQ(s.frames_dropped, 2u);
  EXPECT_EQ(s.packets_lost, 3u);
  EXPECT_EQ(s.packets_reordered, 1u);
  EXPECT_EQ(s.source, "10.0.0.5");
  EXPECT_TRUE(s.active);
  rig.source.stat[10] = {150, 4, 1, 90, 2, 1'500'000};
  rig.feed(frame(10, 1, rig.n++, true));
  rig.clock.mono += 2'000'000'000;  // two seconds this time
  rig.idle();
  s = rig.shared->snapshot(10);
  EXPECT_EQ(s.video_fps, 15.0f);
  EXPECT_EQ(s.video_mbps, 2.0f);
  // The frame counter falls from 90 to 3; subtracting would give a negative or wrapped rate, so
  // this second counts as 0.
  rig.source.stat[10] = {5, 0, 0, 3, 0, 100};  // the stream restarted from another address
  rig.second(0, std::nullopt);
  EXPECT_EQ(rig.shared->snapshot(10).video_fps, 0.0f);
}

TEST(ReceiveStats, StoppedRouteGoesInactiveWithZeroRates) {
  SyncRig rig;
  rig.source.stat[10] = {10, 0, 0, 10, 0, 1000};
  rig.second(0, std::nullopt);
  EXPECT_TRUE(rig.shared->snapshot(10).active);  // 1 s since the last frame
  rig.next_second();
  auto s = rig.shared->snapshot(10);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.video_fps, 0.0f);
  EXPECT_FALSE(s.offset_us.has_value());
}

TEST(ReceiveStats, AudioRoutesReportChunksAndBufferFailedPlayersCountAsVideo) {
  SyncRig rig;
  rig.source.stat[11] = {100, 0, 0, 100, 0, 384'000};
  rig.second(std::nullopt, 0);
  // The player's figures are picked up by the next statistics pass, so they are set before the
  // second one.
  rig.player().st = {2, 0, 118.5f};
  rig.source.stat[11] = {200, 0, 0, 200, 0, 768'000};
  rig.second(std::nullopt, 0);
  auto s = rig.shared->snapshot(11);
  EXPECT_EQ(s.audio_chunks_per_s, 100.0f);
  EXPECT_EQ(s.video_fps, 0.0f);
  EXPECT_EQ(s.audio_underruns, 2u);
  EXPECT_EQ(s.audio_buffer_ms, 118.5f);

  // Without a working player the frames of the route are counted as video and no delay is worked
  // out.
  SyncRig failed;
  failed.audio_error = "tidak ada device output audio";
  failed.source.stat[11] = {100, 0, 0, 100, 0, 384'000};
  failed.second(std::nullopt, 0);
  s = failed.shared->snapshot(11);
  EXPECT_EQ(s.video_fps, 100.0f);
  EXPECT_EQ(s.audio_chunks_per_s, 0.0f);
  EXPECT_FALSE(s.sync_auto_ms.has_value());
}

// In the first second 4'000'000 bytes print as 32.0 and 384'000 as 3.1. In the next, route 11 gets
// a line with zero rates for its new packets alone, and route 10 gets none.
TEST(ReceiveStats, LinesOnlyForRoutesWhosePacketsGrew) {
  SyncRig rig(true);
  rig.shared->set_output(10, route_out::Video{"Game", video_output::Window{}});
  rig.shared->set_output(11, route_out::Audio{});
  rig.source.stat[10] = {500, 7, 3, 60, 12, 4'000'000};
  rig.source.stat[11] = {100, 0, 0, 100, 0, 384'000};
  rig.second(0, 0);
  rig.player().st = {1, 0, 119.0f};
  rig.source.stat[11] = {200, 0, 0, 100, 0, 384'000};  // packets grew, frames did not
  rig.second(std::nullopt, std::nullopt);
  std::string expected =
      std::string(stats_header) +
      "    1     10     60    32.0      12/3                 0        0.0      0\n"
      "    1     11      0     3.1       0/0               100        0.0      0\n"
      "    2     11      0     0.0       0/0                 0      119.0      1\n";
  EXPECT_EQ(rig.out.text(), expected);
}

// 59.5 rounds to 60, while 12.25 lies exactly half way and goes to the even digit, 12.2. Long
// counts are printed in full.
TEST(ReceiveStats, LineLayoutMatchesTheHeader) {
  RouteSnapshot s;
  s.video_fps = 59.5f;
  s.video_mbps = 12.25f;
  s.frames_dropped = 1234567;
  s.packets_reordered = 123456789;
  s.audio_chunks_per_s = 99.6f;
  s.audio_buffer_ms = 1000.04f;
  s.audio_underruns = 3;
  EXPECT_EQ(stats_line(12345, 65535, s),
            "12345  65535     60    12.2  1234567/123456789        100     1000.0      3\n");
}

}  // namespace
