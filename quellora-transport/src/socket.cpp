#include "quellora_transport/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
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

Sender::Sender(int fd, uint16_t stream) : fd_(fd), stream_(stream) {}

Sender::Sender(Sender&& o) noexcept
    : extra_flags(o.extra_flags),
      fd_(std::exchange(o.fd_, -1)),
      stream_(o.stream_),
      packet_(o.packet_),
      frame_(o.frame_),
      key_(std::move(o.key_)) {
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
    key_ = std::move(o.key_);
    o.key_.reset();
  }
  return *this;
}

Sender::~Sender() {
  close_fd(fd_);
  crypto::wipe(buf_.data(), buf_.size());
}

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

  for (uint64_t i = 0; i < n; ++i) {
    const size_t begin = i * chunk;
    const size_t len = std::min(chunk, data.size() - std::min(begin, data.size()));
    h.packet = packet_;
    h.index = static_cast<uint16_t>(i);
    h.write(std::span<uint8_t, kHeaderSize>(buf_.data(), kHeaderSize));
    if (len > 0) std::memcpy(buf_.data() + kHeaderSize, data.data() + begin, len);
    size_t size = kHeaderSize + len;
    if (keyed) {
      crypto::seal_datagram(*key_, buf_.data(), len);
      size += kTagSize;
    }
    ssize_t sent;
    do {
      sent = ::send(fd_, buf_.data(), size, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      IoError err = last_error();
      // The frame number is used up even so: a receiver holding some of this
      // frame's fragments must never complete it with the next frame's.
      frame_ += 1;
      return std::unexpected(err);
    }
    packet_ += 1;
  }
  frame_ += 1;
  return n;
}

// ---- Receiver ----

Receiver::Receiver(int fd, uint16_t port) : fd_(fd), port_(port) {}

Receiver::Receiver(Receiver&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      keys_(o.keys_),
      streams_(std::move(o.streams_)),
      source_changes_(o.source_changes_),
      rejected_(o.rejected_),
      buf_(std::move(o.buf_)) {}

Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    keys_ = o.keys_;
    streams_ = std::move(o.streams_);
    source_changes_ = o.source_changes_;
    rejected_ = o.rejected_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Receiver::~Receiver() {
  close_fd(fd_);
  if (!buf_.empty()) crypto::wipe(buf_.data(), buf_.size());
}

Result<Receiver> Receiver::bind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_error());
  int size = kSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // a refusal is fine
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
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) return std::optional<ReceivedFrame>{};
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // A datagram already queued is taken without touching the time-out.
    ssize_t got = ::recvfrom(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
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
      from_len = sizeof from;
      got = ::recvfrom(fd_, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len);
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
    if (auto frame = accept(static_cast<size_t>(got),
                            SocketAddress(reinterpret_cast<sockaddr*>(&from), from_len))) {
      return frame;
    }
  }
}

Verdict check_datagram(uint8_t* datagram, size_t size, const KeyTable& keys, DatagramHeader& h,
                       std::span<const uint8_t>& payload, std::optional<MediaKey>* used) {
  if (size < kHeaderSize) return Verdict::skip;
  h = DatagramHeader::read(std::span<const uint8_t, kHeaderSize>(datagram, kHeaderSize));
  if (h.kind != kKindVideo && h.kind != kKindAudio) return Verdict::skip;
  if (h.index >= h.count) return Verdict::skip;

  std::optional<MediaKey> key = keys.get(h.stream);  // the copy is wiped when it goes
  const bool flagged = (h.flags & kFlagEncrypted) != 0;
  if (key) {
    if (size < kHeaderSize + kTagSize || !flagged || !crypto::open_datagram(*key, datagram, size)) {
      return Verdict::reject;
    }
    payload = std::span<const uint8_t>(datagram + kHeaderSize, size - kHeaderSize - kTagSize);
    if (used) *used = std::move(key);
    return Verdict::accept;
  }
  if (flagged) return Verdict::reject;
  payload = std::span<const uint8_t>(datagram + kHeaderSize, size - kHeaderSize);
  return Verdict::accept;
}

std::optional<ReceivedFrame> Receiver::accept(size_t size, const SocketAddress& from) {
  DatagramHeader h;
  std::span<const uint8_t> payload;
  std::optional<MediaKey> key;
  switch (check_datagram(buf_.data(), size, keys_, h, payload, &key)) {
    case Verdict::skip:
      return std::nullopt;
    case Verdict::reject:
      rejected_ += 1;
      return std::nullopt;
    case Verdict::accept:
      break;
  }

  auto it = streams_.find(h.stream);
  if (it == streams_.end()) {
    it = streams_.emplace(h.stream, Entry{from, {}, std::move(key), h.packet}).first;
    return it->second.reassembler.push(h, payload);
  }
  Entry& entry = it->second;
  const bool same_key = key && entry.key && *key == *entry.key;
  if (!same_key) {
    // Plain, or the first datagram under a new key: a new address is a new sender.
    if (!(entry.from == from)) {
      entry.from = from;
      entry.reassembler = reassemble::Reassembler{};
      source_changes_ += 1;
    }
    entry.newest_packet = h.packet;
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
  entry.key = std::move(key);
  return entry.reassembler.push(h, payload);
}

}  // namespace quellora_transport::socket
