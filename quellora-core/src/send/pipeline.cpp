/*
 * Runs one send: frames are encoded inside the capture's callback, and the packets cross a channel
 * to a thread that sends them, while another thread opens the audio source, runs it and sends its
 * chunks. Both sides share one Shared object, whose flag ends the loops, whose counters feed the
 * statistics and whose error slot keeps the first failure. start builds video before audio and
 * waits until the audio source has opened or failed. halt raises the flag, then destroys the
 * capture, then joins the threads.
 */
#include "send/pipeline.hpp"

#include <pthread.h>

#include <cstring>
#include <future>
#include <system_error>

#include "quellora_text/text.hpp"
#include "quellora_transport/header.hpp"
#include "send/channel.hpp"

namespace quellora::send {
namespace {

using namespace std::chrono_literals;
using quellora_codec::mac::Packet;
using quellora_text::pick;
namespace wire = quellora_transport;
using Item = std::expected<Packet, std::string>;
using PacketChannel = Channel<Item>;

// What the frame callback keeps: it runs on the capture thread only.
struct FrameState {
  PacketChannel::Tx tx;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<calibrate::Recorder> recorder;
  std::unique_ptr<FrameEncoder> encoder;
  std::uint32_t bitrate_mbps, fps;
  std::uint16_t video_route;
  quellora_codec::Codec codec;
  decltype(Parts::encoder) make_encoder;

  void on_frame(const PixelBufferRef& frame, std::int64_t pts) {
    if (shared->halted.load()) return;
    // The test against 0 keeps a pipeline with video route 0 from matching a recorder that is not
    // armed. Luma is computed only for the armed route, which spares other pipelines the work.
    if (recorder && recorder->armed() != 0 && recorder->armed() == video_route) {
      if (auto luma = quellora_codec::mac::center_luma(*frame))
        recorder->video(video_route, pts, *luma);
    }
    // The encoder is made here and not in start because its width and height come from a frame.
    if (!encoder) {
      const auto [w, h] = quellora_codec::mac::frame_size(*frame);
      auto made = make_encoder(codec, w, h, bitrate_mbps, fps,
                               [tx = tx](Item item) { tx.send(std::move(item)); });
      if (!made) {
        shared->fail(made.error());
        return;  // the next frame tries again
      }
      encoder = std::move(*made);
    }
    // Reading and clearing in one step means a wish that arrives during the encode stays set for
    // the next frame. This sits after the encoder's creation, so a failed creation does not use up
    // the wish.
    const bool force = shared->keyframe_requested.exchange(false);
    const auto began = std::chrono::steady_clock::now();
    auto ok = encoder->encode(*frame, pts, force);
    const auto took = std::chrono::steady_clock::now() - began;
    // Time and frame count grow together, before the result is looked at, so that dividing one by
    // the other gives an average over the same frames.
    shared->encode_us.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    shared->frames_encoded.fetch_add(1);
    if (!ok) {
      shared->encode_failures.fetch_add(1);
      shared->fail(ok.error());
    }
  }
};

void video_loop(PacketChannel channel, std::shared_ptr<DatagramSender> sender,
                std::shared_ptr<Shared> shared) {
  while (!shared->halted.load()) {
    std::optional<Item> item;
    // The timeout bounds how long a raised halted flag goes unnoticed when no packets arrive.
    const auto status = channel.recv_for(100ms, item);
    if (status == PacketChannel::Status::closed) break;
    if (status == PacketChannel::Status::timeout) continue;
    // An encoder error that came through the channel is recorded, but the loop goes on with the
    // next packet.
    if (!*item) {
      shared->fail(item->error());
      continue;
    }
    const Packet& p = **item;
    auto sent = sender->send_frame(wire::kKindVideo, p.data, static_cast<std::uint64_t>(p.pts),
                                   p.keyframe ? wire::kFlagKeyframe : 0);
    if (!sent) {
      shared->fail("kirim video: " + sent.error());
      continue;
    }
    shared->video_frames.fetch_add(1);
    shared->video_bytes.fetch_add(p.data.size());
  }
  sender.reset();  // closes the socket and wipes the key
}

// Opens the source on the thread that will run it and answers through ready, where nullopt means
// it is open; start blocks on that answer. After that, run keeps the thread until it returns, and
// an error from it can only be recorded in Shared, as start may be long gone.
void audio_loop(std::promise<std::optional<std::string>>& ready,
                const quellora_capture::mac::audio::Source& source,
                const decltype(Parts::audio)& open, std::shared_ptr<DatagramSender> sender,
                std::shared_ptr<Shared> shared, std::shared_ptr<calibrate::Recorder> recorder,
                std::uint16_t video_route) {
  auto capture = open(source);
  if (!capture) {
    ready.set_value(capture.error());
    return;
  }
  ready.set_value(std::nullopt);
  // Reused for every chunk, so the buffer need not be allocated anew each time.
  std::vector<std::uint8_t> bytes;
  auto handler = [&](std::span<const float> chunk, std::uint64_t t) {
    // The recorder knows a pipeline by its video route.
    if (recorder) recorder->audio(video_route, static_cast<std::int64_t>(t), chunk, 2);
    audio_payload(chunk, bytes);
    auto sent = sender->send_frame(wire::kKindAudio, bytes, t, 0);
    // A chunk that fails to send is lost and not counted, and the source keeps running.
    if (!sent) {
      shared->fail("kirim audio: " + sent.error());
      return;
    }
    shared->audio_chunks.fetch_add(1);
  };
  if (auto ran = (*capture)->run(shared->halted, handler); !ran) shared->fail(ran.error());
  capture->reset();
  sender.reset();
}

}  // namespace

void Shared::fail(std::string text) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(text);
}

std::optional<std::string> Shared::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// memcpy reads the float's bits without breaking aliasing rules, and the shifts fix the byte order
// whatever the host uses. For example 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F. The
// old content of out is overwritten, and an empty chunk leaves it empty.
void audio_payload(std::span<const float> chunk, std::vector<std::uint8_t>& out) {
  out.resize(chunk.size() * 4);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &chunk[i], 4);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
}

SendPipeline::SendPipeline() : shared_(std::make_shared<Shared>()) {}

SendPipeline::~SendPipeline() { halt(); }

void SendPipeline::halt() {
  // Raised before the capture stops, so frames still arriving return at once from on_frame.
  shared_->halted.store(true);
  std::unique_ptr<CaptureHandle> capture;
  {
    // The handle is moved out under the lock but destroyed after it, so counters() need not wait
    // for the capture to stop. Saving the skip count in the same locked step means counters()
    // finds either the live capture or its final count. On a second call capture_ is null and
    // skipped_ keeps its value.
    std::lock_guard lock(capture_mutex_);
    if (capture_) skipped_ = capture_->skipped();
    capture = std::move(capture_);
  }
  capture.reset();  // stops the capture, drops the frame callback and its encoder
  // A repeated halt, such as the destructor's after an explicit one, finds no threads and skips
  // the trim.
  const bool ran = !threads_.empty();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (ran) give_back_memory();
}

std::optional<std::string> SendPipeline::stop() {
  halt();
  return shared_->error();
}

std::expected<std::unique_ptr<SendPipeline>, std::string> SendPipeline::start(
    SendSettings settings) {
  return start(std::move(settings), real_parts());
}

std::expected<std::unique_ptr<SendPipeline>, std::string> SendPipeline::start(SendSettings s,
                                                                              const Parts& parts) {
  if (!s.window && !s.audio) {
    return std::unexpected(
        pick("the source has neither video nor audio", "sumber tanpa video maupun audio"));
  }
  // A file path is a valid Destination but is refused here; this pipeline needs a socket address.
  const auto* to = std::get_if<SocketAddress>(&s.output);
  if (to == nullptr)
    return std::unexpected(std::string("pengirim Mac hanya mengirim lewat jaringan"));

  // Dropping the partly built pipeline on a failure halts what already runs.
  std::unique_ptr<SendPipeline> pipe(new SendPipeline());
  const std::shared_ptr<Shared>& shared = pipe->shared_;

  if (s.window) {
    auto sender = parts.sender(*to, s.video_route);
    if (!sender) return std::unexpected("socket video: " + sender.error());
    if (s.codec == quellora_codec::Codec::h264) (*sender)->set_extra_flags(wire::kFlagH264);
    (*sender)->set_key(s.key);
    PacketChannel channel;
    auto state = std::make_shared<FrameState>(FrameState{channel.sender(), shared, s.recorder,
                                                         nullptr, s.bitrate_mbps, s.fps,
                                                         s.video_route, s.codec, parts.encoder});
    auto capture =
        parts.capture(static_cast<std::uint32_t>(*s.window & 0xffffffffu), s.fps,
                      [state](const PixelBufferRef& f, std::int64_t t) { state->on_frame(f, t); });
    // From here the callback handed to the capture owns the FrameState, so the encoder goes away
    // with the capture.
    state.reset();
    if (!capture) return std::unexpected(capture.error());
    // The capture has already started, so packets can wait in the channel until the thread reads
    // them. If the thread cannot start, the local capture handle is destroyed on return and stops
    // the capture.
    try {
      // A shared_ptr because std::function needs a copyable callable, which a lambda holding a
      // unique_ptr is not. The promise below is shared for the same reason.
      std::shared_ptr<DatagramSender> video = std::move(*sender);
      pipe->threads_.push_back(parts.thread("kirim-video", [channel, video, shared]() mutable {
        video_loop(std::move(channel), std::move(video), shared);
      }));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("thread video: ") + e.what());
    }
    std::lock_guard lock(pipe->capture_mutex_);
    pipe->capture_ = std::move(*capture);
  }

  if (s.audio) {
    auto sender = parts.sender(*to, s.audio_route);
    if (!sender) return std::unexpected("socket audio: " + sender.error());
    (*sender)->set_key(s.key);
    std::promise<std::optional<std::string>> ready;
    // The future must be taken before the promise is moved from, since a moved-from promise has no
    // state left.
    std::future<std::optional<std::string>> answer = ready.get_future();
    std::thread t;
    try {
      auto promise = std::make_shared<std::promise<std::optional<std::string>>>(std::move(ready));
      std::shared_ptr<DatagramSender> audio = std::move(*sender);
      t = parts.thread(
          "kirim-audio", [promise, source = *s.audio, open = parts.audio, audio, shared,
                          recorder = s.recorder, route = s.video_route]() mutable {
            audio_loop(*promise, source, open, std::move(audio), shared, recorder, route);
          });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("thread audio: ") + e.what());
    }
    std::optional<std::string> failed;
    try {
      failed = answer.get();  // the capture's own open is bounded
    } catch (const std::future_error&) {
      // Reached when the thread ended without answering; the text goes through the same join and
      // return as a failed open.
      failed =
          pick("the audio thread stopped before starting", "thread audio berhenti sebelum mulai");
    }
    if (failed) {
      // Destroying a joinable std::thread calls std::terminate. The join is short, because
      // audio_loop returns right after reporting a failure.
      t.join();
      return std::unexpected(*failed);
    }
    pipe->threads_.push_back(std::move(t));
  }

  s.key.reset();  // the start's copy of the key is wiped
  return pipe;
}

// The counters are loaded one by one, so they may be a frame or so apart. Drops add encoder
// failures to capture skips: 2 failures and 5 skips give 7.
PipelineCounters SendPipeline::counters() const {
  PipelineCounters c{shared_->video_frames.load(), shared_->video_bytes.load(),
                     shared_->audio_chunks.load()};
  c.encode_us = shared_->encode_us.load();
  c.frames_encoded = shared_->frames_encoded.load();
  std::lock_guard lock(capture_mutex_);
  c.frames_dropped = shared_->encode_failures.load() + (capture_ ? capture_->skipped() : skipped_);
  return c;
}

}  // namespace quellora::send
