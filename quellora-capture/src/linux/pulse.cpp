// Audio lists and capture over libpulse: an application or an output device
// through monitor streams of the sink inputs it takes, mixed (pulse_mix), an
// input device as a record stream of its source.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "processes.hpp"
#include "pulse_link.hpp"
#include "pulse_mix.hpp"
#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_text/text.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora_capture::mac::audio {
namespace {

using pulse::Lists;
using pulse::Pulse;
using quellora_text::english;

// The record stream of an input device, feeding the queue from the main loop's thread.
class PulseStream final : public Stream {
 public:
  // The queue is held by reference and must outlive the stream.
  PulseStream(std::unique_ptr<Pulse> pulse, BlockQueue& queue)
      : pulse_(std::move(pulse)), queue_(queue) {}
  // The read callback is cleared under the loop's lock, so on_read cannot be running or start
  // again with a stream that is going away. The lock is let go at the end of the block, before the
  // connection is destroyed: that stops the loop's thread, which must not be done with the lock
  // held.
  ~PulseStream() override {
    if (stream_ != nullptr) {
      Pulse::Lock lock(pulse_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pulse_.reset();
  }

  // Connects the record stream to `device`, waits until the server has accepted or refused it, and
  // returns the rate granted. The lock is held throughout except inside the wait, which releases
  // it so that the loop's thread can work.
  std::expected<double, std::string> start(const std::string& device) {
    Pulse::Lock lock(pulse_->loop());
    // The same format the capture delivers, so at this rate the Chunker copies and does not
    // resample.
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(pulse_->context(), "Quellora capture", &sample_format, nullptr);
    if (stream_ == nullptr) return start_failed(pa_context_errno(pulse_->context()));
    // Wakes the wait below at each change of the stream's state; without it that loop would sleep
    // on.
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* ml) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
        },
        pulse_->loop());
    // Set before connecting, so that the first fragment has a reader. Should it come before the
    // granted format is stored, the defaults of channels_ and rate_ match the request.
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // 10 ms fragments keep the stamp of every block close to its sound.
    pa_buffer_attr attr{};
    // UINT32_MAX leaves the maximum length to the server. The fragment is 480 frames of 8 bytes,
    // 3840 bytes for 10 ms.
    attr.maxlength = UINT32_MAX;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));
    // Adjusted latency makes the source itself follow the fragment size. The two timing flags keep
    // a latency estimate at hand, which deliver() reads for each fragment without asking the
    // server.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return start_failed(pa_context_errno(pulse_->context()));
    }
    // The state is read again after every wake-up, since a signal on the loop can have another
    // cause. A failed or terminated stream ends the wait with an error.
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return start_failed(pa_context_errno(pulse_->context()));
      pa_threaded_mainloop_wait(pulse_->loop());
    }
    const pa_sample_spec* got = pa_stream_get_sample_spec(stream_);
    const bool is_float = got->format == PA_SAMPLE_FLOAT32LE || got->format == PA_SAMPLE_FLOAT32BE;
    // Judged by what the server granted, not by what was asked for.
    if (auto ok =
            check_format(got->rate, static_cast<std::uint32_t>(pa_sample_size(got) * 8), is_float);
        !ok) {
      return std::unexpected(ok.error());
    }
    channels_ = got->channels;
    rate_ = got->rate;
    return static_cast<double>(got->rate);
  }

 private:
  // The libpulse code is shown negated, so error 1 reads as status -1.
  static std::unexpected<std::string> start_failed(int err) {
    return std::unexpected(english()
                               ? fmt::format("could not start audio (status {}); for a mic, check "
                                             "that PulseAudio lets Quellora record from it",
                                             -err)
                               : fmt::format("mulai audio (status {}); untuk mic, pastikan "
                                             "PulseAudio mengizinkan Quellora merekam darinya",
                                             -err));
  }

  // On the main loop's thread: no allocation, no waiting; a full queue drops.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const void* data = nullptr;
    std::size_t nbytes = 0;
    // A size of 0 means nothing is left to read, and then nothing may be dropped. A fragment with
    // a size but no data is a hole, which has to be dropped like any other or peek would return it
    // again.
    while (pa_stream_peek(s, &data, &nbytes) == 0 && nbytes > 0) {
      self->deliver(s, data, nbytes);
      pa_stream_drop(s);
    }
  }

  // Cuts one fragment into blocks that fit the queue, each stamped with the time its first frame
  // was captured.
  void deliver(pa_stream* s, const void* data, std::size_t nbytes) {
    pa_usec_t latency = 0;
    int negative = 0;
    // Before the first timing update there is no latency to read; the stamp then rests on the
    // arrival time alone.
    if (pa_stream_get_latency(s, &latency, &negative) != 0 || negative != 0) latency = 0;
    const std::int64_t now = video::monotonic_us();
    const std::size_t frame_bytes = 4 * std::max<std::uint32_t>(channels_, 1);
    // Measured in input bytes per kMaxValues / 2 frames, so that the stereo result fits one block
    // whatever the channel count.
    const std::size_t per_block = Block::kMaxValues / 2 * frame_bytes;
    std::size_t total_frames = nbytes / frame_bytes, done_frames = 0;
    for (std::size_t off = 0; off < nbytes; off += per_block) {
      const std::size_t len = std::min(per_block, nbytes - off);
      Block* b = queue_.begin_push();
      const std::size_t frames = len / frame_bytes;
      // A dropped block is still counted in done_frames below, so the stamps of the blocks after
      // it stay right.
      if (b != nullptr) {
        if (data == nullptr) {  // a hole in the stream: silence
          // Silence of the same length keeps the sound after the hole at its place in time.
          b->count = std::min(frames * 2, Block::kMaxValues);
          std::fill_n(b->samples.begin(), b->count, 0.0f);
        } else {
          const InputBuffer in{static_cast<const std::uint8_t*>(data) + off, len, channels_};
          b->count = io_convert(std::span<const InputBuffer>(&in, 1), false, b->samples);
        }
        // The block's sound began its duration before it reached us, plus the
        // stream's latency.
        const auto end_frames = static_cast<std::int64_t>(total_frames - done_frames - frames);
        // The sum is the number of frames from this block's start to the fragment's end. If 960
        // frames at 48 kHz came as two blocks of 480, the first would be set back 20000 µs and the
        // second 10000 µs.
        const std::int64_t dur =
            static_cast<std::int64_t>(frames + static_cast<std::size_t>(end_frames)) * 1'000'000 /
            rate_;
        // Kept at 0 or above, because the stamp is unsigned and a negative time would become a
        // huge one.
        b->host_time = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, now - static_cast<std::int64_t>(latency) - dur));
        queue_.commit();
      }
      done_frames += frames;
    }
  }

  std::unique_ptr<Pulse> pulse_;
  BlockQueue& queue_;
  pa_stream* stream_ = nullptr;
  std::uint32_t channels_ = 2;
  std::int64_t rate_ = 48000;
};

class PulseBackend final : public Backend {
 public:
  // Opens a connection for this one query and closes it on return; without a server the list is
  // empty. Sources are not asked for, as only the playing streams matter here.
  std::vector<Process> processes() override {
    auto p = Pulse::connect();
    if (!p) return {};
    return process_list(list_all(**p, false).streams, getpid(), pulse::process_facts);
  }

  std::vector<Device> devices() override {
    auto p = Pulse::connect();
    if (!p) return {};
    const Lists l = list_all(**p);
    std::vector<Device> out;
    // A name is the device's UID and must come back unchanged: one that is not
    // valid UTF-8 leaves the device out. Descriptions are repaired.
    auto add = [&](const std::string& name, const std::string& description, bool output,
                   bool is_default) {
      if (name.empty() || !quellora_text::utf8::valid(name)) return;
      out.push_back({quellora_text::utf8::repair(description), name, output, is_default});
    };
    for (const pulse::Sink& s : l.sinks) add(s.name, s.description, true, s.name == l.default_sink);
    for (const pulse::SourceInfo& s : l.sources) {
      // A monitor source carries what a sink plays, so it is not offered as an input.
      if (!s.monitor) add(s.name, s.description, false, s.name == l.default_source);
    }
    return out;
  }

  // Checks that the target exists in a fresh list, then hands the connection over to the stream,
  // which feeds `queue` from then on. `rate` has a meaning only when a stream is returned.
  std::expected<std::unique_ptr<Stream>, std::string> open(const Source& source, BlockQueue& queue,
                                                           double& rate) override {
    auto p = Pulse::connect();
    if (!p) return std::unexpected(p.error());
    const Lists l = list_all(**p);
    const std::int32_t own = getpid();
    switch (source.kind) {
      case Source::Kind::App: {
        // The pid is turned into a group, so sound from the app's other processes is taken as
        // well.
        const std::vector<Process> procs = process_list(l.streams, own, pulse::process_facts);
        const auto pid = static_cast<std::int32_t>(source.pid);
        const std::optional<std::string> group = target_group(procs, pid, pulse::process_facts);
        if (!group) {
          return std::unexpected(english() ? "that app is no longer running"
                                           : "app itu sudah tidak berjalan");
        }
        // At least one stream must exist at the start, though the selection afterwards follows the
        // group.
        if (app_streams(procs, *group).empty()) {
          return std::unexpected(
              english() ? *group + " is not registered with PulseAudio yet; play some sound first"
                        : *group + " belum terdaftar di PulseAudio; putar suaranya dulu");
        }
        rate = 48000;
        // Every stream of the group on any sink, now and as they come and go.
        return pulse::open_mixed(
            std::move(*p),
            [group = *group, own](const Lists& now) {
              // Worked out anew from the lists it is given, with its own copies of the group and
              // pid instead of references to locals of open().
              return app_streams(process_list(now.streams, own, pulse::process_facts), group);
            },
            "", queue);
      }
      case Source::Kind::Device: {
        // Only the start insists on the sink. If it disappears later, the selection below becomes
        // empty.
        if (std::ranges::none_of(l.sinks,
                                 [&](const pulse::Sink& s) { return s.name == source.uid; })) {
          return std::unexpected(english() ? "that output device no longer exists"
                                           : "output device itu sudah tidak ada");
        }
        rate = 48000;
        // Everything that plays on the sink except this process's own players.
        return pulse::open_mixed(
            std::move(*p),
            [uid = source.uid, own](const Lists& now) {
              // Looked up by name on each call, because streams refer to their sink by index while
              // the device is known by its name.
              const auto sink = std::ranges::find(now.sinks, uid, &pulse::Sink::name);
              if (sink == now.sinks.end()) return std::vector<Pick>{};
              return device_streams(now.streams, sink->index, own);
            },
            source.uid, queue);
      }
      case Source::Kind::Mic: {
        bool found = false, input = false;
        for (const pulse::SourceInfo& s : l.sources) {
          // Two flags keep two messages apart: no source of that name, and one that is only a
          // sink's monitor.
          if (s.name == source.uid) found = true, input = !s.monitor;
        }
        if (!found)
          return std::unexpected(english() ? "that input device no longer exists"
                                           : "input device itu sudah tidak ada");
        if (!input)
          return std::unexpected(english() ? "that device has no input"
                                           : "device itu tidak punya input");
        auto stream = std::make_unique<PulseStream>(std::move(*p), queue);
        auto started = stream->start(source.uid);
        // On failure the stream's destructor undoes whatever start() had set up, and closes the
        // connection.
        if (!started) return std::unexpected(started.error());
        rate = *started;
        return stream;
      }
    }
    // Reached only with a kind outside the three cases above.
    return std::unexpected(std::string("?"));
  }
};

}  // namespace

// The backend keeps no state; each of its calls makes a connection of its own.
std::shared_ptr<Backend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace quellora_capture::mac::audio
