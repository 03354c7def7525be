#include "quellora_transport/reassemble.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quellora_transport;
using namespace quellora_transport::reassemble;

struct Push {
  uint32_t packet;
  uint32_t frame;
  uint16_t index;
  uint16_t count;
  std::string payload = "x";
  uint64_t timestamp = 0;
};

std::optional<ReceivedFrame> push(Reassembler& r, const Push& p, uint8_t flags = 0) {
  DatagramHeader h{3, kKindVideo, flags, p.packet, p.frame, p.index, p.count, p.timestamp};
  return r.push(h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.payload.data()),
                                            p.payload.size()));
}

std::string text(const ReceivedFrame& f) { return std::string(f.data.begin(), f.data.end()); }

TEST(Reassembler, LossAndReorderFollowThePacketNumbers) {
  struct Row {
    uint32_t packet;
    uint64_t lost, reordered;
  };
  // 1, 2, 5, 3, then 2 twice: each row is the counters after that packet.
  const Row rows[] = {{1, 0, 0}, {2, 0, 0}, {5, 2, 0}, {3, 1, 1}, {2, 0, 2}, {2, 0, 2}};
  Reassembler r;
  for (const Row& row : rows) {
    push(r, {row.packet, 100, 0, 2});
    EXPECT_EQ(r.stats().lost, row.lost) << "after packet " << row.packet;
    EXPECT_EQ(r.stats().reordered, row.reordered) << "after packet " << row.packet;
  }
  EXPECT_EQ(r.stats().packets, 6u);
  EXPECT_EQ(r.stats().bytes, 6u);
}

TEST(Reassembler, PacketNumbersWrapWithoutLoss) {
  Reassembler r;
  push(r, {0xffffffffu, 1, 0, 3});
  push(r, {0, 1, 1, 3});
  push(r, {1, 1, 2, 3});
  EXPECT_EQ(r.stats().lost, 0u);
  EXPECT_EQ(r.stats().frames, 1u);
}

TEST(Reassembler, FramesNeverSeenCountAsDropped) {
  Reassembler r;
  ASSERT_TRUE(push(r, {1, 7, 0, 1}));
  ASSERT_TRUE(push(r, {2, 10, 0, 1}));
  EXPECT_EQ(r.stats().dropped, 2u);  // 8 and 9
  EXPECT_EQ(r.stats().frames, 2u);
}

TEST(Reassembler, CompletingAFrameGivesUpOlderPendingOnes) {
  Reassembler r;
  EXPECT_FALSE(push(r, {1, 3, 0, 2}));
  EXPECT_FALSE(push(r, {2, 4, 0, 2}));
  auto five = push(r, {3, 5, 0, 1, "five"});
  ASSERT_TRUE(five);
  EXPECT_EQ(text(*five), "five");
  EXPECT_EQ(r.stats().dropped, 2u);
  EXPECT_EQ(r.pending(), 0u);
  // Late datagrams of 3, 4 and 5 are counted and ignored.
  EXPECT_FALSE(push(r, {4, 3, 1, 2}));
  EXPECT_FALSE(push(r, {5, 4, 1, 2}));
  EXPECT_FALSE(push(r, {6, 5, 0, 1}));
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.stats().packets, 6u);
  EXPECT_EQ(r.stats().frames, 1u);
}

TEST(Reassembler, FragmentsJoinInIndexOrderWhateverTheArrival) {
  Reassembler r;
  EXPECT_FALSE(push(r, {3, 1, 2, 3, "C", 77}, kFlagKeyframe | kFlagEncrypted));
  EXPECT_FALSE(push(r, {1, 1, 0, 3, "A", 55}));
  EXPECT_FALSE(push(r, {1, 1, 0, 3, "Z", 55}));  // a repeated fragment keeps the first copy
  EXPECT_FALSE(push(r, {9, 1, 7, 3, "Q"}));      // beyond the first count: ignored but counted
  auto f = push(r, {2, 1, 1, 5, "B"});           // a later count does not resize the frame
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), "ABC");
  // The frame's fields come from the datagram that arrived first.
  EXPECT_EQ(f->timestamp, 77u);
  EXPECT_TRUE(f->keyframe);
  EXPECT_EQ(f->flags, kFlagKeyframe | kFlagEncrypted);
  EXPECT_EQ(f->frame, 1u);
  EXPECT_EQ(f->stream, 3u);
  EXPECT_EQ(r.stats().packets, 5u);
  EXPECT_EQ(r.stats().bytes, 5u);
}

// Full-size fragments land in place; odd sizes (shorter ones before the last,
// one longer than the sender's chunk) and frames too large to hold up front
// join just the same.
TEST(Reassembler, JoinsFragmentsOfAnySizeInIndexOrder) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::vector<size_t> sizes;  // per fragment
    std::vector<uint16_t> order;
  };
  const size_t huge = kWholeFrameLimit / kPlainChunk + 1;
  std::vector<size_t> huge_sizes(huge, kPlainChunk);
  std::vector<uint16_t> huge_order;
  for (size_t i = huge; i-- > 0;) huge_order.push_back(static_cast<uint16_t>(i));
  const Case cases[] = {
      {"plain full size", 0, {1200, 1200, 17}, {2, 0, 1}},
      {"keyed full size", kFlagEncrypted, {1184, 1184, 1184}, {1, 2, 0}},
      {"short in the middle", 0, {1200, 5, 1200, 9}, {3, 1, 0, 2}},
      {"longer than a chunk", 0, {1200, 3000, 40}, {0, 2, 1}},
      {"keyed longer than its chunk", kFlagEncrypted, {1200, 1200}, {0, 1}},
      {"too large to hold whole", 0, huge_sizes, huge_order},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::vector<std::string> parts;
    std::string whole;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      parts.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      whole += parts.back();
    }
    std::optional<ReceivedFrame> f;
    uint32_t packet = 0;
    for (uint16_t i : c.order) {
      EXPECT_FALSE(f);
      f = push(r, {packet++, 4, i, static_cast<uint16_t>(c.sizes.size()), parts[i]}, c.flags);
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(text(*f), whole);
    EXPECT_EQ(r.stats().bytes, whole.size());
  }
}

TEST(Reassembler, AnEmptyFrameIsOneEmptyFragment) {
  Reassembler r;
  auto f = push(r, {0, 0, 0, 1, ""});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->data.empty());
  EXPECT_EQ(r.stats().bytes, 0u);
}

TEST(Reassembler, FrameNumbersWrapAfterTheLastDelivered) {
  Reassembler r;
  ASSERT_TRUE(push(r, {1, 0xffffffffu, 0, 1}));
  EXPECT_TRUE(push(r, {2, 0, 0, 1}));             // newer in wrapping order
  EXPECT_FALSE(push(r, {3, 0xfffffffeu, 0, 1}));  // older: ignored
  EXPECT_EQ(r.stats().frames, 2u);
  EXPECT_EQ(r.stats().dropped, 0u);
}

TEST(Reassembler, HoldsAtMost64PartialsEvictingTheNumericallySmallest) {
  struct Case {
    const char* name;
    uint32_t first_frame;
    uint32_t evicted_first, evicted_second;
  };
  const Case cases[] = {
      {"plain", 1, 1, 2},
      // Across the wrap the numerically smallest pending frames are the newest.
      {"wrapped", 0xffffffe0u, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    for (uint32_t k = 0; k < 64; ++k) push(r, {k, c.first_frame + k, 0, 2});
    EXPECT_EQ(r.pending(), 64u);
    EXPECT_EQ(r.stats().dropped, 0u);
    push(r, {64, c.first_frame + 64, 0, 2});
    EXPECT_EQ(r.pending(), 64u);
    EXPECT_FALSE(r.pending_frame(c.evicted_first));
    EXPECT_TRUE(r.pending_frame(c.evicted_second));
    EXPECT_EQ(r.stats().dropped, 1u);
    push(r, {65, c.first_frame + 65, 0, 2});
    EXPECT_FALSE(r.pending_frame(c.evicted_second));
    EXPECT_EQ(r.pending(), 64u);
    EXPECT_EQ(r.stats().dropped, 2u);
  }
}

}  // namespace

namespace {

// Tiny datagrams announcing frames of the largest whole-frame size: what the
// receiver holds must follow what arrived, not what was announced, and every
// frame still completes in order whichever way it is held.
TEST(Reassembler, AnnouncedFramesCannotMakeItHoldMoreThanArrived) {
  Reassembler r;
  const uint16_t count = static_cast<uint16_t>(kWholeFrameLimit / kPlainChunk);
  for (uint32_t k = 0; k < kMaxPartials; ++k) push(r, {k, 10 + k, 1, count});
  EXPECT_EQ(r.pending(), kMaxPartials);
  EXPECT_LE(r.held(), kWholeFramesBudget + kMaxPartials);

  // The newest frame, kept apart past the budget, finishes intact: its short
  // fragment 1 arrived first, the others fill the rest.
  const uint32_t last = 10 + kMaxPartials - 1;
  uint32_t packet = 1000;
  std::optional<ReceivedFrame> done;
  for (uint16_t i = 0; i < count; ++i) {
    if (i == 1) continue;
    done = push(
        r, {packet++, last, i, count, std::string(kPlainChunk, static_cast<char>('a' + i % 26))});
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(done->data.size(), size_t{count - 1} * kPlainChunk + 1);
  EXPECT_EQ(done->data[0], 'a');
  EXPECT_EQ(done->data[kPlainChunk], 'x');
  EXPECT_EQ(done->data[kPlainChunk + 1], 'c');
  EXPECT_EQ(done->data.back(), 'a' + (count - 1) % 26);
  EXPECT_EQ(r.pending(), 0u);  // the older pending frames were given up
}

}  // namespace
