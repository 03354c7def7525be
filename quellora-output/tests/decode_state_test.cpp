#include "decode_state.hpp"

#include <gtest/gtest.h>

namespace {

using quellora_output::video::DecodeState;

// The receive thread flushes while the decode thread still works on a unit queued before: that
// unit's failure belongs to the decoder that was just reset and must not fail the next push.
TEST(DecodeState, AFailureOfAUnitFromBeforeTheFlushDoesNotCount) {
  DecodeState s;
  const auto before = s.generation();
  s.flush();
  s.decoded(before, "bad unit");
  EXPECT_FALSE(s.failed());
  EXPECT_FALSE(s.error());

  s.decoded(s.generation(), "bad unit");
  EXPECT_TRUE(s.failed());
  EXPECT_EQ(s.error(), "bad unit");
}

// A failure lasts until the flush; its text until decoding works again, so the report of the
// push that flushed still has it and a later one does not.
TEST(DecodeState, TheErrorTextGoesOnlyWhenAUnitDecodesAgain) {
  DecodeState s;
  s.decoded(s.generation(), "bad unit");
  s.decoded(s.generation(), std::nullopt);  // the decoder took the next unit; still failed
  EXPECT_TRUE(s.failed());
  const auto failed = s.generation();
  s.flush();
  EXPECT_FALSE(s.failed());
  EXPECT_EQ(s.error(), "bad unit");
  s.decoded(failed, std::nullopt);  // a unit from before the flush says nothing
  EXPECT_EQ(s.error(), "bad unit");
  s.decoded(s.generation(), std::nullopt);
  EXPECT_FALSE(s.error());
  EXPECT_FALSE(s.failed());
}

}  // namespace
