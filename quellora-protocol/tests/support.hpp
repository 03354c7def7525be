#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"

namespace quellora_protocol::testing {

// Reads `text` as a T held inside a message: "ok" or the error text.
template <class T>
std::string held(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return "syntax: " + tree.error();
  auto value = read_value<T>(*tree);
  return value ? "ok" : value.error();
}

// Reads `text` as a T held inside a message and returns it (a failed test when
// it does not read).
template <class T>
T held_value(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) {
    ADD_FAILURE() << text << ": " << tree.error();
    return T{};
  }
  auto value = read_value<T>(*tree);
  if (!value) {
    ADD_FAILURE() << text << ": " << value.error();
    return T{};
  }
  return *value;
}

// One case of a table: a reader for some type, a text and what it gives.
using Reader = std::string (*)(std::string_view);
struct ReadCase {
  Reader read;
  const char* text;
  const char* expected;  // "ok" or the whole error text
};

inline void check_cases(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

}  // namespace quellora_protocol::testing
