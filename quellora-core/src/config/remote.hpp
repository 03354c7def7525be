#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quellora_protocol/record.hpp"
#include "quellora_protocol/records.hpp"

// Phone-control settings: whether phones may log in, and the secret token
// their links carry. Kept in `remote.json` (mode 0600).
namespace quellora::remote {

struct Saved {
  bool enabled = false;
  std::string token;
};
constexpr auto json_spec(std::type_identity<Saved>) {
  return quellora_protocol::record<Saved>("Saved",
                                          quellora_protocol::field("enabled", &Saved::enabled),
                                          quellora_protocol::field("token", &Saved::token));
}

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string new_token();

class Remote {
 public:
  // Reads `remote.json` from the configuration directory; a missing or invalid
  // file gives phone control off, and so does one that cannot be read, after it
  // is moved aside to remote.json.bad (one line on standard error). An empty
  // token is replaced by a fresh one (written only by the next `set`). Never
  // fails.
  static Remote load();
  // Moved only while nobody holds it (start-up); the mutex is not moved.
  Remote(Remote&& other) noexcept : saved_(std::move(other.saved_)) {}

  // Stores `enabled` when given, a new token when `reset`, then writes the file
  // (also for a plain query) and returns the phone links. On a write failure
  // the change stays in memory and the error is returned.
  std::expected<quellora_protocol::RemoteInfo, std::string> set(std::optional<bool> enabled,
                                                                bool reset);

  // True only while phone control is on and `token` equals the stored token;
  // compared in constant time.
  bool check(std::string_view token) const;

  // A copy of the settings, for tests.
  Saved saved() const;

 private:
  explicit Remote(Saved saved) : saved_(std::move(saved)) {}
  quellora_protocol::RemoteInfo info() const;  // under the lock

  mutable std::mutex mutex_;
  Saved saved_;
};

}  // namespace quellora::remote
