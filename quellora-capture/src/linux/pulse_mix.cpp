#include "pulse_mix.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "mixer.hpp"
#include "quellora_capture/video.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora_capture::mac::audio::pulse {
namespace {

using namespace std::chrono_literals;

// Three threads share a capture: the main loop's thread writes the rings from
// the monitor streams' read callbacks (no allocation, no waiting there); the
// watcher opens and closes monitor streams when the server reports a change;
// the clock mixes a block every 10 ms and hands it to the queue.
class Mixed final : public Stream {
 public:
  Mixed(std::unique_ptr<Pulse> pulse, Select select, std::string hold, BlockQueue& queue)
      : pulse_(std::move(pulse)),
        select_(std::move(select)),
        hold_(std::move(hold)),
        queue_(queue) {}

  void start() {
    pulse_->on_state_change(&Mixed::wake_cb, this);
    {
      Pulse::Lock lock(pulse_->loop());
      pa_context_set_subscribe_callback(pulse_->context(), &Mixed::on_event, this);
      if (pa_operation* op =
              pa_context_subscribe(pulse_->context(),
                                   static_cast<pa_subscription_mask_t>(
                                       PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
                                   nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    sync();
    clock_ = quellora_thread::start("campur-audio", [this] { clock_loop(); });
    watcher_ = quellora_thread::start("awasi-audio", [this] { watch_loop(); });
  }

  ~Mixed() override {
    stop_ = true;
    wake_.release();
    {
      std::lock_guard lock(clock_mutex_);
      clock_cv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    if (clock_.joinable()) clock_.join();
    {
      Pulse::Lock lock(pulse_->loop());
      pa_context_set_subscribe_callback(pulse_->context(), nullptr, nullptr);
      for (auto& m : monitors_) close(*m);
      monitors_.clear();
      release_hold();
    }
    pulse_->on_state_change(nullptr, nullptr);
    pulse_.reset();
  }

 private:
  struct Monitor {
    pa_stream* stream = nullptr;
    mix::Ring* ring = nullptr;
    mix::Writer writer;
    Pick pick;
  };

  static void wake_cb(void* self) { static_cast<Mixed*>(self)->wake(); }
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<Mixed*>(self)->wake();
  }
  static void on_stream_state(pa_stream*, void* self) { static_cast<Mixed*>(self)->wake(); }

  // From the main loop's thread: a flag and a semaphore, nothing that waits.
  void wake() {
    if (!pending_.exchange(true)) wake_.release();
  }

  void watch_loop() {
    pthread_setname_np(pthread_self(), "audio-watch");
    while (!stop_) {
      // Events wake it; the periodic look covers one that never came.
      (void)wake_.try_acquire_for(2s);
      if (stop_) break;
      pending_ = false;
      sync();
    }
  }

  // Opens a monitor stream for every chosen stream that has none and closes
  // those no longer chosen or ended; the others go on untouched.
  void sync() {
    if (!pulse_->ready()) return;  // the server is gone: the clock goes on with silence
    const Lists lists = list_all(*pulse_, false);
    const std::vector<Pick> picks = select_(lists);
    Pulse::Lock lock(pulse_->loop());
    hold(lists);
    std::erase_if(monitors_, [&](const std::unique_ptr<Monitor>& m) {
      const bool good = PA_STREAM_IS_GOOD(pa_stream_get_state(m->stream));
      if (good && std::ranges::find(picks, m->pick) != picks.end()) return false;
      if (!good) failed_.insert({m->pick.index, m->pick.sink});
      close(*m);
      return true;
    });
    for (const Pick& p : picks) {
      const bool open = std::ranges::any_of(monitors_, [&](const auto& m) { return m->pick == p; });
      if (!open && !failed_.contains({p.index, p.sink})) this->open(p, lists);
    }
  }

  void open(const Pick& pick, const Lists& lists) {
    const auto sink = std::ranges::find(lists.sinks, pick.sink, &Sink::index);
    if (sink == lists.sinks.end() || sink->monitor.empty()) return;
    mix::Ring* ring = mixer_.claim();
    if (ring == nullptr) return;  // as many streams as rings: later ones are left out
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* s = pa_stream_new(pulse_->context(), "Quellora capture", &sample_format, nullptr);
    if (s == nullptr) {
      mixer_.retire(ring);
      return;
    }
    auto m = std::make_unique<Monitor>();
    m->stream = s;
    m->ring = ring;
    m->pick = pick;
    pa_stream_set_monitor_stream(s, pick.index);
    pa_stream_set_state_callback(s, &Mixed::on_stream_state, this);
    pa_stream_set_read_callback(s, &Mixed::on_read, m.get());
    // 10 ms fragments: a frame reaches its ring at most 10 ms after the
    // server mixed it.
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, sink->monitor.c_str(), &attr, flags) < 0) {
      failed_.insert({pick.index, pick.sink});
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      mixer_.retire(ring);
      return;
    }
    monitors_.push_back(std::move(m));
  }

  // With the main loop's lock held. A sink that no client asks for low latency
  // renders far ahead (a null sink up to two seconds). A player that joins it
  // is mixed in at once only while the sink can take that much back; once our
  // monitor of the player asks for 10 ms, it can take back just 10 ms, and the
  // player is heard only when the time rendered ahead has run out, seconds
  // late. A tiny record stream on the sink's monitor asking for 10 ms keeps
  // the sink rendering just in time while the capture runs, so a player that
  // joins is heard at once.
  void hold(const Lists& lists) {
    if (hold_.empty()) return;
    if (held_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(held_))) return;
    release_hold();  // failed (the sink went away): again once it is back
    const auto sink = std::ranges::find(lists.sinks, hold_, &Sink::name);
    if (sink == lists.sinks.end() || sink->monitor.empty()) return;
    // Peaks of one channel, one value per 10 ms: next to nothing to carry.
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 100, 1};
    held_ = pa_stream_new(pulse_->context(), "Quellora capture clock", &sample_format, nullptr);
    if (held_ == nullptr) return;
    pa_stream_set_read_callback(held_, &Mixed::on_hold_read, nullptr);
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    attr.fragsize = sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(held_, sink->monitor.c_str(), &attr, flags) < 0) release_hold();
  }

  void release_hold() {
    if (held_ == nullptr) return;
    pa_stream_set_read_callback(held_, nullptr, nullptr);
    pa_stream_disconnect(held_);
    pa_stream_unref(held_);
    held_ = nullptr;
  }

  static void on_hold_read(pa_stream* s, std::size_t, void*) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    while (pa_stream_peek(s, &data, &nbytes) == 0 && nbytes > 0) pa_stream_drop(s);
  }

  // With the main loop's lock held: no read callback of it runs after this.
  void close(Monitor& m) {
    pa_stream_set_read_callback(m.stream, nullptr, nullptr);
    pa_stream_set_state_callback(m.stream, nullptr, nullptr);
    pa_stream_disconnect(m.stream);
    pa_stream_unref(m.stream);
    mixer_.retire(m.ring);
  }

  // The main loop's thread: fragments into the stream's ring at the clock
  // position at which they arrive; a hole in the stream is silence.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* m = static_cast<Monitor*>(ud);
    const void* data = nullptr;
    std::size_t nbytes = 0;
    while (pa_stream_peek(s, &data, &nbytes) == 0 && nbytes > 0) {
      const std::int64_t now = mix::frame_of(video::monotonic_us());
      m->writer.push(*m->ring, now, static_cast<const float*>(data), nbytes / 8);
      pa_stream_drop(s);
    }
  }

  void clock_loop() {
    pthread_setname_np(pthread_self(), "audio-mix");
    mix::MixClock clock;
    std::array<float, 2 * mix::kBlockFrames> block{};
    std::unique_lock lock(clock_mutex_);
    while (!stop_) {
      const std::int64_t now = mix::frame_of(video::monotonic_us());
      mix::mix_due(clock, mixer_, now, block, [&](std::int64_t from) {
        Block* b = queue_.begin_push();
        if (b == nullptr) return;  // the consumer is 64 blocks behind: dropped
        std::copy(block.begin(), block.end(), b->samples.begin());
        b->count = block.size();
        // When the block's first frame reached the server's thread, just
        // after the server mixed it for playing. (The latency a monitor
        // stream reports is how far its sink renders ahead, and jumps by
        // seconds while a sink changes its latency: not subtracted.)
        b->host_time = static_cast<std::uint64_t>(std::max<std::int64_t>(0, mix::time_of(from)));
        queue_.commit();
      });
      // Next when the streams should have delivered the next block; while
      // they are late, a look every 2 ms.
      const std::int64_t wake =
          std::max(mix::time_of(clock.next_due()), video::monotonic_us() + 2000);
      const auto due = std::chrono::steady_clock::time_point(std::chrono::microseconds(wake));
      clock_cv_.wait_until(lock, due, [this] { return stop_.load(); });
    }
  }

  std::unique_ptr<Pulse> pulse_;
  Select select_;
  std::string hold_;  // the sink kept rendering just in time, if any
  pa_stream* held_ = nullptr;
  BlockQueue& queue_;
  mix::Mixer mixer_;
  // The watcher's (and, before it starts and after it ends, the owner's).
  std::vector<std::unique_ptr<Monitor>> monitors_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> failed_;  // not opened again
  std::atomic<bool> stop_{false};
  std::atomic<bool> pending_{false};
  std::counting_semaphore<1 << 20> wake_{0};
  std::mutex clock_mutex_;
  std::condition_variable clock_cv_;
  std::thread clock_, watcher_;
};

}  // namespace

std::unique_ptr<Stream> open_mixed(std::unique_ptr<Pulse> pulse, Select select, std::string hold,
                                   BlockQueue& queue) {
  auto m = std::make_unique<Mixed>(std::move(pulse), std::move(select), std::move(hold), queue);
  m->start();
  return m;
}

}  // namespace quellora_capture::mac::audio::pulse
