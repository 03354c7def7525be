#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quellora_transport/address.hpp"
#include "quellora_transport/crypto.hpp"
#include "quellora_transport/error.hpp"
#include "quellora_transport/header.hpp"
#include "quellora_transport/reassemble.hpp"

// UDP sockets of the media transport: one sender per stream, one receiver for
// every stream arriving at the media port.
namespace quellora_transport::socket {

using crypto::KeyTable;
using crypto::MediaKey;
using reassemble::ReceivedFrame;
using reassemble::Stats;

inline constexpr int kSocketBuffer = 4 * 1024 * 1024;

// What the receiver makes of one datagram before reassembly.
enum class Verdict {
  accept,  // `header` and `payload` are set (payload decrypted in place when keyed)
  skip,    // structurally invalid: too short, unknown kind, index not below count
  reject,  // key and encryption flag disagree, or authentication failed
};
// `key`, when given, receives the key an accepted datagram was opened with.
Verdict check_datagram(uint8_t* datagram, size_t size, const KeyTable& keys, DatagramHeader& header,
                       std::span<const uint8_t>& payload, std::optional<MediaKey>* key = nullptr);
// The same in two steps, for a caller that keeps its own copies of the keys:
// the header's checks, then (after an accepting first step) the key's.
Verdict check_header(const uint8_t* datagram, size_t size, DatagramHeader& header);
Verdict open_payload(uint8_t* datagram, size_t size, const DatagramHeader& header,
                     const MediaKey* key, std::span<const uint8_t>& payload);

// Datagrams handed to the system in one call (the sender's batch).
inline constexpr size_t kSendBatch = 128;
// Datagrams one segmentation-offload message carries (well below the 64 KiB a
// UDP message can hold and the kernel's segment limit).
inline constexpr size_t kSegmentsPerMessage = 32;

// One stream; owned by one thread.
class Sender {
 public:
  // UDP socket of the destination's family, bound to the unspecified address
  // with port 0 and connected to `destination`.
  static Result<Sender> create(const SocketAddress& destination, uint16_t stream);

  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // With a key every later datagram is encrypted; the counters stay.
  void set_key(std::optional<MediaKey> key);
  // Bits or-ed into the flags of every datagram (0x02 for an H.264 stream).
  uint8_t extra_flags = 0;

  // Fragments, optionally encrypts and sends one frame; returns its datagram count.
  Result<uint64_t> send_frame(uint8_t kind, std::span<const uint8_t> data, uint64_t timestamp,
                              uint8_t flags);

  uint32_t packet_counter() const { return packet_; }
  uint32_t frame_counter() const { return frame_; }
  uint16_t stream() const { return stream_; }
  // The local address the socket is bound to.
  Result<SocketAddress> local_address() const;
  // Lets tests start the counters near their limits.
  void set_counters_for_test(uint32_t packet, uint32_t frame) {
    packet_ = packet;
    frame_ = frame;
  }
  // The system's sendmmsg, or a stand-in that lets tests send part of a batch,
  // refuse segmentation offload or report a full buffer.
  using SendCall = std::function<int(int fd, mmsghdr* messages, unsigned count)>;
  void set_send_call_for_test(SendCall call) { send_call_ = std::move(call); }
  // Whether the next frame may use UDP segmentation offload (off for good
  // after the kernel refused it once).
  bool segmentation_offload() const { return gso_; }
  void set_segmentation_offload(bool on) { gso_ = on; }

 private:
  struct Batch;
  Sender(int fd, uint16_t stream);
  // Sends datagrams [0, count) of the prepared batch; `packet_` moves with
  // every datagram the system took.
  Result<void> send_batch(size_t count);
  int fd_ = -1;
  uint16_t stream_ = 0;
  uint32_t packet_ = 0;
  uint32_t frame_ = 0;
  bool gso_ = true;
  std::optional<MediaKey> key_;
  SendCall send_call_;
  std::unique_ptr<Batch> batch_;
};

// Every stream on one port; owned by the receive thread.
class Receiver {
 public:
  // IPv4 UDP socket bound to 0.0.0.0 at `port` (0 picks a free one).
  static Result<Receiver> bind(uint16_t port);

  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Replaces the receiver's own key table by a shared one.
  void use_keys(KeyTable keys);
  // The socket's effective receive buffer in bytes.
  Result<size_t> recv_buffer() const;
  // The next complete frame, nothing when none completes within `timeout`.
  Result<std::optional<ReceivedFrame>> recv_frame(std::chrono::microseconds timeout);

  Stats stats(uint16_t stream) const;
  std::optional<SocketAddress> source(uint16_t stream) const;
  uint64_t source_changes() const { return source_changes_; }
  uint64_t rejected_datagrams() const { return rejected_; }
  uint16_t port() const { return port_; }

 private:
  struct Entry {
    SocketAddress from;
    reassemble::Reassembler reassembler;
    // Keyed streams: the key the last datagram was opened with (and the key
    // table's generation it was current in) and the highest packet number
    // seen under it (keyed packet numbers never wrap).
    std::optional<MediaKey> key;
    uint64_t key_generation = 0;
    uint32_t newest_packet = 0;
  };
  struct Inbox;
  Receiver(int fd, uint16_t port);
  std::optional<ReceivedFrame> accept(uint8_t* datagram, size_t size, const SocketAddress& from);
  // The stream's key, fetched from the table once per change of the table.
  const MediaKey* key_for(uint16_t stream);

  int fd_ = -1;
  uint16_t port_ = 0;
  KeyTable keys_;
  std::optional<uint64_t> keys_generation_;  // of the copies below
  std::map<uint16_t, std::optional<MediaKey>> key_copies_;
  std::map<uint16_t, Entry> streams_;
  uint64_t source_changes_ = 0;
  uint64_t rejected_ = 0;
  std::unique_ptr<Inbox> inbox_;
};

}  // namespace quellora_transport::socket
