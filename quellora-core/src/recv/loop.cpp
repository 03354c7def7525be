/*
 * Sorts frames by route number and keeps a window or player per route, opened by the first frame
 * that needs it. A failed open becomes that route's error while the loop goes on. Each turn
 * handles at most one frame and then does the upkeep: released routes are forgotten, windows are
 * raised, and about once a second the tick runs. The per-route maps share the same key, and the
 * offsets gathered while handling frames are what the tick uses to line up audio with video.
 */
#include "recv/loop.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "quellora_text/text.hpp"
#include "quellora_transport/header.hpp"

namespace quellora::recv {

namespace {

constexpr std::int64_t second_ns = 1'000'000'000;

void print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

// The clamp is done on the float, before the cast, because converting a negative float to unsigned
// is undefined. A buffer of 40 with a delay of -100 gives -60 and comes out as 20; 87.5 comes out
// as 88.
std::uint32_t clamp_target(float ms) {
  float r = std::clamp(std::round(ms), 20.0f, 1000.0f);
  return static_cast<std::uint32_t>(r);
}

Loop::Loop(FrameSource& source, std::shared_ptr<ReceiveShared> shared, VideoFactory video,
           AudioFactory audio, Clock& clock, LoopOptions options)
    : source_(source),
      shared_(std::move(shared)),
      video_factory_(std::move(video)),
      audio_factory_(std::move(audio)),
      clock_(clock),
      options_(options) {
  start_ns_ = tick_ns_ = clock_.mono_ns();
  samples_.reserve(4096);
  if (options_.verbose) print(options_.out, std::string(stats_header));
}

Loop::~Loop() {
  // Every window closes and every player stops with the loop.
  video_.clear();
  audio_.clear();
}

std::expected<void, std::string> Loop::turn() {
  auto got = source_.recv_frame(std::chrono::milliseconds(100));
  if (!got) return std::unexpected(got.error());
  if (*got) handle(**got);
  housekeeping();
  return {};
}

void Loop::run() {
  for (;;) {
    if (auto r = turn(); !r) {
      print(options_.err, "socket: " + r.error() + "\n");
      return;
    }
  }
}

// A failed open is repeated for a second instead of asking a missing display or device again for
// every frame. Each route (and each listen monitor) waits on its own failure only, so one broken
// device never holds back the routes on good ones.
template <class Open>
auto Loop::open_or_wait(Failures& failures, std::uint16_t route, Open open) -> decltype(open()) {
  const std::int64_t now = clock_.mono_ns();
  // The time of the last real attempt is left alone here, so frames arriving meanwhile cannot push
  // the retry back. After a failure at 5.0 s, a frame at 5.4 s gets the stored error and one at
  // 6.0 s tries again.
  if (auto it = failures.find(route); it != failures.end() && now - it->second.at_ns < second_ns)
    return std::unexpected(it->second.error);
  auto opened = open();
  if (opened)
    failures.erase(route);
  else
    failures[route] = Failure{opened.error(), now};
  return opened;
}

void Loop::handle(const ReceivedFrame& frame) {
  std::uint16_t route = frame.stream;
  if (shared_->closed(route)) return;  // released: what is still in flight goes nowhere
  if (options_.plain_from_loopback_only && !(frame.flags & quellora_transport::kFlagEncrypted)) {
    // Unencrypted media is only taken from this machine; anything else is dropped unseen.
    auto from = source_.source(route);
    if (!from || !from->loopback) return;
  }
  Seen& seen = seen_[route];
  seen.last_frame_ns = clock_.mono_ns();
  std::int64_t off =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(clock_.wall_us()) - frame.timestamp);
  // Keeps the smallest offset since the last statistics step, that of the least delayed frame, so
  // one late frame does not disturb the sync. Offsets of 52000, 47000 and 90000 us leave 47000.
  seen.offset_us = seen.offset_us ? std::min(*seen.offset_us, off) : off;

  std::optional<std::string> error =
      frame.kind == quellora_transport::kKindVideo ? video(frame) : audio(frame);

  Seen& s = seen_[route];
  if (!error) {
    s.error.reset();
  } else {
    // An error that repeats on each frame is printed once; a good frame clears it, so it is
    // printed again if it comes back.
    if (!s.error || *s.error != *error)
      print(options_.err, "route " + std::to_string(route) + ": " + *error + "\n");
    s.error = std::move(error);
  }
}

std::optional<std::string> Loop::video(const ReceivedFrame& frame) {
  std::uint16_t route = frame.stream;
  RouteOut reg = shared_->output_for(route, 1);
  auto* v = std::get_if<route_out::Video>(&reg);
  if (!v)
    return quellora_text::pick("this route is registered for audio but received video",
                               "route ini terdaftar untuk audio, tapi menerima video");
  auto it = video_.find(route);
  if (it != video_.end() && !(it->second.title == v->title && it->second.output == v->output)) {
    video_.erase(it);  // the old window closes before the new one opens
    it = video_.end();
  }
  if (it == video_.end()) {
    auto out =
        open_or_wait(window_failed_, route, [&] { return video_factory_(v->title, v->output); });
    if (!out) return out.error();
    it = video_.emplace(route, VideoSlot{v->title, v->output, std::nullopt, std::move(*out)}).first;
  }
  VideoSlot& slot = it->second;
  if (!slot.last_number) {
    if (!frame.keyframe) shared_->want_keyframe(route);
  } else {
    // Unsigned addition wraps, so 0 follows the highest number. After 41 the next should be 42; if
    // 44 arrives and is no keyframe, pictures it refers to may be missing and a new keyframe is
    // requested.
    std::uint32_t expected = *slot.last_number + 1;
    if (frame.frame != expected && !frame.keyframe) shared_->want_keyframe(route);
  }
  slot.last_number = frame.frame;
  auto pushed = slot.out->push(frame);
  if (!pushed) {
    shared_->want_keyframe(route);
    return pushed.error();
  }
  if (pushed->want_keyframe) shared_->want_keyframe(route);
  if (pushed->first_picture && options_.verbose)
    print(options_.out, "tampil : route " + std::to_string(route) + ", \"" + slot.title + "\"\n");
  return std::nullopt;
}

std::optional<std::string> Loop::audio(const ReceivedFrame& frame) {
  std::uint16_t route = frame.stream;
  RouteOut reg = shared_->output_for(route, 2);
  auto* a = std::get_if<route_out::Audio>(&reg);
  if (!a)
    return quellora_text::pick("this route is registered for video but received audio",
                               "route ini terdaftar untuk video, tapi menerima audio");
  auto it = audio_.find(route);
  // Erasing the slot also drops its monitor and learned sync correction; the new player starts
  // from buffer plus delay until a tick adds a correction again.
  if (it != audio_.end() && it->second.device != a->device) {
    audio_.erase(it);
    it = audio_.end();
  }
  if (it == audio_.end()) {
    std::uint32_t buffer = shared_->audio_buffer_ms.load(std::memory_order_relaxed);
    auto sync = shared_->sync_of(route);
    std::int32_t delay = sync ? sync->delay_ms : 0;
    std::uint32_t target = clamp_target(static_cast<float>(buffer) + static_cast<float>(delay));
    auto player =
        open_or_wait(player_failed_, route, [&] { return audio_factory_(a->device, target); });
    if (!player) return player.error();
    AudioSlot slot;
    slot.device = a->device;
    slot.player = std::move(*player);
    slot.buffer_ms = buffer;
    slot.delay_ms = delay;
    slot.target_ms = target;
    it = audio_.emplace(route, std::move(slot)).first;
  }
  AudioSlot& slot = it->second;
  bool listed = shared_->listening(route);
  // A route without a named device already plays on the device the monitor would open, so a second
  // player would double the sound.
  if (listed && slot.device) {
    if (!slot.monitor) {
      auto monitor = open_or_wait(monitor_failed_, route,
                                  [&] { return audio_factory_(std::nullopt, slot.target_ms); });
      if (!monitor) return monitor.error();  // this chunk is played on neither
      slot.monitor = std::move(*monitor);
    }
  } else {
    slot.monitor.reset();
  }
  // Whole stereo frames only, so an odd value count can never swap left and right.
  std::size_t values = frame.data.size() / 8 * 2;
  // A chunk of 20 bytes holds two whole frames, so four floats are kept and the last 4 bytes
  // dropped. The vector is reused between chunks, and memcpy puts no alignment demand on the
  // received bytes.
  samples_.resize(values);
  if (values) std::memcpy(samples_.data(), frame.data.data(), values * sizeof(float));
  slot.player->push(samples_);
  if (slot.monitor) slot.monitor->push(samples_);
  return std::nullopt;
}

void Loop::housekeeping() {
  // Remembered failures go too, so a route number used again may open its output at once.
  for (std::uint16_t route : shared_->take_released()) {
    video_.erase(route);
    audio_.erase(route);
    seen_.erase(route);
    baseline_.erase(route);
    window_failed_.erase(route);
    player_failed_.erase(route);
    monitor_failed_.erase(route);
  }
  for (std::uint16_t route : shared_->take_front())
    if (auto it = video_.find(route); it != video_.end()) it->second.out->bring_to_front();
  if (clock_.mono_ns() - tick_ns_ >= second_ns) tick();
}

void Loop::tick() {
  std::int64_t now = clock_.mono_ns();
  float dt = static_cast<float>(now - tick_ns_) / static_cast<float>(second_ns);
  tick_ns_ = now;
  sync_step();
  stats_step(dt);
}

void Loop::sync_step() {
  std::uint32_t buffer = shared_->audio_buffer_ms.load(std::memory_order_relaxed);
  auto sync = shared_->sync_copy();
  for (auto& [r, slot] : audio_) {
    std::int32_t delay = 0;
    // Without a sync entry, an audio route is paired with the route numbered one below it: audio 6
    // follows video 5.
    std::uint16_t v = static_cast<std::uint16_t>(r - 1);
    if (auto it = sync.find(r); it != sync.end()) {
      delay = it->second.delay_ms;
      v = it->second.video_route;
    }
    auto sv = seen_.find(v);
    auto sr = seen_.find(r);
    // Both routes need an offset gathered since the last statistics step, and the video window
    // must be open; otherwise the earlier correction stays as it is.
    if (sv != seen_.end() && sv->second.offset_us && sr != seen_.end() && sr->second.offset_us &&
        video_.contains(v)) {
      // Subtracting cancels whatever clock difference the two offsets share. Video at 90000 us and
      // audio at 40000 us differ by 50 ms, so with the fixed 15 the audio is held back 65 ms.
      float diff = static_cast<float>(*sv->second.offset_us - *sr->second.offset_us);
      float a = std::clamp(diff / 1000.0f + 15.0f, 0.0f, 150.0f);
      // The first value is taken whole, later ones move a fifth of the way: from 65 towards 85
      // gives 69.
      slot.auto_ms = slot.auto_ms ? *slot.auto_ms + (a - *slot.auto_ms) * 0.2f : a;
    }
    float sum = (static_cast<float>(buffer) + static_cast<float>(delay)) + slot.auto_ms.value_or(0);
    std::uint32_t target = clamp_target(sum);
    // Mode 0 goes with a changed buffer or delay setting and is sent even if the target stays the
    // same; mode 1 goes with a change from the automatic correction alone.
    int mode = 0;
    if (delay == slot.delay_ms && buffer == slot.buffer_ms) {
      std::int64_t change = std::int64_t{target} - std::int64_t{slot.target_ms};
      // The comparison is with the last target applied, not the last one computed, so slow drift
      // adds up until it passes 1 ms and is then sent.
      if (std::abs(change) <= 1) continue;
      mode = 1;
    }
    slot.player->retarget(mode, target);
    if (slot.monitor) slot.monitor->retarget(mode, target);
    slot.buffer_ms = buffer;
    slot.delay_ms = delay;
    slot.target_ms = target;
  }
}

void Loop::stats_step(float dt) {
  std::int64_t now = clock_.mono_ns();
  std::uint64_t seconds = static_cast<std::uint64_t>((now - start_ns_) / second_ns);
  std::map<std::uint16_t, RouteSnapshot> table;
  for (auto& [r, seen] : seen_) {
    Stats st = source_.stats(r);
    std::optional<Stats> prev;
    if (auto it = baseline_.find(r); it != baseline_.end()) prev = it->second;
    baseline_[r] = st;
    RouteSnapshot s;
    auto slot = audio_.find(r);
    bool has_audio = slot != audio_.end();
    if (has_audio) {
      auto ps = slot->second.player->stats();
      s.audio_underruns = ps.underruns;
      s.audio_buffer_ms = ps.buffered_ms;
      s.sync_auto_ms = slot->second.auto_ms;
    }
    // Whole seconds are compared: 1.9 s of silence counts as 1 and is still active, 2.0 s is not.
    s.active = (now - seen.last_frame_ns) / second_ns < 2;
    if (auto from = source_.source(r)) s.source = from->ip;
    s.offset_us = std::exchange(seen.offset_us, std::nullopt);
    s.error = seen.error;
    // Growth since the last step. Without a baseline the whole count is used, and a counter that
    // went backwards gives 0 instead of wrapping: 1200 then 1260 gives 60, 1260 then 10 gives 0.
    auto delta = [&](std::uint64_t cur, std::uint64_t Stats::*field) {
      if (!prev) return cur;
      std::uint64_t before = (*prev).*field;
      return cur >= before ? cur - before : 0;
    };
    std::uint64_t dframes = delta(st.frames, &Stats::frames);
    std::uint64_t dbytes = delta(st.bytes, &Stats::bytes);
    float rate = static_cast<float>(dframes) / dt;
    if (has_audio)
      s.audio_chunks_per_s = rate;
    else
      s.video_fps = rate;
    s.video_mbps = static_cast<float>(dbytes) * 8.0f / 1'000'000.0f / dt;
    s.frames_dropped = st.dropped;
    s.packets_lost = st.lost;
    s.packets_reordered = st.reordered;
    if (options_.verbose && st.packets > (prev ? prev->packets : 0))
      print(options_.out, stats_line(seconds, r, s));
    table.emplace(r, std::move(s));
  }
  // The whole table is swapped, so a released route disappears from the published snapshots too.
  shared_->replace_snapshots(std::move(table));
}

std::string stats_line(std::uint64_t seconds, std::uint16_t route, const RouteSnapshot& s) {
  char buf[256];
  int n = std::snprintf(
      buf, sizeof buf, "%5llu  %5u  %5.0f  %6.1f  %6llu/%-8llu  %9.0f  %9.1f  %5llu\n",
      static_cast<unsigned long long>(seconds), static_cast<unsigned>(route),
      static_cast<double>(s.video_fps), static_cast<double>(s.video_mbps),
      static_cast<unsigned long long>(s.frames_dropped),
      static_cast<unsigned long long>(s.packets_reordered),
      static_cast<double>(s.audio_chunks_per_s), static_cast<double>(s.audio_buffer_ms),
      static_cast<unsigned long long>(s.audio_underruns));
  // A negative result from snprintf becomes an empty line here rather than a huge length.
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::optional<float> Loop::auto_ms_for_test(std::uint16_t route) const {
  auto it = audio_.find(route);
  return it == audio_.end() ? std::nullopt : it->second.auto_ms;
}

std::optional<std::uint32_t> Loop::target_ms_for_test(std::uint16_t route) const {
  auto it = audio_.find(route);
  if (it == audio_.end()) return std::nullopt;
  return it->second.target_ms;
}

bool Loop::has_monitor(std::uint16_t route) const {
  auto it = audio_.find(route);
  return it != audio_.end() && it->second.monitor != nullptr;
}

}  // namespace quellora::recv
