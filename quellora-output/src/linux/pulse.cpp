// PulseAudio layer of the audio output: a threaded main loop and context per player, sinks as
// devices (description = shown name, sink name = full text), playback through a write callback.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "quellora_output/audio.hpp"
#include "quellora_output/pulse_link.hpp"
#include "quellora_text/text.hpp"

namespace quellora_output::audio {

namespace {

constexpr std::uint32_t rate = 48000;

// One connection to the sound server with the player's queries; every call into it happens
// under the main loop's lock.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    auto link = PulseLink::open("putar-audio");
    if (!link) return std::unexpected(link.error());
    return std::unique_ptr<Connection>(new Connection(std::move(*link)));
  }

  struct Lock {
    explicit Lock(Connection& c) : inner(*c.link_) {}
    PulseLink::Lock inner;
  };

  // Call with the lock held: PulseLink::wait releases it between polls so that the loop thread can
  // deliver replies.
  bool wait(const std::function<bool()>& done) { return link_->wait(done); }
  bool run(pa_operation* op) { return link_->run(op); }
  std::string error_text() const { return link_->error_text(); }
  pa_context* ctx() const { return link_->ctx(); }

  struct Sink {
    DeviceEntry entry;
  };

  // Called with the lock held.
  std::expected<std::vector<DeviceEntry>, std::string> sinks() {
    std::vector<DeviceEntry> out;
    // Runs on the loop thread, once per sink and then once with `eol` set. It captures nothing, so
    // it converts to the C callback type, and `out` travels through the user pointer.
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      if (eol || !info) return;
      auto* list = static_cast<std::vector<DeviceEntry>*>(user);
      DeviceEntry d;
      if (info->description) d.description = info->description;
      d.full_text = info->name ? info->name : "";
      list->push_back(std::move(d));
    };
    // `out` lives in this stack frame, so the callback must not fire after run() returns; run()
    // waits for the operation and cancels it on a timeout.
    if (!run(pa_context_get_sink_info_list(ctx(), cb, &out))) return std::unexpected(error_text());
    return out;
  }

  // Call with the lock held. Empty when the query fails or the server names no default sink.
  std::optional<std::string> default_sink_name() {
    std::optional<std::string> name;
    auto cb = [](pa_context*, const pa_server_info* info, void* user) {
      if (info && info->default_sink_name)
        *static_cast<std::optional<std::string>*>(user) = info->default_sink_name;
    };
    if (!run(pa_context_get_server_info(ctx(), cb, &name))) return std::nullopt;
    return name;
  }

 private:
  explicit Connection(std::unique_ptr<PulseLink> link) : link_(std::move(link)) {}
  std::unique_ptr<PulseLink> link_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(Connection& c) : c_(c) {}
  std::expected<std::vector<DeviceEntry>, std::string> devices() override {
    Connection::Lock lock(c_);
    return c_.sinks();
  }
  std::optional<DeviceEntry> default_device() override {
    Connection::Lock lock(c_);
    auto name = c_.default_sink_name();
    if (!name) return std::nullopt;
    // The server info gives only the sink's name, so the list is fetched to get the entry with its
    // description.
    auto list = c_.sinks();
    if (!list) return std::nullopt;
    for (auto& d : *list)
      if (d.full_text == *name) return d;
    return std::nullopt;
  }

 private:
  Connection& c_;
};

// The caller's thread fills the jitter buffer through push() and the loop thread drains it in
// on_write. mu_ guards jitter_ between them; the main loop's lock guards the stream. The loop
// thread takes mu_ while already holding the main loop's lock, so code that holds mu_ must not
// take a Connection::Lock, or the two could deadlock.
class PulsePlayer final : public AudioPlayer {
 public:
  PulsePlayer(std::unique_ptr<Connection> c, std::string name, std::uint32_t target_ms)
      : conn_(std::move(c)), name_(std::move(name)), jitter_(target_ms) {}

  ~PulsePlayer() override {
    // The lock keeps on_write from running while the callbacks, which carry `this`, are detached.
    // It is released at the end of this block, before conn_ is destroyed and its loop stopped. A
    // null stream_ means open() never made one.
    if (stream_) {
      Connection::Lock lock(*conn_);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  std::expected<void, std::string> open(const std::string& sink) {
    Connection::Lock lock(*conn_);
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, rate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    auto fail_build = [&](std::string e) {
      return std::unexpected("buka " + name_ + " di " + std::to_string(rate) + " Hz: " + e);
    };
    stream_ = pa_stream_new(conn_->ctx(), "Quellora", &sample_format, &map);
    if (!stream_) return fail_build(conn_->error_text());
    // Set before connecting, because on_write may be asked for data while the wait below is still
    // going.
    pa_stream_set_write_callback(stream_, &PulsePlayer::on_write, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 48000 frames * 8 bytes * 20 / 1000 = 7680 bytes, which is 960 stereo frames. The fields set
    // to -1 leave the choice to the server.
    attr.tlength = rate * 8 * 20 / 1000;  // about 20 ms held by the server
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0)
      return fail_build(conn_->error_text());
    // Ends on failure as well as on success, so a refused stream is reported at once and only a
    // silent server runs into the timeout.
    bool ok = conn_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ok) return std::unexpected(std::string("putar audio: timeout"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected("putar audio: " + conn_->error_text());
    // Installed only after READY: a failure while opening is returned to the caller, and on_state
    // prints just the later ones.
    pa_stream_set_state_callback(stream_, &PulsePlayer::on_state, this);
    return {};
  }

  void push(std::span<const float> samples) override {
    std::lock_guard lock(mu_);
    jitter_.push(samples);
  }

  void retarget(int mode, std::uint32_t target_ms) override {
    std::size_t need = Jitter::storage_for(target_ms);
    std::vector<float> spare;
    {
      std::lock_guard lock(mu_);
      if (need <= jitter_.capacity()) {
        jitter_.retarget(mode, target_ms);
        return;
      }
    }
    spare.resize(need);  // allocated outside the lock the render callback takes
    std::lock_guard lock(mu_);
    // Samples pushed since the first lock was released are kept, as adopt() copies the ring under
    // this second lock. It hands back whichever buffer is not in use, so a ring already grown by
    // another call stays in place.
    spare = jitter_.adopt(std::move(spare));
    jitter_.retarget(mode, target_ms);
    // `spare` (the old ring) is freed after the lock is released: declared before it.
  }

  JitterStats stats() override {
    std::lock_guard lock(mu_);
    return jitter_.stats();
  }

  const std::string& name() const override { return name_; }

 private:
  // Serves the server's request in frames of 8 bytes, two floats each. Runs on the loop thread
  // with the main loop's lock held.
  static void on_write(pa_stream* s, size_t nbytes, void* user) {
    auto* self = static_cast<PulsePlayer*>(user);
    while (nbytes >= 8) {
      void* data = nullptr;
      size_t bytes = nbytes;
      // `bytes` goes in as the wanted size and may come back smaller, hence the loop.
      if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
      // Cut to whole frames: 1004 bytes become 1000. fill() then gets an even number of slots, so
      // left and right stay paired.
      bytes -= bytes % 8;
      if (bytes == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      {
        std::lock_guard lock(self->mu_);
        // fill() writes every slot, using silence when samples run short, so no stale memory is
        // played.
        self->jitter_.fill(std::span<float>(static_cast<float*>(data), bytes / 4));
      }
      if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= std::min(nbytes, bytes);
    }
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulsePlayer*>(user);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED)
      std::fprintf(stderr, "audio: %s\n", self->conn_->error_text().c_str());
  }

  std::unique_ptr<Connection> conn_;
  std::string name_;
  std::mutex mu_;
  Jitter jitter_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

// The connection that looks up the device goes on to carry the player's stream. With a named
// device a connection failure is reported in detail; without one it counts as having no output
// device.
std::expected<std::unique_ptr<AudioPlayer>, std::string> AudioPlayer::start(
    const std::optional<std::string>& device, std::uint32_t target_ms) {
  auto none = [] {
    return quellora_text::pick("there is no audio output device", "tidak ada device output audio");
  };
  auto conn = Connection::open();
  if (!conn) {
    if (device) return std::unexpected("daftar device: " + conn.error());
    return std::unexpected(none());
  }
  PulseHost host(**conn);
  DeviceEntry chosen;
  if (device) {
    auto list = host.devices();
    if (!list) return std::unexpected("daftar device: " + list.error());
    auto found = find_device(*list, *device);
    if (!found) {
      std::string t = quellora_text::pick("device \"" + *device + "\" does not exist on this PC",
                                          "device \"" + *device + "\" tidak ada di PC ini");
      return std::unexpected(t);
    }
    chosen = *found;
  } else {
    auto found = host.default_device();
    if (!found) return std::unexpected(none());
    chosen = *found;
  }
  // Moving the pointer leaves the Connection itself where it is, but from here on the player owns
  // it.
  auto player = std::make_unique<PulsePlayer>(std::move(*conn), device_name(chosen), target_ms);
  // The server connects by sink name, which is full_text; the description is only shown. On
  // failure the player's destructor releases any stream already made.
  if (auto r = player->open(chosen.full_text); !r) return std::unexpected(r.error());
  return player;
}

std::vector<std::pair<std::string, bool>> output_devices() {
  auto conn = Connection::open();
  if (!conn) return {};
  PulseHost host(**conn);
  return output_devices(host);
}

}  // namespace quellora_output::audio
