#include "quellora_transport/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quellora_transport::socket {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- Sender ----

// The datagrams of one batch, reused from frame to frame: headers here, plain
// payloads read straight from the caller's frame, keyed ones sealed into
// `sealed` (ciphertext then tag), so no payload byte is copied twice.
struct Sender::Batch {
  std::array<uint8_t, kSendBatch * kHeaderSize> headers{};
  std::array<uint8_t, kMaxDatagram> single{};  // a frame of one datagram, whole
  bool whole = false;                          // the batch is that one datagram
  std::unique_ptr<uint8_t[]> sealed;           // kSendBatch places of kPlainChunk bytes, when keyed
  std::array<iovec, 2 * kSendBatch> iov{};
  std::array<size_t, kSendBatch> sizes{};  // whole datagram sizes
  // One message per datagram, or per run of datagrams under segmentation offload.
  std::array<mmsghdr, kSendBatch> messages{};
  std::array<size_t, kSendBatch> segments{};  // datagrams in each message
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, kSendBatch> control{};

  // Messages for datagrams [from, count); returns how many.
  size_t build(size_t from, size_t count, bool gso) {
    size_t m = 0;
    for (size_t d = from; d < count; ++m) {
      // A run shares one segment size; only its last datagram may be shorter.
      size_t run = 1;
      while (gso && run < kSegmentsPerMessage && d + run < count &&
             sizes[d + run - 1] == sizes[d] && sizes[d + run] <= sizes[d]) {
        ++run;
      }
      mmsghdr& msg = messages[m];
      msg = {};
      msg.msg_hdr.msg_iov = &iov[2 * d];
      msg.msg_hdr.msg_iovlen = 2 * run;
      if (run > 1) {
        msg.msg_hdr.msg_control = control[m].bytes;
        msg.msg_hdr.msg_controllen = sizeof control[m].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(sizes[d]);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      segments[m] = run;
      d += run;
    }
    return m;
  }
};

Sender::Sender(int fd, uint16_t stream) : fd_(fd), stream_(stream) {}

Sender::Sender(Sender&& o) noexcept
    : extra_flags(o.extra_flags),
      fd_(std::exchange(o.fd_, -1)),
      stream_(o.stream_),
      packet_(o.packet_),
      frame_(o.frame_),
      gso_(o.gso_),
      key_(std::move(o.key_)),
      send_call_(std::move(o.send_call_)),
      batch_(std::move(o.batch_)) {
  o.key_.reset();
}

Sender& Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    extra_flags = o.extra_flags;
    fd_ = std::exchange(o.fd_, -1);
    stream_ = o.stream_;
    packet_ = o.packet_;
    frame_ = o.frame_;
    gso_ = o.gso_;
    key_ = std::move(o.key_);
    o.key_.reset();
    send_call_ = std::move(o.send_call_);
    batch_ = std::move(o.batch_);
  }
  return *this;
}

Sender::~Sender() { close_fd(fd_); }

Result<Sender> Sender::create(const SocketAddress& destination, uint16_t stream) {
  int family = destination.family();
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  int size = kSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);  // a refusal is fine

  sockaddr_storage any{};
  socklen_t any_len = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&any);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0 ||
      ::connect(fd, destination.raw(), destination.size()) != 0) {
    IoError err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return Sender(fd, stream);
}

void Sender::set_key(std::optional<MediaKey> key) { key_ = std::move(key); }

Result<SocketAddress> Sender::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(last_error());
  }
  return SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<uint64_t> Sender::send_frame(uint8_t kind, std::span<const uint8_t> data, uint64_t timestamp,
                                    uint8_t flags) {
  const bool keyed = key_.has_value();
  const size_t chunk = keyed ? kKeyedChunk : kPlainChunk;
  uint64_t n = (data.size() + chunk - 1) / chunk;
  if (n >= 65536)
    return std::unexpected(IoError::made(ErrorKind::invalid_input, "frame terlalu besar"));
  if (n == 0) n = 1;
  if (keyed && uint64_t{packet_} + n >= (uint64_t{1} << 32)) {
    return std::unexpected(
        IoError::made(ErrorKind::other, "nomor urut habis; mulai ulang dengan kunci baru"));
  }

  DatagramHeader h;
  h.stream = stream_;
  h.kind = kind;
  h.flags = static_cast<uint8_t>(extra_flags | flags | (keyed ? kFlagEncrypted : 0));
  h.frame = frame_;
  h.count = static_cast<uint16_t>(n);
  h.timestamp = timestamp;

  if (!batch_) batch_ = std::make_unique<Batch>();
  Batch& b = *batch_;
  if (keyed && !b.sealed)
    b.sealed = std::make_unique_for_overwrite<uint8_t[]>(kSendBatch * kPlainChunk);

  if (n == 1) {
    // One datagram: laid out whole and sent with one plain call.
    uint8_t* d = b.single.data();
    h.packet = packet_;
    h.index = 0;
    h.write(std::span<uint8_t, kHeaderSize>(d, kHeaderSize));
    size_t size = kHeaderSize + data.size();
    if (keyed) {
      crypto::seal_payload(*key_, std::span<const uint8_t, kHeaderSize>(d, kHeaderSize), data,
                           d + kHeaderSize);
      size += kTagSize;
    } else if (!data.empty()) {
      std::memcpy(d + kHeaderSize, data.data(), data.size());
    }
    b.iov[0] = {d, size};
    b.iov[1] = {nullptr, 0};
    b.sizes[0] = size;
    b.whole = true;
    auto sent = send_batch(1);
    frame_ += 1;  // used up even by a failed frame, see below
    if (!sent) return std::unexpected(sent.error());
    return n;
  }

  b.whole = false;
  for (uint64_t i = 0; i < n;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kSendBatch, n - i));
    for (size_t j = 0; j < count; ++j) {
      const size_t begin = (i + j) * chunk;
      const size_t len = std::min(chunk, data.size() - std::min(begin, data.size()));
      const uint8_t* plain = len > 0 ? data.data() + begin : nullptr;
      h.packet = packet_ + static_cast<uint32_t>(j);
      h.index = static_cast<uint16_t>(i + j);
      uint8_t* header = &b.headers[j * kHeaderSize];
      h.write(std::span<uint8_t, kHeaderSize>(header, kHeaderSize));
      b.iov[2 * j] = {header, kHeaderSize};
      if (keyed) {
        uint8_t* out = b.sealed.get() + j * kPlainChunk;
        crypto::seal_payload(*key_, std::span<const uint8_t, kHeaderSize>(header, kHeaderSize),
                             std::span<const uint8_t>(plain, len), out);
        b.iov[2 * j + 1] = {out, len + kTagSize};
        b.sizes[j] = kHeaderSize + len + kTagSize;
      } else {
        b.iov[2 * j + 1] = {const_cast<uint8_t*>(plain), len};
        b.sizes[j] = kHeaderSize + len;
      }
    }
    if (auto sent = send_batch(count); !sent) {
      // The frame number is used up even so: a receiver holding some of this
      // frame's fragments must never complete it with the next frame's.
      frame_ += 1;
      return std::unexpected(sent.error());
    }
    i += count;
  }
  frame_ += 1;
  return n;
}

// Datagrams the system did not take are sent again under the same packet
// numbers; they never left, so a keyed stream reuses no nonce on the wire.
Result<void> Sender::send_batch(size_t count) {
  Batch& b = *batch_;
  size_t done = 0;
  while (done < count) {
    const size_t messages = b.build(done, count, gso_);
    size_t m = 0;
    bool rebuild = false;
    while (m < messages && !rebuild) {
      int r = 0;
      if (send_call_) {
        r = send_call_(fd_, &b.messages[m], static_cast<unsigned>(messages - m));
      } else if (b.whole) {
        // A lone datagram laid out whole: the plain call costs the kernel less.
        r = ::send(fd_, b.iov[0].iov_base, b.iov[0].iov_len, 0) < 0 ? -1 : 1;
      } else {
        r = ::sendmmsg(fd_, &b.messages[m], static_cast<unsigned>(messages - m), 0);
      }
      if (r > 0) {
        for (int k = 0; k < r; ++k, ++m) {
          done += b.segments[m];
          packet_ += static_cast<uint32_t>(b.segments[m]);
        }
        continue;
      }
      const int err = r < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Only a socket with a send time-out or a full non-blocking buffer
        // says so: wait for room, then go on where the system stopped.
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        return std::unexpected(IoError::from_errno(err));
      }
      if (b.segments[m] > 1 &&
          (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
        // No segmentation offload on this path (old kernel, device or route):
        // the same datagrams go one message each from now on.
        gso_ = false;
        rebuild = true;
        continue;
      }
      return std::unexpected(IoError::from_errno(err));
    }
  }
  return {};
}

// ---- Receiver ----

// Datagrams taken from the socket in one call and worked off one by one. Each
// place holds 64 KiB: the largest datagram, or a run of datagrams of one
// sender that the kernel joined (UDP receive offload) and reports with their
// segment size. Nothing is ever cut; the memory is left untouched until the
// system writes into it.
struct Receiver::Inbox {
  static constexpr size_t kPlaces = 64;
  static constexpr size_t kPlace = 65536;
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kPlaces * kPlace);
  std::array<iovec, kPlaces> iov{};
  std::array<sockaddr_storage, kPlaces> from{};
  std::array<Control, kPlaces> control{};
  std::array<mmsghdr, kPlaces> messages{};
  std::array<size_t, kPlaces> segment{};  // datagram size within each place
  size_t count = 0;                       // places filled by the last call
  size_t next = 0;                        // the place being worked off
  size_t offset = 0;                      // and the next datagram's start in it
  size_t longest = 0;                     // bytes ever written into a place, for the wipe
  size_t dirty = kPlaces;                 // places whose lengths the last call may have changed

  uint8_t* place(size_t i) { return data.get() + i * kPlace; }
  Inbox() {
    for (size_t i = 0; i < kPlaces; ++i) {
      iov[i] = {place(i), kPlace};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_control = control[i].bytes;
    }
  }
  int read(int fd, int flags) {
    // The system changes the lengths only of the places it fills.
    for (size_t i = 0; i < dirty; ++i) {
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
    }
    const int got = ::recvmmsg(fd, messages.data(), kPlaces, flags, nullptr);
    count = got > 0 ? static_cast<size_t>(got) : 0;
    dirty = std::max<size_t>(count, 1);
    next = 0;
    offset = 0;
    for (size_t i = 0; i < count; ++i) {
      msghdr& h = messages[i].msg_hdr;
      longest = std::max<size_t>(longest, messages[i].msg_len);
      segment[i] = messages[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment[i] = static_cast<size_t>(size);
        }
      }
    }
    return got;
  }
  // The next datagram read and not yet worked off, if any.
  bool take(uint8_t*& at, size_t& size, size_t& index) {
    if (next >= count) return false;
    index = next;
    const size_t total = messages[next].msg_len;
    at = place(next) + offset;
    size = std::min(segment[next], total - offset);
    offset += size;
    if (offset >= total || size == 0) {
      ++next;
      offset = 0;
    }
    return true;
  }
  ~Inbox() {
    // Plaintext of keyed streams was decrypted in place here.
    for (size_t i = 0; i < kPlaces && longest > 0; ++i) crypto::wipe(place(i), longest);
  }
};

Receiver::Receiver(int fd, uint16_t port)
    : fd_(fd), port_(port), inbox_(std::make_unique<Inbox>()) {}

Receiver::Receiver(Receiver&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      keys_(o.keys_),
      keys_generation_(o.keys_generation_),
      key_copies_(std::move(o.key_copies_)),
      streams_(std::move(o.streams_)),
      source_changes_(o.source_changes_),
      rejected_(o.rejected_),
      inbox_(std::move(o.inbox_)) {}

Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    keys_ = o.keys_;
    keys_generation_ = o.keys_generation_;
    key_copies_ = std::move(o.key_copies_);
    streams_ = std::move(o.streams_);
    source_changes_ = o.source_changes_;
    rejected_ = o.rejected_;
    inbox_ = std::move(o.inbox_);
  }
  return *this;
}

Receiver::~Receiver() { close_fd(fd_); }

void Receiver::use_keys(KeyTable keys) {
  keys_ = std::move(keys);
  keys_generation_.reset();
  key_copies_.clear();
}

const MediaKey* Receiver::key_for(uint16_t stream) {
  const uint64_t generation = keys_.generation();
  if (keys_generation_ != generation) {
    key_copies_.clear();  // every copy is wiped as it goes
    keys_generation_ = generation;
  }
  auto it = key_copies_.find(stream);
  if (it == key_copies_.end()) it = key_copies_.emplace(stream, keys_.get(stream)).first;
  return it->second ? &*it->second : nullptr;
}

Result<Receiver> Receiver::bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  int size = kSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // a refusal is fine
  // Runs of datagrams from one sender may come joined, told apart by their
  // segment size; a kernel without it hands them over one by one.
  int one = 1;
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    IoError err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return Receiver(fd, ntohs(in.sin_port));
}

Result<size_t> Receiver::recv_buffer() const {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    return std::unexpected(last_error());
  }
  return static_cast<size_t>(size);
}

Stats Receiver::stats(uint16_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? Stats{} : it->second.reassembler.stats();
}

std::optional<SocketAddress> Receiver::source(uint16_t stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return std::nullopt;
  return it->second.from;
}

Result<std::optional<ReceivedFrame>> Receiver::recv_frame(std::chrono::microseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  Inbox& in = *inbox_;
  for (;;) {
    // Datagrams already read go first, in the order they came.
    uint8_t* at = nullptr;
    size_t size = 0, i = 0;
    while (in.take(at, size, i)) {
      const SocketAddress from(reinterpret_cast<const sockaddr*>(&in.from[i]),
                               in.messages[i].msg_hdr.msg_namelen);
      if (auto frame = accept(at, size, from)) return frame;
    }
    const auto now = clock::now();
    if (now >= deadline) return std::optional<ReceivedFrame>{};
    // What is already queued is taken without touching the time-out.
    int got = in.read(fd_, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // SO_RCVTIMEO of zero blocks forever, so never go below 1 µs.
      auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
      if (remaining < std::chrono::microseconds(1)) remaining = std::chrono::microseconds(1);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000);
      tv.tv_usec = static_cast<suseconds_t>(remaining.count() % 1'000'000);
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(last_error());
      }
      // Waits for the first datagram only, then takes what came with it.
      got = in.read(fd_, MSG_WAITFORONE);
    }
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
        if (clock::now() >= deadline) return std::optional<ReceivedFrame>{};
        continue;
      }
      return std::unexpected(IoError::from_errno(err));
    }
  }
}

Verdict check_header(const uint8_t* datagram, size_t size, DatagramHeader& h) {
  if (size < kHeaderSize) return Verdict::skip;
  h = DatagramHeader::read(std::span<const uint8_t, kHeaderSize>(datagram, kHeaderSize));
  if (h.kind != kKindVideo && h.kind != kKindAudio) return Verdict::skip;
  if (h.index >= h.count) return Verdict::skip;
  return Verdict::accept;
}

Verdict open_payload(uint8_t* datagram, size_t size, const DatagramHeader& h, const MediaKey* key,
                     std::span<const uint8_t>& payload) {
  const bool flagged = (h.flags & kFlagEncrypted) != 0;
  if (key) {
    if (size < kHeaderSize + kTagSize || !flagged || !crypto::open_datagram(*key, datagram, size)) {
      return Verdict::reject;
    }
    payload = std::span<const uint8_t>(datagram + kHeaderSize, size - kHeaderSize - kTagSize);
    return Verdict::accept;
  }
  if (flagged) return Verdict::reject;
  payload = std::span<const uint8_t>(datagram + kHeaderSize, size - kHeaderSize);
  return Verdict::accept;
}

Verdict check_datagram(uint8_t* datagram, size_t size, const KeyTable& keys, DatagramHeader& h,
                       std::span<const uint8_t>& payload, std::optional<MediaKey>* used) {
  if (Verdict v = check_header(datagram, size, h); v != Verdict::accept) return v;
  std::optional<MediaKey> key = keys.get(h.stream);  // the copy is wiped when it goes
  const Verdict v = open_payload(datagram, size, h, key ? &*key : nullptr, payload);
  if (v == Verdict::accept && used) *used = std::move(key);
  return v;
}

std::optional<ReceivedFrame> Receiver::accept(uint8_t* datagram, size_t size,
                                              const SocketAddress& from) {
  DatagramHeader h;
  std::span<const uint8_t> payload;
  if (check_header(datagram, size, h) != Verdict::accept) return std::nullopt;
  const MediaKey* key = key_for(h.stream);
  if (open_payload(datagram, size, h, key, payload) != Verdict::accept) {
    rejected_ += 1;
    return std::nullopt;
  }
  const uint64_t generation = *keys_generation_;

  auto it = streams_.find(h.stream);
  if (it == streams_.end()) {
    Entry fresh{from, {}, std::nullopt, generation, h.packet};
    if (key) fresh.key = *key;
    it = streams_.emplace(h.stream, std::move(fresh)).first;
    return it->second.reassembler.push(h, payload);
  }
  Entry& entry = it->second;
  const bool same_key =
      key && entry.key && (entry.key_generation == generation || *key == *entry.key);
  if (!same_key) {
    // Plain, or the first datagram under a new key: a new address is a new sender.
    if (!(entry.from == from)) {
      entry.from = from;
      entry.reassembler = reassemble::Reassembler{};
      source_changes_ += 1;
    }
    entry.newest_packet = h.packet;
    if (key) {
      entry.key = *key;
    } else {
      entry.key.reset();
    }
  } else {
    // Under the same key anyone can replay a copy from elsewhere, so the stream
    // moves only with a datagram newer than all it has seen, and its reassembly
    // (which refuses frames already delivered) goes on.
    if (!(entry.from == from)) {
      if (h.packet <= entry.newest_packet) return std::nullopt;
      entry.from = from;
      source_changes_ += 1;
    }
    entry.newest_packet = std::max(entry.newest_packet, h.packet);
  }
  entry.key_generation = generation;
  return entry.reassembler.push(h, payload);
}

}  // namespace quellora_transport::socket
