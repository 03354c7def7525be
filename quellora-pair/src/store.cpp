/*
 * Keeps the list of paired nodes in memory and mirrors it to paired.json. Loading fills the list,
 * lookups turn the stored hex back into a Key, and each change rewrites the whole file. A failed
 * save is reported but not rolled back in memory.
 */
#include "quellora_pair/store.hpp"

#include <sodium.h>

#include "quellora_protocol/stored_file.hpp"

namespace quellora_pair {
namespace {

namespace fs = std::filesystem;
namespace stored_file = quellora_protocol::stored_file;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

Paired::~Paired() { wipe(key); }

std::optional<Key> Paired::decoded_key() const {
  if (key.size() != 64) return std::nullopt;
  auto bytes = decode(key);
  if (!bytes) return std::nullopt;
  auto out = Key::from(*bytes);
  // The decoded bytes are key material too, so they are zeroed before the buffer is freed.
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

PairStore PairStore::load(const fs::path& dir) {
  PairStore store;
  store.path_ = dir / "paired.json";
  if (auto entries =
          stored_file::load(store.path_, quellora_protocol::read_file<std::vector<Paired>>,
                            stored_file::tagged("pairing:")))
    store.entries_ = std::move(*entries);
  return store;
}

std::optional<Key> PairStore::key(std::string_view id) const {
  for (const Paired& p : entries_) {
    // The first entry with this id decides, even if its hex does not decode and a later duplicate
    // would.
    if (p.id == id) return p.decoded_key();
  }
  return std::nullopt;
}

std::expected<void, std::string> PairStore::add(std::string id, std::string name, const Key& key) {
  // Erasing first keeps one entry per id; a node paired again moves to the end.
  std::erase_if(entries_, [&](const Paired& p) { return p.id == id; });
  entries_.push_back(Paired{std::move(id), std::move(name), hex(key.bytes())});
  return save();
}

std::expected<void, std::string> PairStore::remove(std::string_view id) {
  std::erase_if(entries_, [&](const Paired& p) { return p.id == id; });
  return save();
}

std::expected<void, std::string> PairStore::save() const {
  std::string text = quellora_protocol::write_indented(entries_);
  auto written = stored_file::write(path_, text, stored_file::secret_mode);
  // The text holds the keys in hex, so it is wiped before the error return.
  wipe(text);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

}  // namespace quellora_pair
