/*
 * Seals and opens media datagrams with libsodium and keeps the key of each stream. The nonce is
 * built from the datagram's header, and the whole header is authenticated with the payload, so it
 * must be final before sealing and unchanged on arrival. Copies of a key table share one locked
 * map; readers take key copies out of it and use the generation number to tell when to fetch them
 * again.
 */
#include "quellora_transport/crypto.hpp"

#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace quellora_transport::crypto {
namespace {

// libsodium must be set up once before its first use, from any thread.
void ready() {
  // A static local is initialised once even when several threads arrive together. sodium_init
  // returns 1 if the library was already set up, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// libsodium wants real pointers even for zero bytes.
uint8_t* nonnull(std::span<uint8_t> s) {
  static uint8_t none[1];
  return s.empty() ? none : s.data();
}

}  // namespace

void wipe(void* data, size_t size) { sodium_memzero(data, size); }

bool equal(const void* a, const void* b, size_t size) { return sodium_memcmp(a, b, size) == 0; }

struct KeyTable::Inner {
  mutable std::mutex mutex;
  std::map<uint16_t, MediaKey> keys;
  // Atomic so that `generation` can read it without taking the mutex.
  std::atomic<uint64_t> generation{0};
};

KeyTable::KeyTable() : inner_(std::make_shared<Inner>()) {}

void KeyTable::set(uint16_t stream, std::optional<MediaKey> key) {
  std::lock_guard lock(inner_->mutex);
  // Moved inside the lock, after the change: whoever reads the new value and
  // then calls `get` sees the change.
  struct Bump {
    // The destructor runs on every way out, including the early return after a removal. It also
    // runs before the mutex is released, because locals are destroyed in reverse order.
    std::atomic<uint64_t>& g;
    ~Bump() { g.fetch_add(1, std::memory_order_release); }
  } bump{inner_->generation};
  if (!key) {
    inner_->keys.erase(stream);  // the key's destructor wipes it
    return;
  }
  auto it = inner_->keys.find(stream);
  if (it != inner_->keys.end()) {
    it->second = *key;
  } else {
    inner_->keys.emplace(stream, *key);
  }
}

std::optional<MediaKey> KeyTable::get(uint16_t stream) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->keys.find(stream);
  if (it == inner_->keys.end()) return std::nullopt;
  return it->second;
}

// Callers read this before `get`. The other way round, a `set` in between would pair the old key
// with the new number, and the stale copy would pass for current.
uint64_t KeyTable::generation() const { return inner_->generation.load(std::memory_order_acquire); }

void seal_detached(const MediaKey& key, std::span<const uint8_t, kNonceSize> nonce,
                   std::span<const uint8_t> aad, std::span<uint8_t> data,
                   std::span<uint8_t, kTagSize> tag) {
  ready();
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(nonnull(data), tag.data(), &tag_len,
                                                     nonnull(data), data.size(), aad.data(),
                                                     aad.size(), nullptr, nonce.data(), key.data());
}

bool open_detached(const MediaKey& key, std::span<const uint8_t, kNonceSize> nonce,
                   std::span<const uint8_t> aad, std::span<uint8_t> data,
                   std::span<const uint8_t, kTagSize> tag) {
  ready();
  // The result is 0 only when the tag matches both the data and `aad`, so a changed header fails
  // as well.
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             nonnull(data), nullptr, nonnull(data), data.size(), tag.data(), aad.data(), aad.size(),
             nonce.data(), key.data()) == 0;
}

std::array<uint8_t, kNonceSize> datagram_nonce(std::span<const uint8_t, kHeaderSize> header) {
  std::array<uint8_t, kNonceSize> nonce{};
  // Ten header bytes (packet 4, frame 4, index 2) and the two of the stream fill the 12-byte
  // nonce. One key must not meet the same nonce twice, so these fields together have to differ for
  // each datagram sealed under it.
  std::copy(header.begin() + 4, header.begin() + 14, nonce.begin());  // packet, frame, index
  nonce[10] = header[0];                                              // stream
  nonce[11] = header[1];
  return nonce;
}

// Encrypts in place; the buffer needs 16 more bytes after the payload for the tag.
void seal_datagram(const MediaKey& key, uint8_t* datagram, size_t payload_size) {
  seal_payload(key, std::span<const uint8_t, kHeaderSize>(datagram, kHeaderSize),
               std::span<const uint8_t>(datagram + kHeaderSize, payload_size),
               datagram + kHeaderSize);
}

void seal_payload(const MediaKey& key, std::span<const uint8_t, kHeaderSize> header,
                  std::span<const uint8_t> plain, uint8_t* out) {
  ready();
  static const uint8_t none[1] = {};
  const auto nonce = datagram_nonce(header);
  unsigned long long tag_len = 0;
  // The ciphertext is as long as the plaintext and the tag follows directly: 1184 bytes in make
  // 1200 out.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out, out + plain.size(), &tag_len, plain.empty() ? none : plain.data(), plain.size(),
      header.data(), header.size(), nullptr, nonce.data(), key.data());
}

bool open_datagram(const MediaKey& key, uint8_t* datagram, size_t size) {
  // Below 24 + 16 = 40 bytes the unsigned subtraction for `text` would wrap round to a huge
  // length. Exactly 40 is an empty payload, whose tag is still checked.
  if (size < kHeaderSize + kTagSize) return false;
  std::span<const uint8_t, kHeaderSize> header(datagram, kHeaderSize);
  auto nonce = datagram_nonce(header);
  // For a datagram of 1224 bytes this is 1184, and the tag starts at byte 1208.
  size_t text = size - kHeaderSize - kTagSize;
  return open_detached(key, nonce, header, std::span<uint8_t>(datagram + kHeaderSize, text),
                       std::span<const uint8_t, kTagSize>(datagram + size - kTagSize, kTagSize));
}

}  // namespace quellora_transport::crypto
