#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quellora_transport/header.hpp"

// Per-stream ChaCha20-Poly1305 (RFC 8439, IETF form) and the shared key table.
namespace quellora_transport::crypto {

// Overwrites memory in a way the compiler keeps.
void wipe(void* data, size_t size);
// Constant-time equality of two byte ranges of one length.
bool equal(const void* a, const void* b, size_t size);

// A fixed-size secret (key, scalar, shared secret) that zeroes its bytes when
// dropped or replaced; every copy does the same.
template <size_t N>
class Secret {
 public:
  static constexpr size_t kSize = N;

  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), b_); }
  // Exactly N bytes, else nothing.
  static std::optional<Secret> from(std::span<const uint8_t> bytes) {
    if (bytes.size() != N) return std::nullopt;
    return Secret(std::span<const uint8_t, N>(bytes.data(), N));
  }

  Secret(const Secret& o) { std::copy(o.b_, o.b_ + N, b_); }
  Secret(Secret&& o) noexcept {
    std::copy(o.b_, o.b_ + N, b_);
    o.clear();
  }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      clear();
      std::copy(o.b_, o.b_ + N, b_);
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      clear();
      std::copy(o.b_, o.b_ + N, b_);
      o.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  uint8_t* data() { return b_; }
  const uint8_t* data() const { return b_; }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> bytes() const { return std::span<const uint8_t, N>(b_, N); }
  void clear() { wipe(b_, N); }

  // Constant time.
  bool operator==(const Secret& o) const { return equal(b_, o.b_, N); }

 private:
  uint8_t b_[N] = {};
};

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;

// The 32-byte key of one stream.
class MediaKey {
 public:
  explicit MediaKey(std::span<const uint8_t, kKeySize> bytes) : key_(bytes) {}
  explicit MediaKey(const Secret<kKeySize>& key) : key_(key) {}
  const uint8_t* data() const { return key_.data(); }
  const Secret<kKeySize>& secret() const { return key_; }
  bool operator==(const MediaKey&) const = default;

 private:
  Secret<kKeySize> key_;
};

// Shared handle: copies share one locked map from stream id to key.
class KeyTable {
 public:
  KeyTable();
  // Inserts or replaces the stream's key, or removes it when `key` is empty;
  // a replaced or removed key is wiped.
  void set(uint16_t stream, std::optional<MediaKey> key);
  // A copy of the stream's key, so that decryption runs without the lock.
  std::optional<MediaKey> get(uint16_t stream) const;
  // Moves on with every `set`: a reader holding copies fetched at one value
  // knows them current while the value stays (read it before `get`).
  uint64_t generation() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The AEAD itself: `data` is encrypted in place and its tag written to `tag`.
void seal_detached(const MediaKey& key, std::span<const uint8_t, kNonceSize> nonce,
                   std::span<const uint8_t> aad, std::span<uint8_t> data,
                   std::span<uint8_t, kTagSize> tag);
// Decrypts in place; false (and `data` unspecified) when authentication fails.
bool open_detached(const MediaKey& key, std::span<const uint8_t, kNonceSize> nonce,
                   std::span<const uint8_t> aad, std::span<uint8_t> data,
                   std::span<const uint8_t, kTagSize> tag);

// Nonce of one datagram: packet ‖ frame ‖ index ‖ stream, read from the
// big-endian header bytes.
std::array<uint8_t, kNonceSize> datagram_nonce(std::span<const uint8_t, kHeaderSize> header);

// Encrypts the payload that follows `header` in `datagram` and appends the tag;
// the header bytes as they stand are the additional data.
void seal_datagram(const MediaKey& key, uint8_t* datagram, size_t payload_size);
// The same with the plaintext elsewhere: `out` receives the ciphertext
// followed by the tag (plain.size() + 16 bytes); `out` may equal plain.data().
void seal_payload(const MediaKey& key, std::span<const uint8_t, kHeaderSize> header,
                  std::span<const uint8_t> plain, uint8_t* out);
// Checks and decrypts a whole received datagram (header, ciphertext, tag) in
// place; the plaintext is `size - 40` bytes after the header.
bool open_datagram(const MediaKey& key, uint8_t* datagram, size_t size);

}  // namespace quellora_transport::crypto
