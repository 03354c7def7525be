#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/records.hpp"

// The obs-websocket 5 conversation without a socket: what to answer Hello
// with, which requests a loop turn sends, and how a response changes the
// state. Object keys are written in alphabetical order, as OBS's own
// messages are.
namespace quellora::obs {

// The Identify text answering `hello` (the first message), or the text the
// connection ends with.
std::expected<std::string, std::string> identify(const quellora_protocol::json::Value& hello,
                                                 std::string_view password);
// Whether the answer to Identify is Identified.
std::expected<void, std::string> identified(const quellora_protocol::json::Value& answer);

// One Request message.
std::string request_text(std::uint64_t id, std::string_view type,
                         const std::string* scene_name = nullptr);

// The requests of one connection: queued actions at once, each followed by a
// status poll; otherwise the three polls once a second. Ids count from 1.
class Requests {
 public:
  explicit Requests(Instant now);
  // What to send in this loop turn, in order.
  std::vector<std::string> turn(Instant now,
                                const std::vector<quellora_protocol::ObsAction>& actions);

 private:
  std::uint64_t counter_ = 0;
  Instant poll_at_;
};

// Applies the "d" of one RequestResponse.
void apply(quellora_protocol::ObsState& state, const quellora_protocol::json::Value& d);
// The "d" of a text message that is a RequestResponse (null when it has none);
// nothing for any other message, which is dropped.
std::optional<quellora_protocol::json::Value> response(std::string_view text);

}  // namespace quellora::obs
