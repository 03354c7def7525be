/*
 * Pins the number of kinds in the Request and Event variants and checks kind_name on one kind of
 * each.
 */
#include <gtest/gtest.h>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

namespace {

using namespace quellora_protocol;

TEST(Headers, DeclareEveryKind) {
  EXPECT_EQ(std::variant_size_v<Request>, 37u);
  EXPECT_EQ(std::variant_size_v<Event>, 20u);
  EXPECT_EQ(kind_name(Request{request::StartSend{}}), "start_send");
  EXPECT_EQ(kind_name(Event{event::Pairing{}}), "pairing");
}

}  // namespace
