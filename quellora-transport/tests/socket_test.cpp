/*
 * Runs the sender and the receiver over real UDP sockets on the loopback address. For sender tests
 * a bare socket captures the datagrams, which are compared with ones built here step by step; for
 * receiver tests the same kind of socket sends hand-made datagrams, or real senders are used. Both
 * ends get their key from the same seed, and payloads follow a fixed pattern, so expected contents
 * can be computed again instead of stored. Waits have time limits, so a datagram that never comes
 * fails a test rather than hanging it.
 */
#include "quellora_transport/socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; the two-process test hands it to posix_spawn so
// the peer inherits the environment.
extern char** environ;

namespace {

using namespace quellora_transport;
using namespace quellora_transport::socket;
using namespace std::chrono_literals;

// Byte i is seed * 7 + i cut to eight bits. The peer program builds its key as 9 * 7 + i, so a
// change of this formula must be made there as well or the two-process test gets no encrypted
// frames.
MediaKey key_of(uint8_t seed) {
  std::array<uint8_t, crypto::kKeySize> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 7 + i);
  return MediaKey(k);
}

// Because 31 is odd, the bytes repeat only after 256 positions. Neither chunk size, 1200 or 1184,
// is a multiple of 256, so neighbouring full fragments differ and a swapped pair shows up. The
// peer program fills its frames by the same formula.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// A bare UDP socket on 127.0.0.1 that captures what a sender puts on the wire,
// or sends hand-made datagrams to a receiver.
class Wire {
 public:
  Wire() {
    // The leading :: picks the system call; the plain name would clash with the namespace socket
    // brought in above.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    // The port was left at zero for bind, so the kernel chose a free one; it has to be read back
    // before address() can name it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    // Tests send whole frames of more than 300 datagrams before taking the first, so the socket
    // has to queue them. This is a request; the kernel may grant less.
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Limits take() to one second of waiting, so a missing datagram ends in a failed comparison
    // and not in a hang.
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Wire() { ::close(fd_); }
  SocketAddress address() const { return SocketAddress::loopback(port_); }
  // Returns one datagram, or an empty vector on a timeout or error. The buffer is larger than the
  // largest UDP payload, so nothing is cut off.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  // Sends from the bound port, so a receiver sees address() as the source. The tests about
  // changing sources rely on that.
  void send_to(uint16_t port, const std::vector<uint8_t>& d) {
    auto to = SocketAddress::loopback(port);
    ::sendto(fd_, d.data(), d.size(), 0, to.raw(), to.size());
  }

 private:
  int fd_ = -1;
  // Kept in host byte order, as SocketAddress::loopback takes it.
  uint16_t port_ = 0;
};

// The caller must pass at least kHeaderSize bytes, as the span is made from the bare pointer.
DatagramHeader header_of(const std::vector<uint8_t>& d) {
  return DatagramHeader::read(std::span<const uint8_t, kHeaderSize>(d.data(), kHeaderSize));
}

// Datagram `index` of a frame as the one-datagram-at-a-time form makes it:
// header, payload, and for a keyed stream the payload sealed in place.
std::vector<uint8_t> reference_datagram(DatagramHeader h, const std::vector<uint8_t>& frame,
                                        const MediaKey* key) {
  // A keyed fragment carries 1184 bytes and a plain one 1200. The 16 bytes of difference are the
  // tag, so a full datagram is 1224 bytes either way.
  const size_t chunk = key ? kKeyedChunk : kPlainChunk;
  // The cap keeps begin inside the frame, so the subtraction below cannot wrap and an empty frame
  // gives a length of 0. For 1185 keyed bytes, index 1 begins at 1184 and has length 1, which
  // makes a datagram of 24 + 1 + 16 = 41 bytes.
  const size_t begin = std::min(frame.size(), size_t{h.index} * chunk);
  const size_t len = std::min(chunk, frame.size() - begin);
  std::vector<uint8_t> d(kHeaderSize + len + (key ? kTagSize : 0));
  h.write(std::span<uint8_t, kHeaderSize>(d.data(), kHeaderSize));
  std::copy_n(frame.begin() + static_cast<ptrdiff_t>(begin), len, d.begin() + kHeaderSize);
  if (key) {
    // The nonce is read from the header bytes and the header is also the additional data of the
    // seal, so the header must be complete before this point.
    auto nonce =
        crypto::datagram_nonce(std::span<const uint8_t, kHeaderSize>(d.data(), kHeaderSize));
    crypto::seal_detached(*key, nonce, std::span<const uint8_t>(d.data(), kHeaderSize),
                          std::span<uint8_t>(d.data() + kHeaderSize, len),
                          std::span<uint8_t, kTagSize>(d.data() + kHeaderSize + len, kTagSize));
  }
  return d;
}

// Takes `count` datagrams from the wire and checks each against the reference,
// packet numbers counting from `first_packet`.
void expect_frame_on_wire(Wire& wire, const std::vector<uint8_t>& frame, uint32_t frame_number,
                          uint32_t first_packet, size_t count, const MediaKey* key) {
  const size_t chunk = key ? kKeyedChunk : kPlainChunk;
  // Rounds up, with at least one datagram even for an empty frame: 400,000 keyed bytes give
  // (400,000 + 1183) / 1184 = 338. This is the count in each header, and it stays the full number
  // even when `count` is smaller because the send broke off.
  const auto n = static_cast<uint16_t>(std::max<size_t>(1, (frame.size() + chunk - 1) / chunk));
  for (size_t i = 0; i < count; ++i) {
    DatagramHeader h{7,
                     kKindVideo,
                     static_cast<uint8_t>(kFlagKeyframe | (key ? kFlagEncrypted : 0)),
                     static_cast<uint32_t>(first_packet + i),
                     frame_number,
                     static_cast<uint16_t>(i),
                     n,
                     4242};
    auto got = wire.take();
    // A mismatch leaves only this helper, and the caller goes on with its own checks. Stopping at
    // the first one avoids a row of follow-up failures, since later datagrams would be compared
    // out of step.
    ASSERT_EQ(got, reference_datagram(h, frame, key)) << "datagram " << i;
  }
}

// Takes attached control data as the mark of a message that asks for segmentation offload.
bool offloaded(const mmsghdr& m) { return m.msg_hdr.msg_controllen > 0; }

// An error is reported as a test failure here, while a timeout quietly gives nothing. Callers
// therefore assert on the result before they use it.
std::optional<ReceivedFrame> next_frame(Receiver& r, std::chrono::microseconds t = 2s) {
  auto got = r.recv_frame(t);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text);
  return got ? *got : std::nullopt;
}

TEST(Sender, FragmentsFramesIntoDatagramsOfTheRightSizes) {
  struct Row {
    bool keyed;
    size_t len;
    std::vector<size_t> sizes;
  };
  // Sizes are header plus payload, plus 16 for the tag when keyed. 3000 plain bytes split into
  // 1200, 1200 and 600, hence 1224, 1224 and 624; 1185 keyed bytes split into 1184 and 1, hence
  // 1224 and 41. An empty frame still takes one datagram.
  const Row rows[] = {
      {false, 0, {24}},
      {true, 0, {40}},
      {false, 1200, {1224}},
      {false, 1201, {1224, 25}},
      {true, 1184, {1224}},
      {true, 1185, {1224, 41}},
      {false, 3000, {1224, 1224, 624}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.keyed ? "keyed " : "plain ") << row.len);
    Wire wire;
    // A new sender per row starts its counters at 0, which is why the packet number can be
    // compared with the fragment index below.
    auto sender = Sender::create(wire.address(), 9);
    ASSERT_TRUE(sender);
    if (row.keyed) sender->set_key(key_of(1));
    auto sent = sender->send_frame(kKindVideo, pattern(row.len), 555, kFlagKeyframe);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, row.sizes.size());
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      auto d = wire.take();
      EXPECT_EQ(d.size(), row.sizes[i]);
      DatagramHeader h = header_of(d);
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.count, row.sizes.size());
      EXPECT_EQ(h.packet, i);
      EXPECT_EQ(h.stream, 9);
      EXPECT_EQ(h.timestamp, 555u);
      EXPECT_EQ(h.flags, kFlagKeyframe | (row.keyed ? kFlagEncrypted : 0));
    }
    EXPECT_EQ(sender->frame_counter(), 1u);
    EXPECT_EQ(sender->packet_counter(), row.sizes.size());
  }
}

// Batches of datagrams (one system call per batch, with or without
// segmentation offload) put the same bytes on the wire as one call per datagram.
TEST(Sender, BatchedDatagramsMatchTheOneByOneFormByteForByte) {
  const MediaKey key = key_of(8);
  for (bool keyed : {false, true}) {
    for (bool gso : {true, false}) {
      // 400,000 bytes take several batches of kSendBatch datagrams.
      for (size_t len : {size_t{0}, size_t{1000}, size_t{40'000}, size_t{400'000}}) {
        SCOPED_TRACE(testing::Message()
                     << (keyed ? "keyed " : "plain ") << (gso ? "offload " : "") << len);
        Wire wire;
        auto sender = Sender::create(wire.address(), 7);
        ASSERT_TRUE(sender);
        if (keyed) sender->set_key(key);
        sender->set_segmentation_offload(gso);
        // Starting values that differ from each other and from 0 make it visible if packet number,
        // frame number and fragment index are mixed up.
        sender->set_counters_for_test(1000, 50);
        const auto frame = pattern(len, 3);
        auto sent = sender->send_frame(kKindVideo, frame, 4242, kFlagKeyframe);
        ASSERT_TRUE(sent);
        // The whole frame is already queued in the wire's socket by now. The number of datagrams
        // to expect is the sender's own answer, and each header's count is worked out separately
        // in the helper.
        expect_frame_on_wire(wire, frame, 50, 1000, *sent, keyed ? &key : nullptr);
        EXPECT_EQ(sender->packet_counter(), 1000 + *sent);
        EXPECT_EQ(sender->frame_counter(), 51u);
      }
    }
  }
}

// The system taking part of a batch, asking to wait, refusing offload or
// failing midway: what it took stays sent, the rest follows in order under the
// next packet numbers, and only a real failure ends the frame.
TEST(Sender, ResumesWhereTheSystemStopped) {
  struct Row {
    const char* name;
    // Given the call number and the messages offered, returns what the stand-in does:
    // >= 0 messages to pass to the real call, or -errno.
    std::function<int(int call, const mmsghdr* m, unsigned count)> act;
    size_t sent;  // datagrams on the wire at the end; all 338 unless it failed
    // Whether offload is still on after the frame: a refusal has to switch it off, while waiting
    // or an interruption must leave it alone.
    bool offload_after;
    // With offload on, one message may hold several datagrams. The failing row turns it off so
    // that 40 accepted messages are exactly 40 datagrams.
    bool offload_before = true;
  };
  const Row rows[] = {
      {"one message per call", [](int, const mmsghdr*, unsigned) { return 1; }, 338, true},
      {"would block every other call",
       [](int call, const mmsghdr*, unsigned count) {
         // Even calls, the very first included, ask to wait; odd ones take at most two messages.
         // The sender must therefore both retry and carry on from the middle of a batch.
         return call % 2 == 0 ? -EAGAIN : static_cast<int>(std::min(count, 2u));
       },
       338, true},
      {"interrupted",
       [](int call, const mmsghdr*, unsigned count) {
         return call == 0 ? -EINTR : static_cast<int>(count);
       },
       338, true},
      {"offload refused",
       [](int, const mmsghdr* m, unsigned count) {
         // Refuses for as long as the first message offered carries control data. The frame only
         // gets through if the sender offers the same datagrams again without it.
         return offloaded(*m) ? -EIO : static_cast<int>(count);
       },
       338, false},
      {"fails after 40 datagrams",
       [](int call, const mmsghdr*, unsigned) { return call < 40 ? 1 : -ECONNREFUSED; }, 40, false,
       false},
  };
  const MediaKey key = key_of(9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Wire wire;
    auto sender = Sender::create(wire.address(), 7);
    ASSERT_TRUE(sender);
    sender->set_key(key);
    sender->set_segmentation_offload(row.offload_before);
    int calls = 0;
    sender->set_send_call_for_test([&](int fd, mmsghdr* m, unsigned count) {
      const int act = row.act(calls++, m, count);
      if (act < 0) {
        errno = -act;
        return -1;
      }
      // The accepted messages go through the real call and reach the wire. The smaller of the two
      // numbers is used, so no more than the offered messages are read.
      return ::sendmmsg(fd, m, std::min(count, static_cast<unsigned>(act)), 0);
    });
    const auto frame = pattern(400'000, 5);  // 338 keyed datagrams
    auto sent = sender->send_frame(kKindVideo, frame, 4242, kFlagKeyframe);
    // 338 datagrams are the complete frame, so that number in a row also means that the call must
    // succeed.
    EXPECT_EQ(sent.has_value(), row.sent == 338);
    if (sent) {
      EXPECT_EQ(*sent, 338u);
    } else {
      EXPECT_EQ(sent.error().code, ECONNREFUSED);
    }
    // Checks the datagrams that got out, also after a failure: numbers must run from 0 without a
    // gap or a repeat wherever the calls stopped.
    expect_frame_on_wire(wire, frame, 0, 0, row.sent, &key);
    // Only datagrams the system took use up packet numbers, so the failing row ends at 40, while
    // the frame number below moves on even then.
    EXPECT_EQ(sender->packet_counter(), row.sent);
    EXPECT_EQ(sender->frame_counter(), 1u);
    EXPECT_EQ(sender->segmentation_offload(), row.offload_after);
  }
}

TEST(Sender, RefusesFramesOf65536FragmentsOrMore) {
  Wire wire;
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    auto sender = Sender::create(wire.address(), 1);
    ASSERT_TRUE(sender);
    if (keyed) sender->set_key(key_of(2));
    // The fragment count is a 16-bit field, so 65535 is the most it can say. That allows
    // 78,642,000 plain or 77,593,440 keyed bytes; one byte more would need a count of 65536, which
    // the field cannot hold.
    const size_t limit = (keyed ? kKeyedChunk : kPlainChunk) * 65535;
    auto too_big = sender->send_frame(kKindVideo, std::vector<uint8_t>(limit + 1), 0, 0);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(too_big.error().text, "frame terlalu besar");
    // The refusal comes before anything is sent, so neither counter moves and the same sender can
    // be used for the next frame.
    EXPECT_EQ(sender->packet_counter(), 0u);
    EXPECT_EQ(sender->frame_counter(), 0u);
    // Nothing takes these datagrams from the wire. UDP drops what its queue cannot hold without
    // failing the send, so only the returned number is checked.
    auto largest = sender->send_frame(kKindVideo, std::vector<uint8_t>(limit), 0, 0);
    ASSERT_TRUE(largest);
    EXPECT_EQ(*largest, 65535u);
  }
}

TEST(Sender, KeyedPacketNumbersStopShortOfTheLastWhilePlainOnesWrap) {
  Wire wire;
  auto keyed = Sender::create(wire.address(), 1);
  ASSERT_TRUE(keyed);
  keyed->set_key(key_of(3));
  // Leaves two packet numbers for a keyed stream, 0xfffffffd and 0xfffffffe. The packet number is
  // part of the nonce, and a nonce must not repeat under one key, so a keyed sender stops where a
  // plain one wraps.
  keyed->set_counters_for_test(0xfffffffdu, 0xffffffffu);
  // 1185 keyed bytes take two datagrams, which uses up exactly what is left.
  auto two = keyed->send_frame(kKindAudio, pattern(1185), 0, 0);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  EXPECT_EQ(header_of(wire.take()).packet, 0xfffffffdu);
  auto second = header_of(wire.take());
  EXPECT_EQ(second.packet, 0xfffffffeu);
  EXPECT_EQ(second.frame, 0xffffffffu);
  EXPECT_EQ(keyed->frame_counter(), 0u);  // frame numbers wrap
  // Even a single datagram would now need 0xffffffff. The frame is refused and the packet counter
  // stays where it is.
  auto refused = keyed->send_frame(kKindAudio, pattern(1), 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::other);
  EXPECT_EQ(refused.error().text, "nomor urut habis; mulai ulang dengan kunci baru");
  EXPECT_EQ(keyed->packet_counter(), 0xffffffffu);

  auto plain = Sender::create(wire.address(), 2);
  ASSERT_TRUE(plain);
  plain->set_counters_for_test(0xffffffffu, 0);
  // 1201 plain bytes take two datagrams, numbered 0xffffffff and 0, which leaves the counter at 1.
  ASSERT_TRUE(plain->send_frame(kKindAudio, pattern(1201), 0, 0));
  EXPECT_EQ(header_of(wire.take()).packet, 0xffffffffu);
  EXPECT_EQ(header_of(wire.take()).packet, 0u);
  EXPECT_EQ(plain->packet_counter(), 1u);
}

TEST(Sender, ExtraFlagsAndKeyChangesApplyToLaterFrames) {
  Wire wire;
  auto sender = Sender::create(wire.address(), 4);
  ASSERT_TRUE(sender);
  // These flags are combined with the ones given per call, and with the encryption flag once a key
  // is set.
  sender->extra_flags = kFlagH264;
  ASSERT_TRUE(sender->send_frame(kKindVideo, pattern(10), 0, kFlagKeyframe));
  EXPECT_EQ(header_of(wire.take()).flags, kFlagH264 | kFlagKeyframe);
  sender->set_key(key_of(4));
  ASSERT_TRUE(sender->send_frame(kKindVideo, pattern(10), 0, 0));
  auto keyed = wire.take();
  EXPECT_EQ(header_of(keyed).flags, kFlagH264 | kFlagEncrypted);
  EXPECT_EQ(header_of(keyed).packet, 1u);  // set_key keeps the counters
  // Opening decrypts in place, so the comparison that follows reads the plain payload right behind
  // the header.
  EXPECT_TRUE(crypto::open_datagram(key_of(4), keyed.data(), keyed.size()));
  EXPECT_EQ(std::vector<uint8_t>(keyed.begin() + kHeaderSize, keyed.begin() + kHeaderSize + 10),
            pattern(10));
  // Clearing the key goes back to plain datagrams: the size below has no room for a tag.
  sender->set_key(std::nullopt);
  ASSERT_TRUE(sender->send_frame(kKindVideo, pattern(10), 0, 0));
  EXPECT_EQ(wire.take().size(), kHeaderSize + 10);
}

// On Linux a connected UDP socket to a closed loopback port gets
// ECONNREFUSED back on a later send.
TEST(Sender, AFailedFrameStillUsesUpItsFrameNumber) {
  uint16_t closed_port = 0;
  {
    // The destructor closes this socket at the end of the block, leaving a port number that was
    // just given up.
    Wire gone;
    closed_port = gone.address().port();
  }
  auto sender = Sender::create(SocketAddress::loopback(closed_port), 1);
  ASSERT_TRUE(sender);
  bool failed = false;
  // The refusal comes back separately from the send that caused it, so the first frames may still
  // succeed. Hence up to 50 tries, ending at the first failure.
  for (uint32_t attempt = 1; attempt <= 50 && !failed; ++attempt) {
    const uint32_t packets_before = sender->packet_counter();
    auto r = sender->send_frame(kKindVideo, pattern(3000), 0, 0);
    EXPECT_EQ(sender->frame_counter(), attempt);
    if (!r) {
      failed = true;
      EXPECT_EQ(r.error().code, ECONNREFUSED);
      // 3000 plain bytes are three datagrams, so a frame that failed must have sent fewer than
      // three.
      EXPECT_LT(sender->packet_counter() - packets_before, 3u);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(Receiver, DeliversPlainAndEncryptedFramesWithTheirStatistics) {
  // Port 0 lets the kernel choose a free port, so tests do not collide; senders ask the receiver
  // for the number.
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  EXPECT_GT(*receiver->recv_buffer(), 0u);
  KeyTable keys;
  // Only stream 11 gets a key. Stream 10 has none in the table, so its plain frames are accepted.
  keys.set(11, key_of(5));
  receiver->use_keys(keys);
  auto to = SocketAddress::loopback(receiver->port());
  auto video = Sender::create(to, 10);
  auto audio = Sender::create(to, 11);
  ASSERT_TRUE(video && audio);
  audio->set_key(key_of(5));
  video->extra_flags = kFlagH264;

  ASSERT_TRUE(video->send_frame(kKindVideo, pattern(40'000, 1), 1000, kFlagKeyframe));
  auto v = next_frame(*receiver);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, pattern(40'000, 1));
  EXPECT_EQ(v->stream, 10);
  EXPECT_EQ(v->kind, kKindVideo);
  EXPECT_TRUE(v->keyframe);
  EXPECT_EQ(v->flags, kFlagKeyframe | kFlagH264);
  EXPECT_EQ(v->timestamp, 1000u);

  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(audio->send_frame(kKindAudio, pattern(3840, i), 2000 + i, 0));
    auto a = next_frame(*receiver);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, pattern(3840, i));
    EXPECT_EQ(a->frame, i);
    EXPECT_EQ(a->flags, kFlagEncrypted);
    EXPECT_FALSE(a->keyframe);
  }
  Stats vs = receiver->stats(10);
  // 40,000 bytes in chunks of 1200 round up to 34 datagrams. The byte counts below are payload
  // only, without headers and tags.
  EXPECT_EQ(vs.packets, 34u);
  EXPECT_EQ(vs.frames, 1u);
  EXPECT_EQ(vs.bytes, 40'000u);
  Stats as = receiver->stats(11);
  // Each audio frame of 3840 bytes needs four keyed chunks of 1184, and there are three frames.
  EXPECT_EQ(as.packets, 12u);
  EXPECT_EQ(as.frames, 3u);
  EXPECT_EQ(as.bytes, 3u * 3840);
  EXPECT_EQ(as.lost, 0u);
  EXPECT_EQ(receiver->rejected_datagrams(), 0u);
  EXPECT_EQ(receiver->source(11),
            audio->local_address().value().family() == AF_INET
                ? std::optional(SocketAddress::loopback(audio->local_address()->port()))
                : std::nullopt);
  // A stream never heard from gives zero counters and no source; asking for it is no error.
  EXPECT_EQ(receiver->stats(99), Stats{});
  EXPECT_FALSE(receiver->source(99));
}

TEST(Receiver, KeyAndFlagMustAgreeAndAKeyChangeAppliesAtOnce) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  KeyTable keys;
  // The table is handed over while still empty. Since copies share their contents, the keys set
  // and removed further down reach the receiver without another call.
  receiver->use_keys(keys);
  auto to = SocketAddress::loopback(receiver->port());
  auto plain = Sender::create(to, 1);
  auto keyed = Sender::create(to, 1);
  auto marker = Sender::create(to, 2);
  ASSERT_TRUE(plain && keyed && marker);
  keyed->set_key(key_of(6));
  // Follows the frame under test with one on stream 2. If the first is refused, the marker is what
  // arrives next, which shows the refusal without waiting for a timeout.
  auto marked = [&](Sender& s, size_t len) {
    ASSERT_TRUE(s.send_frame(kKindVideo, pattern(len), 0, 0));
    ASSERT_TRUE(marker->send_frame(kKindAudio, pattern(1), 0, 0));
  };

  keys.set(1, key_of(6));
  marked(*plain, 10);
  auto f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, 2);  // the plain frame was refused
  EXPECT_EQ(receiver->rejected_datagrams(), 1u);
  EXPECT_EQ(receiver->stats(1).packets, 0u);  // a refused datagram makes no stream entry

  // With the key gone the case is reversed: an encrypted datagram has nothing to open it and is
  // refused as well.
  keys.set(1, std::nullopt);
  marked(*keyed, 10);
  f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, 2);
  EXPECT_EQ(receiver->rejected_datagrams(), 2u);
  // The same plain sender that was refused above now gets through, as stream 1 no longer has a
  // key.
  marked(*plain, 10);
  f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, 1);
}

// Hand-made datagrams: structural faults are skipped without a count, key and
// authentication faults are counted as rejected.
TEST(Receiver, SkipsOrRejectsCraftedDatagrams) {
  // other_stream means that the datagram is accepted, but under the changed stream number 7
  // instead of 6.
  enum class Outcome { delivered, skipped, rejected, other_stream };
  struct Row {
    const char* name;
    bool keyed;
    std::function<void(std::vector<uint8_t>&)> mutate;
    Outcome outcome;
  };
  auto flip = [](size_t byte, uint8_t mask) {
    // Captures by value, since byte and mask are gone by the time the returned function runs.
    return [=](std::vector<uint8_t>& d) { d[byte] ^= mask; };
  };
  // Byte positions: 1 is the low byte of the stream, 2 the kind, 3 the flags, and 7, 13, 15 and 23
  // the low bytes of packet, index, count and timestamp; byte 30 lies in the payload. The keyed
  // rows with kind 3 and count 0 expect no rejection, which fixes the order of checks: structure
  // first, then key and tag. 39 bytes is one short of header plus tag.
  const Row rows[] = {
      {"valid plain", false, [](auto&) {}, Outcome::delivered},
      {"valid keyed", true, [](auto&) {}, Outcome::delivered},
      {"23 bytes", false, [](auto& d) { d.resize(23); }, Outcome::skipped},
      {"kind 0", false, [](auto& d) { d[2] = 0; }, Outcome::skipped},
      {"kind 3", true, [](auto& d) { d[2] = 3; }, Outcome::skipped},
      {"index = count", false, [](auto& d) { d[13] = 1; }, Outcome::skipped},
      {"count 0", true, [](auto& d) { d[15] = 0; }, Outcome::skipped},
      {"keyed without 0x04", true, flip(3, kFlagEncrypted), Outcome::rejected},
      {"keyed 39 bytes", true, [](auto& d) { d.resize(39); }, Outcome::rejected},
      {"keyed payload bit", true, flip(30, 0x10), Outcome::rejected},
      {"keyed tag bit", true, [](auto& d) { d.back() ^= 1; }, Outcome::rejected},
      {"keyed timestamp bit", true, flip(23, 0x01), Outcome::rejected},
      {"keyed packet bit", true, flip(7, 0x80), Outcome::rejected},
      {"plain with 0x04", false, flip(3, kFlagEncrypted), Outcome::rejected},
      {"plain stream id", false, flip(1, 0x01), Outcome::other_stream},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto receiver = Receiver::bind(0);
    ASSERT_TRUE(receiver);
    KeyTable keys;
    if (row.keyed) keys.set(6, key_of(7));
    receiver->use_keys(keys);
    std::vector<uint8_t> d(kHeaderSize + 50 + (row.keyed ? kTagSize : 0));
    DatagramHeader{6, kKindVideo, static_cast<uint8_t>(row.keyed ? kFlagEncrypted : 0), 0, 0, 0,
                   1, 9}
        .write(std::span<uint8_t, kHeaderSize>(d.data(), kHeaderSize));
    for (size_t i = 0; i < 50; ++i) d[kHeaderSize + i] = static_cast<uint8_t>(i);
    if (row.keyed) crypto::seal_datagram(key_of(7), d.data(), 50);
    // The change is made after sealing, so the tag still belongs to the original bytes.
    row.mutate(d);

    Wire wire;
    wire.send_to(receiver->port(), d);
    // A valid plain datagram sent last. When the row's own datagram is dropped, this one is the
    // next frame to arrive, so a drop is seen at once.
    std::vector<uint8_t> sentinel(kHeaderSize);
    DatagramHeader{200, kKindAudio, 0, 0, 0, 0, 1, 0}.write(
        std::span<uint8_t, kHeaderSize>(sentinel.data(), kHeaderSize));
    wire.send_to(receiver->port(), sentinel);

    auto f = next_frame(*receiver);
    ASSERT_TRUE(f);
    switch (row.outcome) {
      case Outcome::delivered:
        EXPECT_EQ(f->stream, 6);
        EXPECT_EQ(f->data.size(), 50u);
        break;
      case Outcome::other_stream:
        EXPECT_EQ(f->stream, 7);
        break;
      case Outcome::skipped:
      case Outcome::rejected:
        EXPECT_EQ(f->stream, 200);
        // Neither a skipped nor a rejected datagram may leave a trace in the stream's counters.
        EXPECT_EQ(receiver->stats(6).packets, 0u);
        break;
    }
    EXPECT_EQ(receiver->rejected_datagrams(), row.outcome == Outcome::rejected ? 1u : 0u);
  }
}

// One read takes many datagrams: frames of several streams, bad datagrams and
// the fragments of two frames of one stream, all worked off in arrival order
// across calls; a datagram far beyond the largest fragment is still read whole.
TEST(Receiver, WorksOffABatchOfMixedDatagramsInOrder) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  KeyTable keys;
  keys.set(9, key_of(1));
  receiver->use_keys(keys);
  auto datagram = [](uint16_t stream, uint32_t packet, uint32_t frame, uint16_t index,
                     uint16_t count, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d(kHeaderSize);
    DatagramHeader{stream, kKindVideo, 0, packet, frame, index, count, 0}.write(
        std::span<uint8_t, kHeaderSize>(d.data(), kHeaderSize));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  };
  Wire wire;
  const auto a0 = pattern(1200, 1), a1 = pattern(1200, 2), a2 = pattern(300, 3);
  std::vector<uint8_t> keyed_cut(30, 0);  // stream 9 is keyed: under 40 bytes is refused
  keyed_cut[1] = 9;
  keyed_cut[2] = kKindVideo;
  keyed_cut[3] = kFlagEncrypted;
  // With a count of 1 and an index of 0 the header itself is well formed, so the datagram gets as
  // far as the key check.
  keyed_cut[15] = 1;
  const std::vector<std::vector<uint8_t>> sent = {
      datagram(1, 0, 0, 0, 3, a0),
      std::vector<uint8_t>(10, 1),  // shorter than a header
      datagram(2, 0, 0, 0, 1, pattern(5, 9)),
      datagram(1, 1, 0, 1, 3, a1),
      keyed_cut,
      datagram(3, 0, 0, 0, 1, pattern(60'000, 4)),
      datagram(1, 2, 0, 2, 3, a2),
      datagram(1, 3, 1, 0, 1, pattern(7, 5)),
  };
  // Everything is queued before the first receive call, so that one read can pick up many
  // datagrams.
  for (const auto& d : sent) wire.send_to(receiver->port(), d);

  std::vector<uint8_t> whole = a0;
  whole.insert(whole.end(), a1.begin(), a1.end());
  whole.insert(whole.end(), a2.begin(), a2.end());
  // Frames come out in the order they are completed. Stream 1 sends first, but its first frame
  // lacks a fragment until the seventh datagram, so streams 2 and 3 come before it.
  const std::pair<uint16_t, std::vector<uint8_t>> expected[] = {
      {2, pattern(5, 9)}, {3, pattern(60'000, 4)}, {1, whole}, {1, pattern(7, 5)}};
  for (const auto& [stream, data] : expected) {
    auto f = next_frame(*receiver);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stream, stream);
    EXPECT_EQ(f->data, data);
  }
  // Counts the cut keyed datagram only; the 10-byte one is too short for a header and is skipped
  // without a count.
  EXPECT_EQ(receiver->rejected_datagrams(), 1u);
  EXPECT_EQ(receiver->stats(1), (Stats{4, 0, 0, 2, 0, 2700 + 7}));

  // Frames of hundreds of datagrams take several reads, plain and keyed.
  auto to = SocketAddress::loopback(receiver->port());
  auto plain = Sender::create(to, 8);
  auto keyed = Sender::create(to, 9);
  ASSERT_TRUE(plain && keyed);
  keyed->set_key(key_of(1));
  // Both frames, 334 plain and 338 keyed datagrams, are sent before the first is read.
  ASSERT_TRUE(plain->send_frame(kKindVideo, pattern(400'000, 6), 0, 0));
  ASSERT_TRUE(keyed->send_frame(kKindVideo, pattern(400'000, 7), 0, 0));
  auto p = next_frame(*receiver);
  auto k = next_frame(*receiver);
  ASSERT_TRUE(p && k);
  EXPECT_EQ(p->data, pattern(400'000, 6));
  EXPECT_EQ(k->data, pattern(400'000, 7));
  EXPECT_EQ(receiver->stats(9).packets, 338u);
}

// A run of datagrams of one sender may reach the receiver joined by the kernel
// (segmentation offload on the way out, receive offload on the way in); it is
// split by its segment size, a shorter last datagram included, across frames.
TEST(Receiver, SplitsARunOfDatagramsTheKernelJoined) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  const std::vector<std::vector<uint8_t>> payloads = {pattern(1200, 1), pattern(1200, 2),
                                                      pattern(1200, 3), pattern(100, 4)};
  // Four datagrams with packet numbers 0 to 3: frame 0 in two fragments, then frames 1 and 2 in
  // one each. Splitting the run wrongly would damage a header or mix two frames.
  const DatagramHeader headers[] = {{4, kKindVideo, 0, 0, 0, 0, 2, 0},
                                    {4, kKindVideo, 0, 1, 0, 1, 2, 0},
                                    {4, kKindVideo, 0, 2, 1, 0, 1, 0},
                                    {4, kKindVideo, 0, 3, 2, 0, 1, 0}};
  // The run is three datagrams of 1224 bytes and one of 124, laid end to end without any marks
  // between them.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> d(kHeaderSize);
    headers[i].write(std::span<uint8_t, kHeaderSize>(d.data(), kHeaderSize));
    run.insert(run.end(), d.begin(), d.end());
    run.insert(run.end(), payloads[i].begin(), payloads[i].end());
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  auto to = SocketAddress::loopback(receiver->port());
  ASSERT_EQ(::connect(fd, to.raw(), to.size()), 0);
  iovec iov{run.data(), run.size()};
  // Has to be aligned for cmsghdr because the macros below use it as one; CMSG_SPACE adds the
  // padding that the value needs.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Finds the first header from the control pointer and length, so both must be set before this
  // line.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel cuts the run after this many bytes each time, and only the last piece may be
  // shorter. It must therefore equal the size of the full datagrams above.
  const uint16_t segment = kMaxDatagram;
  // Copied bytewise, because the data area need not be aligned for the value's type.
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  const ssize_t sent = ::sendmsg(fd, &msg, 0);
  // Saved before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (sent < 0) GTEST_SKIP() << "no segmentation offload here: " << std::strerror(err);

  std::vector<uint8_t> first = payloads[0];
  first.insert(first.end(), payloads[1].begin(), payloads[1].end());
  const std::vector<uint8_t>* expected[] = {&first, &payloads[2], &payloads[3]};
  for (uint32_t n = 0; n < 3; ++n) {
    auto f = next_frame(*receiver);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, n);
    EXPECT_EQ(f->data, *expected[n]);
  }
  // Four packets, three frames and 3 * 1200 + 100 = 3700 payload bytes: joined datagrams are still
  // counted one by one.
  EXPECT_EQ(receiver->stats(4), (Stats{4, 0, 0, 3, 0, 3700}));
}

TEST(Receiver, ANewSourceAddressRestartsTheStream) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  auto to = SocketAddress::loopback(receiver->port());
  auto first = Sender::create(to, 3);
  // Same stream number as the first sender but a socket of its own, so its datagrams come from
  // another port.
  auto second = Sender::create(to, 3);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->send_frame(kKindVideo, pattern(2500), 0, 0));
  ASSERT_TRUE(first->send_frame(kKindVideo, pattern(100), 0, 0));
  ASSERT_TRUE(next_frame(*receiver));
  ASSERT_TRUE(next_frame(*receiver));
  // 2500 bytes take three datagrams and 100 bytes one.
  EXPECT_EQ(receiver->stats(3).packets, 4u);
  EXPECT_EQ(receiver->source(3)->port(), first->local_address()->port());

  // The second sender starts at frame 0 again; without the reset it would be ignored.
  ASSERT_TRUE(second->send_frame(kKindVideo, pattern(10), 0, 0));
  auto f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, 0u);
  EXPECT_EQ(receiver->source_changes(), 1u);
  // The counters start again as well: only the new sender's single datagram is left in them.
  EXPECT_EQ(receiver->stats(3), (Stats{1, 0, 0, 1, 0, 10}));
  EXPECT_EQ(receiver->source(3)->port(), second->local_address()->port());
}

// A keyed stream's datagrams can be copied and replayed from anywhere: only an
// authenticated datagram newer than all seen moves the stream to a new address.
TEST(Receiver, AReplayedCopyFromElsewhereCannotResetAKeyedStream) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  KeyTable keys;
  keys.set(5, key_of(3));
  receiver->use_keys(keys);
  // Each has its own port and so counts as a separate source. One catches what the sender makes,
  // three play the places a datagram may come from, and the last sends the sentinels.
  Wire capture, real, replayer, moved, marker;
  // The sender talks to the capture socket and not to the receiver, so the test decides when, from
  // where and how often each sealed datagram arrives.
  auto sender = Sender::create(capture.address(), 5);
  ASSERT_TRUE(sender);
  sender->set_key(key_of(3));
  auto datagram = [&](Sender& s) {
    EXPECT_TRUE(s.send_frame(kKindVideo, pattern(20), 0, 0));
    return capture.take();
  };
  // A plain frame on another stream, so the test can wait for what came before.
  uint32_t sentinels = 0;
  auto next_after_sentinel = [&] {
    std::vector<uint8_t> d(kHeaderSize);
    // The rising number serves as both packet and frame, so each sentinel is newer than the one
    // before and is delivered.
    DatagramHeader{200, kKindAudio, 0, sentinels, sentinels, 0, 1, 0}.write(
        std::span<uint8_t, kHeaderSize>(d.data(), kHeaderSize));
    ++sentinels;
    marker.send_to(receiver->port(), d);
    return next_frame(*receiver);
  };
  // The initialisers run from left to right, so these carry packet numbers 0 to 3 in order, one
  // datagram per frame.
  const auto d0 = datagram(*sender), d1 = datagram(*sender), d2 = datagram(*sender),
             d3 = datagram(*sender);

  real.send_to(receiver->port(), d0);
  real.send_to(receiver->port(), d1);
  for (uint32_t n : {0u, 1u}) {
    auto f = next_frame(*receiver);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, n);
  }
  // The copy is genuine and would pass authentication, but packet 1 has already been seen, so
  // packet 0 is not newer: the stream keeps its address and its state.
  replayer.send_to(receiver->port(), d0);
  auto f = next_after_sentinel();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, 200);  // frame 0 is not delivered again
  EXPECT_EQ(receiver->source(5), real.address());
  EXPECT_EQ(receiver->source_changes(), 0u);

  // The original address carries on as if nothing had happened, which shows that the copy did not
  // disturb the stream.
  real.send_to(receiver->port(), d2);
  f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, 2u);
  EXPECT_EQ(receiver->source_changes(), 0u);

  // The sender itself moves: its newer datagram takes the stream along, and
  // the old address's copies are now the stale ones.
  moved.send_to(receiver->port(), d3);
  f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, 3u);
  EXPECT_EQ(receiver->source(5), moved.address());
  EXPECT_EQ(receiver->source_changes(), 1u);
  EXPECT_EQ(receiver->stats(5).frames, 4u);  // the replay state went along
  real.send_to(receiver->port(), d2);
  f = next_after_sentinel();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, 200);
  EXPECT_EQ(receiver->source(5), moved.address());

  // A restarted sender comes with a new key and counters from 0: it takes over.
  keys.set(5, key_of(4));
  auto restarted = Sender::create(capture.address(), 5);
  ASSERT_TRUE(restarted);
  restarted->set_key(key_of(4));
  // The datagram goes out from the first address again, which makes this the second change of
  // source.
  real.send_to(receiver->port(), datagram(*restarted));
  f = next_frame(*receiver);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame, 0u);
  EXPECT_EQ(receiver->source(5), real.address());
  EXPECT_EQ(receiver->source_changes(), 2u);
}

TEST(Receiver, TimesOutWithNothingEvenForTheShortestWait) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  // For the socket option SO_RCVTIMEO a value of zero means to wait without limit, so a zero wait
  // passed on unchanged would hang here. A timeout is a successful result holding no frame, not an
  // error.
  for (std::chrono::microseconds wait : {0us, 1us, 20000us}) {
    auto got = receiver->recv_frame(wait);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST(Receiver, BindFailsOnAPortInUse) {
  auto a = Receiver::bind(0);
  ASSERT_TRUE(a);
  // The first receiver is still alive and holds the port, so the second bind must fail and pass on
  // the system's error code.
  auto b = Receiver::bind(a->port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, EADDRINUSE);
}

// Another process sends plain and encrypted frames; this one reassembles them.
TEST(TwoProcesses, ExchangePlainAndEncryptedFrames) {
  auto receiver = Receiver::bind(0);
  ASSERT_TRUE(receiver);
  KeyTable keys;
  keys.set(21, key_of(9));  // the peer program uses the same test key
  receiver->use_keys(keys);
  // Kept in a variable because argv below points into its characters until the peer has been
  // started.
  std::string port = std::to_string(receiver->port());
  const char* argv[] = {QUELLORA_TRANSPORT_PEER, port.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QUELLORA_TRANSPORT_PEER, nullptr, nullptr,
                        const_cast<char* const*>(argv), environ),
            0);
  // Grouped by stream, since frames of the two senders may arrive interleaved; order only matters
  // within a stream.
  std::map<uint16_t, std::vector<ReceivedFrame>> got;
  for (int i = 0; i < 10; ++i) {
    // Longer than the usual wait, as the peer process has to start first. The first timeout ends
    // the loop, so missing frames do not cost five seconds each.
    auto f = next_frame(*receiver, 5s);
    if (!f) break;
    got[f->stream].push_back(*f);
  }
  int status = 0;
  // Collects the peer after its frames are read. Exit status 0 means that it created both senders
  // and sent its frames without an error.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The sizes are asserted first because the loop below indexes both lists up to 4.
  ASSERT_EQ(got[20].size(), 5u);
  ASSERT_EQ(got[21].size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[20][i].data, pattern(3000 + i, 20));
    EXPECT_EQ(got[21][i].data, pattern(5000 + i, 21));
    EXPECT_EQ(got[21][i].flags & kFlagEncrypted, kFlagEncrypted);
  }
  // Frames of 3000 to 3004 bytes take three plain datagrams each, 15 in all; the extra 10 bytes
  // are 0 + 1 + 2 + 3 + 4. On stream 21, 5000 to 5004 bytes take five keyed datagrams each, 25 in
  // all.
  EXPECT_EQ(receiver->stats(20), (Stats{15, 0, 0, 5, 0, 5 * 3000 + 10}));
  EXPECT_EQ(receiver->stats(21), (Stats{25, 0, 0, 5, 0, 5 * 5000 + 10}));
  EXPECT_EQ(receiver->rejected_datagrams(), 0u);
}

}  // namespace
