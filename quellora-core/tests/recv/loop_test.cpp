/*
 * Pins down the receive loop's rules for each route: which output a frame opens, when a keyframe
 * is asked for, how errors are printed and retried, and what a release closes. Tests change routes
 * through ReceiveShared and feed frames through Rig. The loop acts on those changes in its next
 * turn, so many checks first run a turn. Results are read from the log of opened and closed
 * outputs, the captured text and the snapshots. The clock moves only when a test moves it, so a
 * second attempt without a time step shows that no delay applied.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "recv/fakes.hpp"

namespace {

using namespace recv_test;
using Events = std::vector<std::string>;

TEST(ReceiveRouting, RegistrationAndKindDecideTheOutput) {
  struct Case {
    const char* name;
    // Without a registration the kind of the first frame picks a default output. With one, a frame
    // of the other kind opens nothing and is reported.
    std::optional<RouteOut> reg;
    std::uint8_t kind;
    Events events;
    std::string error;
  } cases[] = {
      {"unregistered video", std::nullopt, 1, {"open Quellora: video"}, ""},
      {"unregistered audio", std::nullopt, 2, {"start default@120"}, ""},
      {"video route", route_out::Video{"Game", video_output::Window{}}, 1, {"open Game"}, ""},
      {"video route, audio chunk",
       route_out::Video{"Game", video_output::Window{}},
       2,
       {},
       "route 10: this route is registered for video but received audio\n"},
      {"audio route", route_out::Audio{"Speakers"}, 2, {"start Speakers@120"}, ""},
      {"audio route, video frame",
       route_out::Audio{},
       1,
       {},
       "route 10: this route is registered for audio but received video\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.shared->set_output(10, c.reg);
    rig.feed(frame(10, c.kind, 0, true));
    EXPECT_EQ(rig.log->events, c.events);
    EXPECT_EQ(rig.err.text(), c.error);
  }
}

TEST(ReceiveRouting, OutputForDefaultsByKind) {
  auto shared = ReceiveShared::create(120);
  auto v = shared->output_for(3, 1);
  ASSERT_TRUE(std::holds_alternative<route_out::Video>(v));
  EXPECT_EQ(std::get<route_out::Video>(v).title, "Quellora: video");
  // A kind that is neither 1 nor 2 falls to audio on the default device.
  EXPECT_EQ(shared->output_for(3, 7), RouteOut(route_out::Audio{}));
}

TEST(ReceiveKeyframes, WishesFollowGapsAndFirstFrames) {
  struct Step {
    std::uint32_t number;
    bool key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool wish_after_last;
  } cases[] = {
      {"first frame not a keyframe", {{5, false}}, true},
      {"first frame a keyframe", {{5, true}}, false},
      {"continuous", {{5, true}, {6, false}, {7, false}}, false},
      {"gap ending in a keyframe", {{5, true}, {9, true}}, false},
      {"gap ending in another frame", {{5, true}, {9, false}}, true},
      {"wrap-around is continuous", {{4294967294u, true}, {4294967295u, false}, {0, false}}, false},
      {"repeat counts as a gap", {{5, true}, {5, false}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (auto& s : c.steps) {
      // Clears the wishes of earlier steps, so the check after the loop sees only what the last
      // frame raised.
      rig.shared->take_keyframe_wants();
      rig.feed(frame(10, 1, s.number, s.key));
    }
    EXPECT_EQ(rig.shared->take_keyframe_wants().contains(10), c.wish_after_last);
  }
}

TEST(ReceiveKeyframes, PushErrorsAndDroppedUnitsAskForAKeyframe) {
  Rig rig;
  rig.feed(frame(10, 1, 0, true));
  rig.shared->take_keyframe_wants();
  // The frame numbers stay continuous from here on, so the wishes below can come only from the
  // result of the push.
  rig.windows[0]->next = std::unexpected(std::string("decode gagal, di-reset: x"));
  rig.feed(frame(10, 1, 1));
  EXPECT_EQ(rig.shared->take_keyframe_wants(), std::set<std::uint16_t>{10});
  // The second field reports a dropped unit. The push itself succeeds, but the picture may now
  // lack data that later frames build on.
  rig.windows[0]->next = VideoPush{false, true};
  rig.feed(frame(10, 1, 2));
  EXPECT_EQ(rig.shared->take_keyframe_wants(), std::set<std::uint16_t>{10});
  EXPECT_TRUE(rig.shared->take_keyframe_wants().empty());
}

TEST(ReceiveErrors, PrintedOnceUntilTheTextChangesAndClearedBySuccess) {
  Rig rig;
  rig.video_error = "buka window: no display";
  rig.feed(frame(10, 1, 0, true));
  // The clock has not moved since the failure, so this frame adds no second line.
  rig.feed(frame(10, 1, 1));
  rig.video_error = "buka window: other";
  rig.past_retry_delay();
  rig.feed(frame(10, 1, 2));
  rig.video_error.reset();
  rig.past_retry_delay();
  rig.feed(frame(10, 1, 3));
  // The same text as the last printed error. It is printed again because the successful open in
  // between cleared the memory of it.
  rig.video_error = "buka window: other";
  rig.shared->release(10);
  rig.idle();
  // A released route stays closed, so it must be registered again before a frame can open
  // anything. The title is the one an unregistered route would get.
  rig.shared->set_output(10, route_out::Video{"Quellora: video", video_output::Window{}});
  rig.feed(frame(10, 1, 4));
  EXPECT_EQ(rig.err.text(),
            "route 10: buka window: no display\nroute 10: buka window: other\n"
            "route 10: buka window: other\n");
  // The snapshot is refreshed by the once-a-second work, so the clock has to pass a second before
  // the error shows there.
  rig.next_second();
  EXPECT_EQ(rig.shared->snapshot(10).error, "buka window: other");
}

TEST(ReceiveErrors, SocketErrorEndsTheLoopWithOneLine) {
  Rig rig;
  rig.feed(frame(10, 1, 0, true));
  rig.source.fail = "Connection refused";
  // Runs on the test's own thread, so the test gets past this line only because the socket error
  // ends the loop.
  rig.loop->run();
  EXPECT_EQ(rig.err.text(), "socket: Connection refused\n");
  // The window outlives run and closes when the loop is destroyed.
  rig.loop.reset();
  EXPECT_EQ(rig.log->events.back(), "close Quellora: video");
}

// A failed open is asked again only after a second, and only for the route that failed: the
// other routes open their windows and players at once.
TEST(ReceiveRetry, EachRouteWaitsOnlyForItsOwnFailedOpen) {
  Rig rig;
  rig.open_errors = {{"Missing", "device Missing tidak ada"}, {"Broken", "buka window: gagal"}};
  rig.shared->set_output(11, route_out::Audio{"Missing"});
  rig.shared->set_output(12, route_out::Audio{"Speakers"});
  rig.shared->set_output(20, route_out::Video{"Broken", video_output::Window{}});
  rig.shared->set_output(21, route_out::Video{"Game", video_output::Window{}});
  // The clock stands still through all three rounds. The failing routes are thus tried once each,
  // and the working ones open once and stay open.
  for (std::uint32_t n = 0; n < 3; ++n) {
    for (std::uint16_t route : {11, 12}) rig.feed(frame(route, 2, n));
    for (std::uint16_t route : {20, 21}) rig.feed(frame(route, 1, n, true));
  }
  EXPECT_TRUE(rig.loop->has_audio_slot(12));
  EXPECT_TRUE(rig.loop->has_video_slot(21));
  EXPECT_EQ(rig.attempts, (std::map<std::string, int>{
                              {"Broken", 1}, {"Game", 1}, {"Missing", 1}, {"Speakers", 1}}));
  EXPECT_EQ(rig.err.text(), "route 11: device Missing tidak ada\nroute 20: buka window: gagal\n");

  rig.past_retry_delay();
  rig.open_errors.erase("Missing");
  rig.feed(frame(11, 2, 3));
  rig.feed(frame(20, 1, 3, true));
  EXPECT_TRUE(rig.loop->has_audio_slot(11));
  // Still failing, but tried again: the count below goes from 1 to 2, as it does for the device
  // that now opens.
  EXPECT_FALSE(rig.loop->has_video_slot(20));
  EXPECT_EQ(rig.attempts["Missing"], 2);
  EXPECT_EQ(rig.attempts["Broken"], 2);
  EXPECT_FALSE(rig.shared->snapshot(11).error);
}

TEST(ReceiveRetry, AFailedMonitorWaitsAloneAndAReleaseForgetsFailures) {
  Rig rig;
  rig.open_errors = {{"default", "tidak ada device output audio"}};
  rig.shared->set_output(11, route_out::Audio{"Virtual"});
  rig.shared->set_output(12, route_out::Audio{"Speakers"});
  // Listening adds a second player, the monitor, on the default output beside the route's own
  // device. That is why the "default" error hits the monitor and not the route.
  rig.shared->set_listen(11, true);
  rig.feed(frame(11, 2, 0));
  rig.feed(frame(11, 2, 1));
  rig.feed(frame(12, 2, 0));
  EXPECT_TRUE(rig.loop->has_audio_slot(11));
  EXPECT_FALSE(rig.loop->has_monitor(11));
  EXPECT_TRUE(rig.loop->has_audio_slot(12));
  // Two frames, one attempt: the second arrived within the delay, and route 12 was not held up by
  // it.
  EXPECT_EQ(rig.attempts["default"], 1);

  // A released route registered again starts afresh: its next frame tries at once.
  rig.shared->release(11);
  // The loop needs a turn to see the release. Registering again before that could hide it.
  rig.idle();
  rig.shared->set_output(11, route_out::Audio{"Virtual"});
  rig.shared->set_listen(11, true);
  rig.open_errors.clear();
  rig.feed(frame(11, 2, 2));
  // The clock has not moved since the failed attempt, so opening now shows that the release
  // dropped the delay.
  EXPECT_TRUE(rig.loop->has_monitor(11));
  EXPECT_EQ(rig.attempts["default"], 2);
}

TEST(ReceiveSlots, TitleChangeClosesTheOldWindowFirst) {
  Rig rig;
  rig.shared->set_output(10, route_out::Video{"A", video_output::Window{}});
  rig.feed(frame(10, 1, 0, true));
  rig.feed(frame(10, 1, 1));
  rig.shared->set_output(10, route_out::Video{"B", video_output::Window{}});
  rig.feed(frame(10, 1, 2));
  // The title stays the same but the kind of output differs, and that alone replaces the window.
  rig.shared->set_output(10, route_out::Video{"B", video_output::VirtualMonitor{true}});
  rig.feed(frame(10, 1, 3));
  EXPECT_EQ(rig.log->events, (Events{"open A", "close A", "open B", "close B", "open B"}));
}

TEST(ReceiveSlots, DeviceChangeRestartsThePlayerWithFreshTarget) {
  Rig rig;
  rig.shared->set_output(11, route_out::Audio{"X"});
  // The target is the buffer plus the offset, kept within 20 to 1000: 120 - 200 = -80 becomes 20,
  // and later 900 + 300 = 1200 becomes 1000.
  rig.shared->set_sync(11, AudioSync{-200, 10});
  rig.feed(frame(11, 2, 0));
  rig.shared->set_output(11, route_out::Audio{"Y"});
  rig.shared->audio_buffer_ms = 900;
  rig.shared->set_sync(11, AudioSync{300, 10});
  rig.feed(frame(11, 2, 1));
  EXPECT_EQ(rig.log->events, (Events{"start X@20", "stop X@20", "start Y@1000"}));
}

TEST(ReceiveSlots, TargetRoundsHalvesAwayFromZeroAndClamps) {
  EXPECT_EQ(clamp_target(120.0f - 200.0f), 20u);
  EXPECT_EQ(clamp_target(900.0f + 300.0f), 1000u);
  EXPECT_EQ(clamp_target(100.5f), 101u);
  // Just below the half, so it rounds down, while 100.5 goes up to 101.
  EXPECT_EQ(clamp_target(100.49f), 100u);
  EXPECT_EQ(clamp_target(19.5f), 20u);
}

TEST(ReceiveAudio, PayloadIsPushedAsWholeStereoFrames) {
  Rig rig;
  // 3840 bytes are 960 floats of 4 bytes. The next payload holds three floats, of which one left
  // and right pair is used, and 3 bytes don't make even one float.
  rig.feed(frame(11, 2, 0, false, 3840));
  rig.feed(frame(11, 2, 1, false, 12));  // three values: one whole frame
  rig.feed(frame(11, 2, 2, false, 3));
  EXPECT_EQ(rig.players[0]->samples, 960u + 2u);
}

TEST(ReceiveListen, MonitorRunsOnlyForANamedDeviceWhileListed) {
  Rig rig;
  rig.shared->set_output(11, route_out::Audio{"Virtual"});
  rig.shared->set_output(13, route_out::Audio{});
  rig.shared->set_listen(11, true);
  rig.shared->set_listen(13, true);
  rig.feed(frame(11, 2, 0));
  rig.feed(frame(13, 2, 0));
  EXPECT_TRUE(rig.loop->has_monitor(11));
  // Route 13 already plays on the default output, so a monitor would only double its sound.
  EXPECT_FALSE(rig.loop->has_monitor(13));
  // Players are kept in opening order: Virtual, its monitor, then route 13. The default payload of
  // 16 bytes gives the four samples.
  EXPECT_EQ(rig.players[1]->samples, 4u);  // the monitor got the chunk too
  rig.shared->set_listen(11, false);
  rig.feed(frame(11, 2, 1));
  EXPECT_FALSE(rig.loop->has_monitor(11));
  EXPECT_EQ(rig.log->events, (Events{"start Virtual@120", "start default@120", "start default@120",
                                     "stop default@120"}));
}

TEST(ReceiveListen, FailedMonitorDropsTheChunkAndRetriesReleaseStopsIt) {
  Rig rig;
  rig.shared->set_output(11, route_out::Audio{"Virtual"});
  rig.feed(frame(11, 2, 0));
  // Set only after the route's own player is running, so the error that follows can hit only the
  // monitor.
  rig.shared->set_listen(11, true);
  rig.audio_error = "tidak ada device output audio";
  rig.feed(frame(11, 2, 1));
  EXPECT_EQ(rig.players[0]->samples, 4u);  // the second chunk reached neither player
  EXPECT_EQ(rig.err.text(), "route 11: tidak ada device output audio\n");
  rig.audio_error.reset();
  rig.past_retry_delay();
  rig.feed(frame(11, 2, 2));
  EXPECT_TRUE(rig.loop->has_monitor(11));
  rig.shared->release(11);
  // Release ends listening at once, without waiting for a turn of the loop.
  EXPECT_FALSE(rig.shared->listening(11));
  rig.idle();
  EXPECT_FALSE(rig.loop->has_audio_slot(11));
  // The monitor stops before the player it belongs to.
  EXPECT_EQ(rig.log->events, (Events{"start Virtual@120", "start default@120", "stop default@120",
                                     "stop Virtual@120"}));
}

// Released, a route is closed: its outputs go within one turn, its key goes at once, and
// what is still in flight opens nothing (no default window, no player on the default
// output) until the route is registered again.
TEST(ReceiveRelease, TearsDownWithinOneTurnAndStaysClosedUntilRegisteredAgain) {
  Rig rig;
  std::array<std::uint8_t, 32> k{};
  rig.shared->set_output(10, route_out::Video{"Game", video_output::Window{}});
  rig.shared->set_output(11, route_out::Audio{"Virtual"});
  rig.shared->set_key(10,
                      quellora_transport::crypto::MediaKey(std::span<const std::uint8_t, 32>(k)));
  rig.feed(frame(10, 1, 0, true));
  rig.feed(frame(11, 2, 0));
  // The active flag reaches the snapshot with the once-a-second work, not with the frame itself.
  rig.next_second();
  EXPECT_TRUE(rig.shared->snapshot(10).active);
  rig.shared->release(10);
  rig.shared->release(11);
  EXPECT_FALSE(rig.shared->keys.get(10)) << "the key goes with the route";
  rig.idle();
  EXPECT_FALSE(rig.loop->has_video_slot(10));
  EXPECT_FALSE(rig.loop->has_audio_slot(11));
  EXPECT_FALSE(rig.loop->has_seen(10));
  rig.next_second();
  // All values are back to their defaults, as for a route that was never used.
  EXPECT_EQ(rig.shared->snapshot(10), RouteSnapshot{});

  // Late datagrams of both routes.
  for (std::uint32_t n = 1; n < 4; ++n) {
    // The first late video frame is a keyframe, so it is the release that keeps the route closed
    // and not a lack of something to decode.
    rig.feed(frame(10, 1, n, n == 1));
    rig.feed(frame(11, 2, n));
  }
  rig.next_second();
  EXPECT_FALSE(rig.loop->has_video_slot(10));
  EXPECT_FALSE(rig.loop->has_audio_slot(11));
  EXPECT_FALSE(rig.loop->has_seen(10));
  EXPECT_EQ(rig.shared->snapshot(10), RouteSnapshot{});

  rig.shared->set_output(10, route_out::Video{"Game 2", video_output::Window{}});
  rig.feed(frame(10, 1, 7, false));
  EXPECT_EQ(rig.log->events, (Events{"open Game", "start Virtual@120", "close Game",
                                     "stop Virtual@120", "open Game 2"}));
  EXPECT_TRUE(rig.shared->take_keyframe_wants().contains(10));  // fresh slot, not a keyframe
}

TEST(ReceiveFront, RaisesOnlyRoutesWithAWindow) {
  Rig rig;
  rig.feed(frame(10, 1, 0, true));
  rig.shared->want_front(10);
  // Route 12 has no window, so its wish has no effect. Two turns with a single "front" line show
  // that a wish is used up once.
  rig.shared->want_front(12);
  rig.idle();
  rig.idle();
  EXPECT_EQ(rig.log->events, (Events{"open Quellora: video", "front Quellora: video"}));
}

TEST(ReceiveVerbose, PrintsHeaderAndFirstPictureLine) {
  Rig rig(true);
  rig.shared->set_output(10, route_out::Video{"Game", video_output::Window{}});
  // The window has to be opened by a first frame before its next result can be scripted.
  rig.source.frames.push_back(frame(10, 1, 0, true));
  ASSERT_TRUE(rig.loop->turn());
  ASSERT_EQ(rig.windows.size(), 1u);
  rig.windows[0]->next = VideoPush{true, false};
  rig.feed(frame(10, 1, 1));
  // The fake reports a first picture only once, so this frame must not add another line.
  rig.feed(frame(10, 1, 2));
  EXPECT_EQ(rig.out.text(), std::string(stats_header) + "tampil : route 10, \"Game\"\n");
  EXPECT_EQ(stats_header.size(), 74u);
}

TEST(ReceiveServe, UnencryptedStreamsAreTakenFromLoopbackOnly) {
  Rig rig(false, true);
  rig.source.origin[10] = {"192.168.1.9", false};
  rig.source.origin[12] = {"127.0.0.1", true};
  rig.source.origin[14] = {"192.168.1.9", false};
  rig.feed(frame(10, 1, 0, true));
  rig.feed(frame(12, 1, 0, true));
  auto sealed = frame(14, 1, 0, true);
  // Bit 0x04 marks the frame as encrypted. Route 14 comes from the same remote address as route
  // 10, so this bit alone decides that it is accepted.
  sealed.flags |= 0x04;
  rig.feed(sealed);
  EXPECT_FALSE(rig.loop->has_seen(10));
  EXPECT_TRUE(rig.loop->has_seen(12));
  EXPECT_TRUE(rig.loop->has_seen(14));
  EXPECT_EQ(rig.windows.size(), 2u);
}

TEST(ReceiveServe, RecvTakesUnencryptedStreamsFromAnyone) {
  Rig rig(false, false);
  rig.source.origin[10] = {"192.168.1.9", false};
  rig.feed(frame(10, 1, 0, true));
  // The same remote, unencrypted frame that is refused above is taken once the loopback
  // restriction is off.
  EXPECT_TRUE(rig.loop->has_seen(10));
}

TEST(ReceiveShared, NeverSeenRouteReadsEmptyAndWantsAreTakenWhole) {
  auto shared = ReceiveShared::create(80);
  EXPECT_EQ(shared->snapshot(99), RouteSnapshot{});
  EXPECT_EQ(shared->audio_buffer_ms.load(), 80u);
  shared->want_keyframe(4);
  // Wishes form a set, so asking twice for route 4 leaves one entry.
  shared->want_keyframe(4);
  shared->want_keyframe(6);
  EXPECT_EQ(shared->take_keyframe_wants(), (std::set<std::uint16_t>{4, 6}));
  EXPECT_TRUE(shared->take_keyframe_wants().empty());
}

TEST(ReceiveShared, KeyframeWaitEndsWithAWantOrAStop) {
  auto shared = ReceiveShared::create(80);
  std::stop_source stop;
  auto wait = [&] {
    return std::async(std::launch::async,
                      [&] { return shared->wait_keyframe_wants(stop.get_token()); });
  };
  auto raised = wait();
  // It doesn't matter whether the other thread is already waiting: the wish stays until taken, so
  // the wait returns true either way.
  shared->want_keyframe(4);
  EXPECT_TRUE(raised.get());
  EXPECT_TRUE(wait().get()) << "a want not yet taken ends the wait at once";
  // Without this the last wait would return true at once and the stop would go untested.
  shared->take_keyframe_wants();
  auto stopped = wait();
  stop.request_stop();
  // False tells the caller that the wait ended through the stop and that there is no wish to take.
  EXPECT_FALSE(stopped.get());
}

}  // namespace
