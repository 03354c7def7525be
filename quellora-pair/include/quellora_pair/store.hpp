#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quellora_pair/pair.hpp"
#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/record.hpp"

// The paired-peer store and its file `paired.json`.
namespace quellora_pair {

// One entry of `paired.json`.
struct Paired {
  std::string id;    // the peer's node id
  std::string name;  // its display name when it was paired
  std::string key;   // the pair key as 64 lowercase hexadecimal characters

  ~Paired();  // wipes the key text

  // 32 bytes when `key` is exactly 64 hexadecimal digits (either case).
  std::optional<Key> decoded_key() const;
};

constexpr auto json_spec(std::type_identity<Paired>) {
  using quellora_protocol::field;
  return quellora_protocol::record<Paired>(
      "Paired", field("id", &Paired::id), field("name", &Paired::name), field("key", &Paired::key));
}

class PairStore {
 public:
  // Reads `dir`/paired.json; a missing file is an empty store. A file that
  // does not read is moved aside to paired.json.bad (one line on standard
  // error) so that no later save overwrites the keys it may still hold.
  static PairStore load(const std::filesystem::path& dir);

  // The first entry with this id, decoded; nothing when absent or undecodable.
  std::optional<Key> key(std::string_view id) const;
  // Replaces every entry of `id` by one new entry at the end, then saves.
  std::expected<void, std::string> add(std::string id, std::string name, const Key& key);
  // Removes every entry of `id` (none is no error), then saves.
  std::expected<void, std::string> remove(std::string_view id);
  // Writes the whole file: a temporary file created with mode 0600, synced and
  // renamed into place, then the folder synced. The in-memory list stays as it
  // is on failure.
  std::expected<void, std::string> save() const;

  const std::vector<Paired>& entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::vector<Paired> entries_;
};

}  // namespace quellora_pair
