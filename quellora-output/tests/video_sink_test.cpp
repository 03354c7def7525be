/*
 * Drives VideoSink through a fake display that logs the calls it gets, so the tests can check
 * which calls a pushed HEVC access unit causes and in what order. Units are built from tiny marked
 * NAL units: parameter sets must lead to a format call and picture data to an enqueue. Failure,
 * back-pressure and refusal are set through the fake's flags between pushes. The last test checks
 * the splitting of units alone, without a sink.
 */
#include <gtest/gtest.h>

#include "quellora_output/param_sets.hpp"
#include "quellora_output/video.hpp"

namespace {

using namespace quellora_output::video;
using Bytes = std::vector<std::uint8_t>;

// A NAL unit of the given HEVC type with a marker byte, behind a 4-byte start code.
Bytes nal(int type, std::uint8_t marker = 0xAB) {
  // The HEVC type sits in bits 1 to 6 of the first header byte, hence the shift: type 19 becomes
  // 0x26. The marker is the only payload, so two units of one type differ only there.
  return {0, 0, 0, 1, static_cast<std::uint8_t>(type << 1), 1, marker};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes idr = nal(19), slice = nal(1);
Bytes keyframe(std::uint8_t sps_marker = 0xAB) {
  return cat({nal(hevc_vps), nal(hevc_sps, sps_marker), nal(hevc_pps), idr});
}

// Records calls in order and keeps the queued bytes. A test changes the flags to steer the next
// push and clears the log to look at one push alone.
struct FakeDisplay : Display {
  std::vector<std::string> calls;
  bool is_ready = true, is_failed = false;
  std::optional<std::string> format_error;
  std::vector<Bytes> queued;

  std::expected<void, std::string> set_format(std::span<const std::uint8_t>,
                                              std::span<const std::uint8_t> sps,
                                              std::span<const std::uint8_t>) override {
    // The last SPS byte is the marker, so the log shows which set arrived: 0xAB reads as "format
    // 171", 0x42 as "format 66". The call is logged even when it is then refused.
    calls.push_back("format " + std::to_string(sps.back()));
    if (format_error) return std::unexpected(*format_error);
    return {};
  }
  bool ready() override { return is_ready; }
  bool failed() override { return is_failed; }
  void flush() override {
    calls.push_back("flush");
    // A flush ends the failed state, so a test must set the flag again to see a second failure.
    is_failed = false;
  }
  void enqueue(Bytes unit) override {
    calls.push_back("enqueue");
    queued.push_back(std::move(unit));
  }
  std::optional<std::string> error() override { return "bad slice"; }
  void show() override { calls.push_back("show"); }
  void bring_to_front() override { calls.push_back("front"); }
};

struct SinkTest : ::testing::Test {
  // The sink owns the display; this plain pointer only looks into it. It must stay declared before
  // the sink, whose initialiser reads it.
  FakeDisplay* d = new FakeDisplay;
  VideoSink sink{std::unique_ptr<Display>(d)};
  using Calls = std::vector<std::string>;
};

TEST_F(SinkTest, WaitsForParameterSetsThenShowsWindowOnce) {
  EXPECT_EQ(sink.push(slice), SinkOutcome::Waiting);
  EXPECT_TRUE(d->calls.empty());
  EXPECT_EQ(sink.push(keyframe()), SinkOutcome::Shown);
  EXPECT_EQ(sink.push(slice), SinkOutcome::Shown);
  EXPECT_EQ(d->calls, (Calls{"format 171", "flush", "enqueue", "show", "enqueue"}));
  // Parameter sets never reach the decoder through enqueue; the picture keeps 4-byte codes.
  EXPECT_EQ(d->queued[0], idr);
}

TEST_F(SinkTest, SameParameterSetsDoNotReconfigureChangedOnesFlushFirst) {
  ASSERT_EQ(sink.push(keyframe()), SinkOutcome::Shown);
  d->calls.clear();
  EXPECT_EQ(sink.push(keyframe()), SinkOutcome::Shown);
  EXPECT_EQ(d->calls, (Calls{"enqueue"}));
  d->calls.clear();
  EXPECT_EQ(sink.push(keyframe(0x42)), SinkOutcome::Shown);
  // The flush comes after the new format is accepted and before the first picture that uses it.
  EXPECT_EQ(d->calls, (Calls{"format 66", "flush", "enqueue"}));
}

TEST_F(SinkTest, UnitOfOnlyParameterSetsAndDelimitersQueuesNothing) {
  auto sets = cat({nal(hevc_aud), nal(hevc_vps), nal(hevc_sps), nal(hevc_pps)});
  EXPECT_EQ(sink.push(sets), SinkOutcome::Shown);
  EXPECT_EQ(d->calls, (Calls{"format 171", "flush"}));
}

TEST_F(SinkTest, FailedDecoderIsFlushedAndStillFed) {
  ASSERT_EQ(sink.push(keyframe()), SinkOutcome::Shown);
  d->calls.clear();
  d->is_failed = true;
  // The outcome reports the failure found on entry, even though the flush has cleared it and the
  // slice was queued.
  EXPECT_EQ(sink.push(slice), SinkOutcome::Failed);
  EXPECT_EQ(d->calls, (Calls{"flush", "enqueue"}));
  EXPECT_EQ(sink.error(), "bad slice");
}

TEST_F(SinkTest, BusyDecoderDropsTheUnit) {
  ASSERT_EQ(sink.push(keyframe()), SinkOutcome::Shown);
  d->calls.clear();
  d->is_ready = false;
  EXPECT_EQ(sink.push(slice), SinkOutcome::NotReady);
  EXPECT_TRUE(d->calls.empty());
}

TEST_F(SinkTest, RefusedFormatKeepsThePreviousOne) {
  d->format_error = "format description HEVC ditolak (libavcodec -1)";
  EXPECT_EQ(sink.push(keyframe()).error(), *d->format_error);
  // No format was ever accepted, so a slice still has nothing to decode with.
  EXPECT_EQ(sink.push(slice), SinkOutcome::Waiting);
  d->format_error.reset();
  ASSERT_EQ(sink.push(keyframe(0x42)), SinkOutcome::Shown);
  d->format_error = "nope";
  EXPECT_FALSE(sink.push(keyframe(0x43)).has_value());
  EXPECT_EQ(sink.push(slice), SinkOutcome::Shown);  // still decoding with the old sets
}

TEST(PictureUnits, DropsSetsDelimitersAndEmptyUnitsWithFourByteCodes) {
  // The bare 00 00 1 is an empty unit and vanishes; the next one has a 3-byte code and type 19
  // (0x26 >> 1), and comes out with a 4-byte code.
  Bytes b = cat({nal(hevc_aud), nal(hevc_vps), Bytes{0, 0, 1}, Bytes{0, 0, 1, 0x26, 1, 9},
                 nal(hevc_sps), slice});
  EXPECT_EQ(picture_units(b), cat({Bytes{0, 0, 0, 1, 0x26, 1, 9}, slice}));
  EXPECT_TRUE(picture_units(nal(hevc_pps)).empty());
}

}  // namespace
