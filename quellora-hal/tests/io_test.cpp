// The device clock and the loopback through the driver's IO operations.

#include <gtest/gtest.h>

#include <cmath>

#include "host/fake_clock.hpp"
#include "host/realtime_probe.hpp"
#include "host/sound_server.hpp"

namespace quellora_hal::test {
namespace {

namespace sel = ffi::selector;
namespace st = ffi::status;
namespace op = ffi::io_operation;

// Frame f of a signal that names its position: left f + 1, right -(f + 1).
void fill(std::span<float> out, double first) {
  // Samples are interleaved, so the loop covers size / 2 frames. With first 0, frame 0 gets 1 and
  // -1 and frame 1 gets 2 and -2. The + 1 keeps frame 0 from being zero, which would look like
  // silence.
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const auto value = static_cast<float>(first + static_cast<double>(i) + 1);
    out[2 * i] = value;
    out[2 * i + 1] = -value;
  }
}

std::vector<float> signal(double first, std::size_t frames) {
  std::vector<float> out(2 * frames);
  fill(out, first);
  return out;
}

// One device "Game" (device 2, input stream 3, output stream 4), clock at 1000.
class HalIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // At 48 kHz a frame lasts about 20833.3 ns, and 1'000'000 / 48 ns per tick is the same length.
    // Host times in these tests can therefore be read as frame counts plus the anchor.
    fake_clock::set_timebase(1'000'000, 48);  // one tick per frame
    fake_clock::set_now(1000);
    server = std::make_unique<SoundServer>(storage);
    ASSERT_EQ(server->set_device_names({"Game"}), st::ok);
  }
  std::vector<float> record(double at, std::size_t frames) {
    // The buffer starts at 55 rather than 0, so a read that leaves it alone cannot pass for one
    // that delivers silence.
    std::vector<float> out(2 * frames, 55.0f);
    EXPECT_EQ(server->io(op::read_input, 3, out, at), st::ok);
    return out;
  }
  void play(double at, std::size_t frames) {
    // The values follow the sample time, so record(at, n) equals signal(at, n) when the ring
    // returns each frame at the position it was written to.
    auto samples = signal(at, frames);
    EXPECT_EQ(server->io(op::write_mix, 4, samples, at), st::ok);
  }

  // Declared before the server, which is built on it, so it is destroyed after the server.
  Storage storage;
  std::unique_ptr<SoundServer> server;
};

TEST_F(HalIo, ZeroTimeStampsStepOnePeriodPerCall) {
  ASSERT_EQ(server->start_io(2), st::ok);
  struct Call {
    std::uint64_t now;
    double sample_time;
    std::uint64_t host_time;
  };
  // A period is 16384 frames, so with the anchor at 1000 the first step is due at exactly 17384,
  // and 17385 still lies in that period. At 60000 more than three periods have passed (59000 /
  // 16384 is about 3.6), yet the stamp moves from 16384 to 32768 only, because one call advances
  // by at most one period.
  const Call calls[] = {
      {1000, 0, 1000}, {17384, 16384, 17384}, {17385, 16384, 17384}, {60000, 32768, 33768}};
  for (const auto& call : calls) {
    fake_clock::set_now(call.now);
    const auto stamp = server->zero_time_stamp(2);
    EXPECT_EQ(stamp.status, st::ok);
    EXPECT_EQ(stamp.sample_time, call.sample_time) << call.now;
    EXPECT_EQ(stamp.host_time, call.host_time) << call.now;
    EXPECT_EQ(stamp.seed, 1u);
  }
  EXPECT_EQ(server->zero_time_stamp(3).status, st::bad_object) << "a stream has no clock";
  double sample = 0;
  std::uint64_t host = 0;
  // Sample time and host time have somewhere to go here; the null seed pointer alone gets the call
  // refused.
  EXPECT_EQ(server->api().GetZeroTimeStamp(server->driver(), 2, 0, &sample, &host, nullptr),
            st::illegal_operation);
}

TEST_F(HalIo, OnlyTheFirstStartAnchorsTheClockAndEmptiesTheRing) {
  EXPECT_EQ(server->u32(2, sel::is_running), 0u);
  ASSERT_EQ(server->start_io(2), st::ok);
  play(0, 256);
  fake_clock::set_now(50000);
  ASSERT_EQ(server->start_io(2), st::ok);  // a second client
  // This is the first stamp since the start, so it advances one period, to 1000 + 16384. An anchor
  // moved by the second start would give 50000.
  EXPECT_EQ(server->zero_time_stamp(2).host_time, 17384u) << "still anchored at 1000";
  EXPECT_EQ(record(0, 256), signal(0, 256));

  // Starts are counted: after two of them, the first stop leaves the device running and the second
  // makes it idle.
  ASSERT_EQ(server->stop_io(2), st::ok);
  EXPECT_EQ(server->u32(2, sel::is_running), 1u);
  ASSERT_EQ(server->stop_io(2), st::ok);
  EXPECT_EQ(server->u32(2, sel::is_running), 0u);
  // The count must not drop below 0, or the start further down would only bring it back to 0 and
  // would not count as a first start.
  EXPECT_EQ(server->stop_io(2), st::ok) << "stopping at 0 stays at 0";
  EXPECT_EQ(record(0, 256), signal(0, 256)) << "stopping keeps the ring";

  // The device is idle now, so this start counts as a first one. It anchors sample time 0 at 90000
  // and clears the 256 frames (512 samples) that survived the stops.
  fake_clock::set_now(90000);
  ASSERT_EQ(server->start_io(2), st::ok);
  EXPECT_EQ(server->u32(2, sel::is_running), 1u);
  const auto stamp = server->zero_time_stamp(2);
  EXPECT_EQ(stamp.sample_time, 0.0);
  EXPECT_EQ(stamp.host_time, 90000u);
  EXPECT_EQ(record(0, 256), std::vector<float>(512, 0.0f));
  // IO starts on device ids only; the plug-in object 1 and the output stream 4 are both refused.
  EXPECT_EQ(server->start_io(1), st::bad_object);
  EXPECT_EQ(server->start_io(4), st::bad_object);
}

TEST_F(HalIo, OnlyReadInputAndWriteMixAreDone) {
  const struct {
    std::uint32_t operation;
    Boolean will_do;
  } cases[] = {{op::read_input, 1},
               {op::write_mix, 1},
               {ffi::fourcc("mix "), 0},
               {ffi::fourcc("rinp"), 0},
               {0, 0}};
  for (const auto& c : cases) {
    // Both flags start at 7, a value the call does not give, so the checks show that it wrote
    // them. In-place is answered with 1 even for operations that are not done.
    Boolean will_do = 7, in_place = 7;
    EXPECT_EQ(server->api().WillDoIOOperation(nullptr, 99, 0, c.operation, &will_do, &in_place),
              st::ok);
    EXPECT_EQ(will_do, c.will_do) << c.operation;
    EXPECT_EQ(in_place, 1);
  }
  Boolean flag = 0;
  // Both result pointers are required; leaving out either one is an error, even for an operation
  // that is done.
  EXPECT_EQ(server->api().WillDoIOOperation(nullptr, 2, 0, op::read_input, &flag, nullptr),
            st::illegal_operation);
  EXPECT_EQ(server->api().WillDoIOOperation(nullptr, 2, 0, op::read_input, nullptr, &flag),
            st::illegal_operation);
}

TEST_F(HalIo, EachOperationOnlyOnItsOwnStream) {
  auto samples = signal(0, 64);
  // A mismatch of operation and stream is answered with ok, so the status alone does not show that
  // it was ignored. The data has to be checked as well.
  EXPECT_EQ(server->io(op::write_mix, 3, samples, 0), st::ok) << "WriteMix on the input stream";
  EXPECT_EQ(record(0, 64), std::vector<float>(128, 0.0f)) << "wrote nothing";

  play(0, 64);
  std::vector<float> untouched(128, 55.0f);
  EXPECT_EQ(server->io(op::read_input, 4, untouched, 0), st::ok);
  EXPECT_EQ(untouched, std::vector<float>(128, 55.0f)) << "ReadInput on the output stream";
  EXPECT_EQ(server->io(ffi::fourcc("mix "), 3, untouched, 0), st::ok);
  EXPECT_EQ(untouched, std::vector<float>(128, 55.0f));

  EXPECT_EQ(server->io(op::write_mix, 2, samples, 0), st::bad_object) << "a device id";
  EXPECT_EQ(server->io(op::write_mix, 1, samples, 0), st::bad_object) << "the plug-in";
  // Slots are three ids apart, so 7 is the output stream of the second slot, which has no name
  // here.
  EXPECT_EQ(server->io(op::write_mix, 7, samples, 0), st::bad_object) << "an inactive slot";

  ffi::IoCycleInfo cycle{};
  // Called through the interface itself so that the cycle info, and after it the sample buffer,
  // can be null. Both calls are answered with ok, not with an error.
  EXPECT_EQ(server->api().DoIOOperation(server->driver(), 2, 4, 0, op::write_mix, 64, nullptr,
                                        samples.data(), nullptr),
            st::ok);
  EXPECT_EQ(server->api().DoIOOperation(server->driver(), 2, 4, 0, op::write_mix, 64, &cycle,
                                        nullptr, nullptr),
            st::ok);
  EXPECT_EQ(record(0, 64), signal(0, 64)) << "neither changed the ring";
}

// A slot given a new name starts as a new device: not running, its ring empty, and its
// first start anchors the clock anew, however its last device was left running.
TEST_F(HalIo, ASlotGivenANewNameStartsAsANewDevice) {
  std::vector<std::string> names;
  // All 32 slots are named, so no fresh slot is left and the new name below has to reuse the one
  // that "Game" gives up.
  for (int i = 0; i < 32; ++i) names.push_back(i == 0 ? "Game" : "n" + std::to_string(i));
  ASSERT_EQ(server->set_device_names(names), st::ok);
  ASSERT_EQ(server->start_io(2), st::ok);
  play(0, 64);
  fake_clock::set_now(1000 + 10'000'000);
  // The device is still running with sound in its ring when its name is replaced; no stop comes
  // first.
  names[0] = "Other";
  ASSERT_EQ(server->set_device_names(names), st::ok);
  ASSERT_EQ(server->text(2, sel::name), "Other");
  EXPECT_EQ(server->u32(2, sel::is_running), 0u);
  EXPECT_EQ(record(0, 64), std::vector<float>(128, 0.0f));

  ASSERT_EQ(server->start_io(2), st::ok);
  EXPECT_EQ(server->u32(2, sel::is_running), 1u);
  const auto stamp = server->zero_time_stamp(2);
  EXPECT_EQ(stamp.sample_time, 0.0) << "anchored at this start";
  EXPECT_EQ(stamp.host_time, 1000u + 10'000'000u);
  // One stop has to be enough. Had the old device's start still been counted, this start would
  // have made it two and the device would keep running.
  ASSERT_EQ(server->stop_io(2), st::ok);
  EXPECT_EQ(server->u32(2, sel::is_running), 0u) << "and it can go idle again";
}

// Shows that the probe does notice work inside the plug-in; without this, the zero counts expected
// in the loopback test would prove little.
TEST(HalRealtimeProbe, SeesAllocationsAndLocksInsideThePlugIn) {
  Storage storage;
  SoundServer server(storage);
  ASSERT_EQ(server.set_device_names({"A"}), st::ok);
  const auto where = address(sel::name);
  CFTypeRef name = nullptr;
  std::uint32_t size = 0;
  RealtimeCounts counts;
  {
    RealtimeProbe probe;
    server.api().GetPropertyData(server.driver(), 2, 0, &where, 0, nullptr, sizeof name, &size,
                                 &name);
    // The counts are copied out before the probe's scope ends, so the checks and the release below
    // are not part of what is measured.
    counts = probe.counts();
  }
  ASSERT_NE(name, nullptr);
  // The caller owns the string it was handed and has to release it.
  CFRelease(name);
  EXPECT_GE(counts.allocations, 1u) << "the new string object";
  EXPECT_GE(counts.locks, 1u) << "the slot's name lock";
}

// Length of one host tick in nanoseconds, as a fraction. The stream operator lets gtest print the
// parameter when a test fails.
struct Timebase {
  std::uint32_t numer;
  std::uint32_t denom;
  friend std::ostream& operator<<(std::ostream& out, const Timebase& t) {
    return out << t.numer << "/" << t.denom;
  }
};

class HalLoopback : public ::testing::TestWithParam<Timebase> {};

// The sound server's IO thread: every cycle asks for the zero time stamp, reads the
// input one buffer behind and writes the output one buffer ahead of the current
// sample time. What is played comes back from the input at the same sample time,
// and nothing on that thread allocates or locks.
TEST_P(HalLoopback, SoundPlayedComesBackFromTheInputInTime) {
  fake_clock::set_timebase(GetParam().numer, GetParam().denom);
  constexpr std::uint64_t anchor = 777;
  fake_clock::set_now(anchor);
  Storage storage;
  SoundServer server(storage);
  ASSERT_EQ(server.set_device_names({"Game"}), st::ok);
  // Ticks per frame at 48 kHz: 1 for 1000000/48, 500 for 125/3, and about 20833.3 for 1/1, where
  // frames do not fall on whole ticks.
  const double tpf = fake_clock::ticks_per_frame();

  constexpr std::size_t frames = 512;
  constexpr std::size_t cycles = 100;  // three zero-time-stamp periods and more
  // All buffers get their full size before the probe starts, because an allocation inside its
  // scope would be counted against the IO thread.
  std::vector<float> played(2 * frames);
  std::vector<float> recorded(2 * frames * cycles, 55.0f);
  std::vector<SoundServer::Stamp> stamps(cycles);
  std::vector<std::uint64_t> nows(cycles);
  OSStatus worst = st::ok;
  RealtimeCounts counts;
  {
    RealtimeProbe probe;
    const auto keep = [&](OSStatus s) {
      // Failures are only noted here and checked once the probe is gone, which keeps the
      // assertions out of the measured section.
      if (s != st::ok) worst = s;
    };
    keep(server.start_io(2));
    for (std::size_t k = 0; k < cycles; ++k) {
      const double now = static_cast<double>(k * frames);
      // The host time is cut to a whole tick, which is why the prediction at the end is allowed to
      // be off by one.
      nows[k] = anchor + static_cast<std::uint64_t>(now * tpf);
      fake_clock::set_now(nows[k]);
      stamps[k] = server.zero_time_stamp(2);
      for (const auto operation : {op::read_input, op::write_mix}) {
        Boolean will_do = 0, in_place = 0;
        keep(server.api().WillDoIOOperation(server.driver(), 2, 0, operation, &will_do, &in_place));
        if (!will_do) worst = -1;
      }
      // Cycle 0 reads at sample time -512 and cycle 1 at 0, both before the first frame played.
      // Cycle 2 reads at 512, which cycle 0 wrote, so sound returns two cycles after it was
      // written.
      keep(server.io(op::read_input, 3, std::span(recorded).subspan(k * 2 * frames, 2 * frames),
                     now - frames));
      fill(played, now + frames);
      keep(server.io(op::write_mix, 4, played, now + frames));
    }
    keep(server.stop_io(2));
    counts = probe.counts();
  }
  EXPECT_EQ(worst, st::ok);
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);

  // The first frame played is at sample time `frames`; before it the input is silent.
  const auto heard = std::span(recorded).subspan(4 * frames);
  EXPECT_EQ(std::vector<float>(recorded.begin(), recorded.begin() + 4 * frames),
            std::vector<float>(4 * frames, 0.0f));
  // The remaining 98 cycles must hold one unbroken signal of 50176 frames whose first left sample
  // is 513. A lost, repeated or shifted frame would break the sequence.
  EXPECT_EQ(std::vector<float>(heard.begin(), heard.end()),
            signal(static_cast<double>(frames), frames * (cycles - 2)));

  // Every zero time stamp starts a period and ties sample time to host time at 48 kHz.
  for (std::size_t k = 0; k < cycles; ++k) {
    const double now = static_cast<double>(k * frames);
    const auto& stamp = stamps[k];
    EXPECT_EQ(stamp.status, st::ok);
    EXPECT_EQ(stamp.seed, 1u);
    EXPECT_EQ(std::fmod(stamp.sample_time, 16384.0), 0.0);
    EXPECT_GE(now, stamp.sample_time) << k;
    // One step per call is enough to keep up here, since a cycle of 512 frames is much shorter
    // than a period.
    EXPECT_LE(now - stamp.sample_time, 16384.0) << k;
    const double predicted = static_cast<double>(stamp.host_time) + (now - stamp.sample_time) * tpf;
    EXPECT_NEAR(predicted, static_cast<double>(nows[k]), 1.0) << k;
  }
  // The last cycle is at 99 * 512 = 50688, inside the period that starts at 3 * 16384 = 49152.
  EXPECT_EQ(stamps.back().sample_time, 49152.0);
}

INSTANTIATE_TEST_SUITE_P(Timebases, HalLoopback,
                         ::testing::Values(Timebase{1'000'000, 48}, Timebase{125, 3},
                                           Timebase{1, 1}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // the slash used for printing cannot be used here.
                           return std::to_string(info.param.numer) + "_" +
                                  std::to_string(info.param.denom);
                         });

}  // namespace
}  // namespace quellora_hal::test
