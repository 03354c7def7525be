/*
 * Runs the send pipeline against a World of fakes for sockets, capture, encoder, audio input and
 * threads. A test sets failure switches, starts the pipeline with the World's parts and pushes
 * pictures with frame(); each passes through the capture callback and the encoder to a fake sender
 * that logs it, while sound comes from a fake source on its own thread. Counts of live objects
 * then show whether a stop or a failed start released everything. The fakes keep bare pointers to
 * the World, so it must be declared before the pipeline and outlive it.
 */
#include "send/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "quellora_text/text.hpp"

namespace {

using namespace quellora::send;
using namespace std::chrono_literals;
using quellora_capture::PixelBuffer;
using quellora_capture::mac::audio::Source;

// One frame as it reached a sender, with that sender's extra flags already merged in.
struct Sent {
  std::uint16_t stream;
  std::uint8_t kind, flags;
  std::size_t size;
  std::uint64_t ts;
};

// A world of fakes that counts what is alive, so a test can see that nothing
// is left running.
struct World {
  // Guards sent, forced and callback, which the pipeline's threads and the test both touch.
  std::mutex m;
  std::vector<Sent> sent;
  std::vector<bool> forced;
  // Raised when an object or thread is created and lowered when it ends. The last one counts live
  // senders that hold a key.
  std::atomic<int> sockets{0}, captures{0}, threads{0}, encoders{0}, keyed{0};
  std::string fail_sender_stream;  // "video" or "audio"
  bool fail_capture = false, fail_audio_open = false, silent_audio = false;
  // Atomic, unlike the plain switches above, because tests flip it while the pipeline is running.
  std::atomic<bool> fail_encoder = false;
  std::string fail_thread;
  std::atomic<bool> fail_send = false;
  // Set when a capture starts and emptied when it is destroyed, so no frame can be pushed into a
  // capture that has ended.
  FrameCallback callback;

  struct FakeSender : DatagramSender {
    World* w;
    std::uint16_t stream;
    std::uint8_t extra = 0;
    bool key = false;
    FakeSender(World* world, std::uint16_t s) : w(world), stream(s) { ++w->sockets; }
    ~FakeSender() override {
      --w->sockets;
      if (key) --w->keyed;
    }
    void set_key(std::optional<MediaKey> k) override {
      // A second key for the same sender is not counted again.
      if (k && !key) ++w->keyed;
      key = k.has_value();
    }
    void set_extra_flags(std::uint8_t f) override { extra = f; }
    std::expected<std::uint64_t, std::string> send_frame(std::uint8_t kind,
                                                         std::span<const std::uint8_t> d,
                                                         std::uint64_t ts,
                                                         std::uint8_t flags) override {
      std::lock_guard lock(w->m);
      if (w->fail_send) return std::unexpected(std::string("Connection refused"));
      // Merging the flags here lets a test see what set_extra_flags did to each stream.
      w->sent.push_back({stream, kind, static_cast<std::uint8_t>(flags | extra), d.size(), ts});
      return 1;
    }
  };
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<bool> fail_encode = false;
  struct FakeCapture : CaptureHandle {
    World* w;
    explicit FakeCapture(World* world) : w(world) { ++w->captures; }
    ~FakeCapture() override {
      // The lock keeps frame() from copying the callback while it is being cleared.
      std::lock_guard lock(w->m);
      w->callback = nullptr;
      --w->captures;
    }
    // The number is reachable only through this handle, so the pipeline has to save it before it
    // lets the capture go.
    std::uint64_t skipped() const override { return w->skipped.load(); }
  };
  struct FakeEncoder : FrameEncoder {
    World* w;
    quellora_codec::mac::PacketSink sink;
    FakeEncoder(World* world, quellora_codec::mac::PacketSink s) : w(world), sink(std::move(s)) {
      ++w->encoders;
    }
    std::expected<void, std::string> encode(const PixelBuffer&, std::int64_t pts,
                                            bool force) override {
      {
        // Held for this block only, so the sleep and the sink do not hold up send_frame, which
        // needs the same mutex.
        std::lock_guard lock(w->m);
        w->forced.push_back(force);
      }
      std::this_thread::sleep_for(2ms);  // an encoder takes time
      if (w->fail_encode) return std::unexpected(std::string("encode ditolak"));
      // The fixed size makes byte totals easy to check: four frames are 400 bytes.
      sink(quellora_codec::mac::Packet{std::vector<std::uint8_t>(100, 1), pts, force});
      return {};
    }
  };
  struct FakeAudio : AudioSource {
    // Returns only once stop is set, so a halt that failed to set it would hang while joining. The
    // 960 floats are 480 stereo frames, or 10 ms at 48 kHz, which matches the stamps and the
    // sleep.
    std::expected<void, std::string> run(const std::atomic<bool>& stop, const Handler& h) override {
      std::vector<float> chunk(960, 0.5f);
      std::uint64_t t = 0;
      while (!stop.load()) {
        h(chunk, t += 10'000);
        std::this_thread::sleep_for(10ms);
      }
      return {};
    }
  };

  Parts parts() {
    Parts p;
    p.sender = [this](
                   const SocketAddress&,
                   std::uint16_t s) -> std::expected<std::unique_ptr<DatagramSender>, std::string> {
      // 10 and 11 are the routes that settings() gives to picture and sound.
      if ((fail_sender_stream == "video" && s == 10) ||
          (fail_sender_stream == "audio" && s == 11)) {
        return std::unexpected(std::string("Address family not supported"));
      }
      return std::make_unique<FakeSender>(this, s);
    };
    p.capture =
        [this](std::uint32_t, std::uint32_t,
               FrameCallback cb) -> std::expected<std::unique_ptr<CaptureHandle>, std::string> {
      if (fail_capture)
        return std::unexpected(std::string("that window no longer exists; reload the source list"));
      std::lock_guard lock(m);
      callback = std::move(cb);
      return std::make_unique<FakeCapture>(this);
    };
    p.encoder = [this](quellora_codec::Codec, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t, quellora_codec::mac::PacketSink sink)
        -> std::expected<std::unique_ptr<FrameEncoder>, std::string> {
      if (fail_encoder)
        return std::unexpected(std::string("encoder Hevc libavcodec ditolak (AVERROR -22)"));
      return std::make_unique<FakeEncoder>(this, std::move(sink));
    };
    p.audio = [this](const Source&) -> std::expected<std::unique_ptr<AudioSource>, std::string> {
      if (fail_audio_open)
        return std::unexpected(std::string("that input device no longer exists"));
      return std::make_unique<FakeAudio>();
    };
    p.thread = [this](const char* name, std::function<void()> body) {
      // Throws what std::thread throws when the system has no thread to give, so start has to turn
      // an exception into an error value.
      if (fail_thread == name)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // This thread ends without calling body, and start has to notice that instead of waiting for
      // a report from the audio side.
      if (silent_audio && std::string(name) == "kirim-audio") {
        ++threads;
        return std::thread([this] { --threads; });  // drops the body unrun
      }
      // Raised before the thread exists, so the count is right as soon as start returns, and
      // lowered after body, so it is down again after a join.
      ++threads;
      return std::thread([this, body = std::move(body)] {
        body();
        --threads;
      });
    };
    return p;
  }

  void frame() {
    FrameCallback cb;
    {
      std::lock_guard lock(m);
      // The copy is called after the lock is released, because the encoder locks the same mutex
      // and a std::mutex must not be locked twice by one thread.
      cb = callback;
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(cb);
    cb(PixelBuffer::allocate(64, 64), 1234);
  }

  void nothing_left() {
    EXPECT_EQ(sockets.load(), 0);
    EXPECT_EQ(captures.load(), 0);
    EXPECT_EQ(threads.load(), 0);
    EXPECT_EQ(keyed.load(), 0);
  }
};

// Gives complete network settings with a key and a recorder, so a test changes only what it is
// about. A half is switched off by leaving out its window or its audio source.
SendSettings settings(bool video, bool audio) {
  SendSettings s;
  if (video) s.window = 0x1'0000'002aull;
  if (audio) s.audio = Source::device("cap");
  s.output = *SocketAddress::parse("127.0.0.1:5000");
  s.recorder = std::make_shared<quellora::calibrate::Recorder>();
  s.bitrate_mbps = 10, s.fps = 30, s.video_route = 10, s.audio_route = 11;
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  s.key = MediaKey(std::span<const std::uint8_t, 32>(k));
  return s;
}

// Apart from the first case both halves are requested, so a failure on the sound side must also
// take down whatever video part is already running.
TEST(SendStart, FailuresLeaveNothingRunning) {
  quellora_text::set_english(true);
  struct Case {
    const char* name;
    bool video, audio, file;
    void (*setup)(World&);
    std::string want;
  };
  // Socket and thread errors get the name of their half in front, while errors from the capture
  // and the audio input pass through unchanged.
  const Case cases[] = {
      {"neither", false, false, false, [](World&) {}, "the source has neither video nor audio"},
      {"file", true, true, true, [](World&) {}, "pengirim Mac hanya mengirim lewat jaringan"},
      {"video socket", true, true, false, [](World& w) { w.fail_sender_stream = "video"; },
       "socket video: Address family not supported"},
      {"capture", true, true, false, [](World& w) { w.fail_capture = true; },
       "that window no longer exists; reload the source list"},
      {"video thread", true, true, false, [](World& w) { w.fail_thread = "kirim-video"; },
       "thread video: Resource temporarily unavailable"},
      {"audio socket", true, true, false, [](World& w) { w.fail_sender_stream = "audio"; },
       "socket audio: Address family not supported"},
      {"audio thread", true, true, false, [](World& w) { w.fail_thread = "kirim-audio"; },
       "thread audio: Resource temporarily unavailable"},
      {"audio open", true, true, false, [](World& w) { w.fail_audio_open = true; },
       "that input device no longer exists"},
      {"silent audio thread", true, true, false, [](World& w) { w.silent_audio = true; },
       "the audio thread stopped before starting"},
  };
  for (const Case& c : cases) {
    World w;
    c.setup(w);
    SendSettings s = settings(c.video, c.audio);
    if (c.file) s.output = std::filesystem::path("/tmp/out.hevc");
    auto p = SendPipeline::start(std::move(s), w.parts());
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error(), c.want) << c.name;
    // p holds only the error here, so everything must have been released before start returned.
    w.nothing_left();
  }
}

TEST(SendStart, VideoOnlyAndAudioOnlyStartOnlyTheirHalf) {
  {
    World w;
    auto p = SendPipeline::start(settings(true, false), w.parts());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(w.threads.load(), 1);
    EXPECT_EQ(w.sockets.load(), 1);
    // Destroying the pipeline has to be enough to stop it, without a halt first.
    p->reset();
    w.nothing_left();
  }
  {
    World w;
    auto p = SendPipeline::start(settings(false, true), w.parts());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(w.threads.load(), 1);
    EXPECT_EQ(w.captures.load(), 0);
    // Leaves time for a few chunks of sound, so the encoder count is checked after real work.
    std::this_thread::sleep_for(50ms);
    p->reset();
    EXPECT_EQ(w.encoders.load(), 0);
    w.nothing_left();
  }
}

// A request stays pending until a frame takes it. Made before the first frame it forces that one,
// and two in a row force a single frame.
TEST(SendPipeline, KeyframeRequestsCoalesceAndTheFirstFrameCanBeForced) {
  World w;
  auto p = SendPipeline::start(settings(true, false), w.parts());
  ASSERT_TRUE(p.has_value());
  (*p)->shared()->keyframe_requested = true;  // before the encoder exists
  w.frame();
  w.frame();
  (*p)->shared()->keyframe_requested = true;
  (*p)->shared()->keyframe_requested = true;
  w.frame();
  w.frame();
  // Reading this right after frame() relies on encoding inside the callback. Sending comes later,
  // hence the wait that follows.
  EXPECT_EQ(w.forced, (std::vector<bool>{true, false, true, false}));
  while ((*p)->shared()->video_frames.load() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*p)->shared()->video_bytes.load(), 400u);
  // The encoder made for the first frame serves all four.
  EXPECT_EQ(w.encoders.load(), 1);
}

TEST(SendPipeline, H264FlagsOnlyTheVideoStream) {
  World w;
  SendSettings s = settings(true, true);
  s.codec = quellora_codec::Codec::h264;
  auto p = SendPipeline::start(std::move(s), w.parts());
  ASSERT_TRUE(p.has_value());
  w.frame();
  // Both kinds must have been sent, or the loop below would check only one of them.
  while ((*p)->shared()->video_frames.load() < 1 || (*p)->shared()->audio_chunks.load() < 2) {
    std::this_thread::sleep_for(1ms);
  }
  (*p)->halt();
  // The threads have ended with halt, so the log can be read without the lock.
  for (const Sent& s : w.sent) {
    if (s.kind == 1) {
      EXPECT_EQ(s.stream, 10);
      EXPECT_EQ(s.flags, 0x02);  // a delta frame of an H.264 stream
    } else {
      EXPECT_EQ(s.stream, 11);
      EXPECT_EQ(s.flags, 0);
      // 960 floats of 4 bytes each.
      EXPECT_EQ(s.size, 3840u);
    }
  }
}

// The failed encoder is reported first, and the send errors that follow must not replace it. Later
// frames are still handled after the first error.
TEST(SendPipeline, FirstErrorWinsAndHaltTwiceIsHarmless) {
  World w;
  w.fail_encoder = true;
  auto p = SendPipeline::start(settings(true, true), w.parts());
  ASSERT_TRUE(p.has_value());
  w.frame();  // encoder creation fails, retried on the next frame
  w.fail_encoder = false;
  w.fail_send = true;
  w.frame();
  // Gives the failing sends time to be reported.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*p)->error(), "encoder Hevc libavcodec ditolak (AVERROR -22)");
  const auto t0 = std::chrono::steady_clock::now();
  (*p)->halt();
  (*p)->halt();
  // Both calls together stay under half a second, so neither may sit out a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ((*p)->stop(), "encoder Hevc libavcodec ditolak (AVERROR -22)");
  // The pipeline object still exists, so stop itself must have released everything.
  w.nothing_left();
}

// The route shows what the encoder costs and what the send path lost: its time per
// frame, the frames the capture skipped while it was busy and those it failed on.
TEST(SendPipeline, CountsEncodeTimeAndDroppedFrames) {
  World w;
  auto pipe = SendPipeline::start(settings(true, false), w.parts());
  ASSERT_TRUE(pipe.has_value()) << pipe.error();
  for (int i = 0; i < 3; ++i) w.frame();
  w.skipped = 4;
  w.fail_encode = true;
  w.frame();
  auto c = (*pipe)->counters();
  // The failed attempt counts as well. Each of the four spends at least 2 ms in the fake encoder,
  // which gives the lower bound of 8'000 µs.
  EXPECT_EQ(c.frames_encoded, 4u);
  EXPECT_GE(c.encode_us, 4u * 2000u);
  EXPECT_EQ(c.frames_dropped, 5u) << "four skipped, one failed";
  (*pipe)->halt();
  EXPECT_EQ((*pipe)->counters().frames_dropped, 5u) << "kept once the capture has stopped";
}

// 1.0f is 0x3f800000 and -2.5f is 0xc0200000, each written with its lowest byte first.
TEST(AudioPayload, LittleEndianFloats) {
  std::vector<std::uint8_t> out;
  const float v[] = {1.0f, -2.5f};
  audio_payload(v, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
}

}  // namespace
