// Audio lists and capture over libpulse with a threaded main loop: an
// application through monitor streams of its sink inputs, an output device
// through its sink's monitor, an input device as a source.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "quellora_capture/audio.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_text/text.hpp"

namespace quellora_capture::mac::audio {
namespace {

using quellora_text::english;

std::optional<std::string> exe_path(std::int32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

// One connection with its own threaded main loop. Methods that take `Locked`
// run with the loop's lock held.
class Pulse {
 public:
  static std::expected<std::unique_ptr<Pulse>, std::string> connect() {
    auto p = std::unique_ptr<Pulse>(new Pulse());
    p->ml_ = pa_threaded_mainloop_new();
    if (p->ml_ == nullptr) return p->failed(PA_ERR_INTERNAL);
    p->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(p->ml_), "Quellora");
    if (p->ctx_ == nullptr) return p->failed(PA_ERR_INTERNAL);
    pa_context_set_state_callback(
        p->ctx_,
        [](pa_context*, void* ml) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
        },
        p->ml_);
    if (pa_context_connect(p->ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return p->failed(pa_context_errno(p->ctx_));
    }
    if (pa_threaded_mainloop_start(p->ml_) < 0) return p->failed(PA_ERR_INTERNAL);
    Lock lock(p->ml_);
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(p->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return p->failed(pa_context_errno(p->ctx_));
      pa_threaded_mainloop_wait(p->ml_);
    }
    return p;
  }

  ~Pulse() {
    if (ml_ != nullptr) pa_threaded_mainloop_stop(ml_);
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_ != nullptr) pa_threaded_mainloop_free(ml_);
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* m) : ml(m) { pa_threaded_mainloop_lock(ml); }
    ~Lock() { pa_threaded_mainloop_unlock(ml); }
    pa_threaded_mainloop* ml;
  };

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }

  // Runs one query to its end; the callbacks append to `out` and signal.
  template <class Info, class Out, class Start>
  void query(Out& out, Start start) {
    struct State {
      Out* out;
      pa_threaded_mainloop* ml;
      bool done = false;
    } st{&out, ml_};
    Lock lock(ml_);
    pa_operation* op = start(
        ctx_,
        [](pa_context*, const Info* i, int eol, void* ud) {
          auto* s = static_cast<State*>(ud);
          if (eol != 0 || i == nullptr) {
            s->done = true;
            pa_threaded_mainloop_signal(s->ml, 0);
            return;
          }
          s->out->push_back(*i);
        },
        &st);
    if (op == nullptr) return;
    while (!st.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(ml_);
    }
    pa_operation_unref(op);
  }

 private:
  Pulse() = default;
  std::unexpected<std::string> failed(int err) const {
    return std::unexpected(
        english() ? fmt::format("could not connect to PulseAudio ({})", pa_strerror(err))
                  : fmt::format("tidak tersambung ke PulseAudio ({})", pa_strerror(err)));
  }
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// Copies of what the queries report; the library's pointers die with the callback.
struct SinkInput {
  std::uint32_t index, sink;
  std::int32_t pid;
  std::string binary, name;
  bool corked;
};
struct Sink {
  std::uint32_t index;
  std::string name, description, monitor;
};
struct SourceInfo {
  std::string name, description;
  bool monitor;
};

struct Lists {
  std::vector<SinkInput> inputs;
  std::vector<Sink> sinks;
  std::vector<SourceInfo> sources;
  std::string default_sink, default_source;
};

template <class T>
struct Collect {
  std::vector<T>* v;
  void push_back(const pa_sink_input_info& i) {
    const char* pid = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const char* bin = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    const char* name = pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_NAME);
    v->push_back({i.index, i.sink, pid ? std::atoi(pid) : 0, bin ? bin : "", name ? name : "",
                  i.corked != 0});
  }
  void push_back(const pa_sink_info& i) {
    v->push_back({i.index, i.name ? i.name : "", i.description ? i.description : "",
                  i.monitor_source_name ? i.monitor_source_name : ""});
  }
  void push_back(const pa_source_info& i) {
    v->push_back({i.name ? i.name : "", i.description ? i.description : "",
                  i.monitor_of_sink != PA_INVALID_INDEX});
  }
};

Lists list_all(Pulse& p) {
  Lists l;
  Collect<SinkInput> ci{&l.inputs};
  p.query<pa_sink_input_info>(ci, [](pa_context* c, pa_sink_input_info_cb_t cb, void* ud) {
    return pa_context_get_sink_input_info_list(c, cb, ud);
  });
  Collect<Sink> cs{&l.sinks};
  p.query<pa_sink_info>(cs, [](pa_context* c, pa_sink_info_cb_t cb, void* ud) {
    return pa_context_get_sink_info_list(c, cb, ud);
  });
  Collect<SourceInfo> cr{&l.sources};
  p.query<pa_source_info>(cr, [](pa_context* c, pa_source_info_cb_t cb, void* ud) {
    return pa_context_get_source_info_list(c, cb, ud);
  });
  struct Defaults {
    std::string sink, source;
    pa_threaded_mainloop* ml;
    bool done = false;
  } d{{}, {}, p.loop()};
  {
    Pulse::Lock lock(p.loop());
    pa_operation* op = pa_context_get_server_info(
        p.context(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* s = static_cast<Defaults*>(ud);
          if (i != nullptr) {
            s->sink = i->default_sink_name ? i->default_sink_name : "";
            s->source = i->default_source_name ? i->default_source_name : "";
          }
          s->done = true;
          pa_threaded_mainloop_signal(s->ml, 0);
        },
        &d);
    if (op != nullptr) {
      while (!d.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(p.loop());
      }
      pa_operation_unref(op);
    }
  }
  l.default_sink = d.sink;
  l.default_source = d.source;
  return l;
}

Process process_of(const SinkInput& in) {
  std::string group;
  if (in.pid > 0) {
    if (auto path = exe_path(in.pid)) group = app_group(*path);
  }
  if (group.empty()) group = !in.binary.empty() ? in.binary : in.name;
  return {group, in.index, in.pid, !in.corked, in.sink};
}

// The record stream feeding the queue from the main loop's thread.
class PulseStream final : public Stream {
 public:
  PulseStream(std::unique_ptr<Pulse> pulse, BlockQueue& queue)
      : pulse_(std::move(pulse)), queue_(queue) {}
  ~PulseStream() override {
    if (stream_ != nullptr) {
      Pulse::Lock lock(pulse_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pulse_.reset();
  }

  std::expected<double, std::string> start(const std::string& device,
                                           std::optional<std::uint32_t> monitor_of) {
    Pulse::Lock lock(pulse_->loop());
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(pulse_->context(), "Quellora capture", &sample_format, nullptr);
    if (stream_ == nullptr) return start_failed(pa_context_errno(pulse_->context()));
    if (monitor_of) pa_stream_set_monitor_stream(stream_, *monitor_of);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* ml) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
        },
        pulse_->loop());
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // 10 ms fragments keep the stamp of every block close to its sound.
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
      return start_failed(pa_context_errno(pulse_->context()));
    }
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return start_failed(pa_context_errno(pulse_->context()));
      pa_threaded_mainloop_wait(pulse_->loop());
    }
    const pa_sample_spec* got = pa_stream_get_sample_spec(stream_);
    const bool is_float = got->format == PA_SAMPLE_FLOAT32LE || got->format == PA_SAMPLE_FLOAT32BE;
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
    while (pa_stream_peek(s, &data, &nbytes) == 0 && nbytes > 0) {
      self->deliver(s, data, nbytes);
      pa_stream_drop(s);
    }
  }

  void deliver(pa_stream* s, const void* data, std::size_t nbytes) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) != 0 || negative != 0) latency = 0;
    const std::int64_t now = video::monotonic_us();
    const std::size_t frame_bytes = 4 * std::max<std::uint32_t>(channels_, 1);
    const std::size_t per_block = Block::kMaxValues / 2 * frame_bytes;
    std::size_t total_frames = nbytes / frame_bytes, done_frames = 0;
    for (std::size_t off = 0; off < nbytes; off += per_block) {
      const std::size_t len = std::min(per_block, nbytes - off);
      Block* b = queue_.begin_push();
      const std::size_t frames = len / frame_bytes;
      if (b != nullptr) {
        if (data == nullptr) {  // a hole in the stream: silence
          b->count = std::min(frames * 2, Block::kMaxValues);
          std::fill_n(b->samples.begin(), b->count, 0.0f);
        } else {
          const InputBuffer in{static_cast<const std::uint8_t*>(data) + off, len, channels_};
          b->count = io_convert(std::span<const InputBuffer>(&in, 1), false, b->samples);
        }
        // The block's sound began its duration before it reached us, plus the
        // stream's latency.
        const auto end_frames = static_cast<std::int64_t>(total_frames - done_frames - frames);
        const std::int64_t dur =
            static_cast<std::int64_t>(frames + static_cast<std::size_t>(end_frames)) * 1'000'000 /
            rate_;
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
  std::vector<Process> processes() override {
    auto p = Pulse::connect();
    if (!p) return {};
    std::vector<Process> out;
    const std::int32_t own = getpid();
    for (const SinkInput& in : list_all(**p).inputs) {
      if (in.pid == own) continue;
      out.push_back(process_of(in));
    }
    return out;
  }

  std::vector<Device> devices() override {
    auto p = Pulse::connect();
    if (!p) return {};
    const Lists l = list_all(**p);
    std::vector<Device> out;
    for (const Sink& s : l.sinks)
      out.push_back({s.description, s.name, true, s.name == l.default_sink});
    for (const SourceInfo& s : l.sources) {
      if (!s.monitor) out.push_back({s.description, s.name, false, s.name == l.default_source});
    }
    return out;
  }

  std::expected<std::unique_ptr<Stream>, std::string> open(const Source& source, BlockQueue& queue,
                                                           double& rate) override {
    auto p = Pulse::connect();
    if (!p) return std::unexpected(p.error());
    const Lists l = list_all(**p);
    std::string device;
    std::optional<std::uint32_t> monitor_of;
    auto monitor_of_sink = [&](std::uint32_t index) -> std::string {
      for (const Sink& s : l.sinks)
        if (s.index == index) return s.monitor;
      return {};
    };
    switch (source.kind) {
      case Source::Kind::App: {
        std::vector<Process> procs;
        for (const SinkInput& in : l.inputs)
          if (in.pid != getpid()) procs.push_back(process_of(in));
        std::string group;
        for (const Process& pr : procs)
          if (pr.pid == static_cast<std::int32_t>(source.pid)) group = pr.group;
        if (group.empty()) {
          if (auto path = exe_path(static_cast<std::int32_t>(source.pid))) group = app_group(*path);
        }
        if (group.empty()) {
          return std::unexpected(english() ? "that app is no longer running"
                                           : "app itu sudah tidak berjalan");
        }
        // The group's first playing stream (else its first one) is captured.
        const Process* pick = nullptr;
        for (const Process& pr : procs) {
          if (pr.group != group) continue;
          if (pick == nullptr || (pr.running_output && !pick->running_output)) pick = &pr;
        }
        if (pick == nullptr) {
          return std::unexpected(
              english() ? group + " is not registered with PulseAudio yet; play some sound first"
                        : group + " belum terdaftar di PulseAudio; putar suaranya dulu");
        }
        device = monitor_of_sink(pick->sink);
        monitor_of = pick->object;
        break;
      }
      case Source::Kind::Device: {
        for (const Sink& s : l.sinks)
          if (s.name == source.uid) device = s.monitor;
        if (device.empty()) {
          return std::unexpected(english() ? "that output device no longer exists"
                                           : "output device itu sudah tidak ada");
        }
        break;
      }
      case Source::Kind::Mic: {
        bool found = false, input = false;
        for (const SourceInfo& s : l.sources) {
          if (s.name == source.uid) found = true, input = !s.monitor;
        }
        if (!found)
          return std::unexpected(english() ? "that input device no longer exists"
                                           : "input device itu sudah tidak ada");
        if (!input)
          return std::unexpected(english() ? "that device has no input"
                                           : "device itu tidak punya input");
        device = source.uid;
        break;
      }
    }
    auto stream = std::make_unique<PulseStream>(std::move(*p), queue);
    auto started = stream->start(device, monitor_of);
    if (!started) return std::unexpected(started.error());
    rate = *started;
    return stream;
  }
};

}  // namespace

std::shared_ptr<Backend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace quellora_capture::mac::audio
