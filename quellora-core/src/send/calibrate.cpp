/*
 * Measures how far picture and sound drift apart by matching bright flashes in captured video with
 * loud clicks in captured audio. `Calibration::start` arms the recorder for one route, the capture
 * side feeds it while a detached thread sleeps, and that thread then takes the lists, analyses
 * them and publishes the outcome in the shared state. Separately, `open` turns an app name into
 * candidate programs and a target, and starts the first that works.
 */
#include "send/calibrate.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/env.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

extern char** environ;

namespace quellora::calibrate {
namespace {

using quellora_protocol::CalibrationPhase;
using quellora_protocol::CalibrationState;
using quellora_text::pick;

// Shortest gap between two recorded clicks, so the ringing of one click is not counted again.
constexpr std::int64_t kRefractoryUs = 300'000;
// A flash and its nearest click must lie closer than this to count as a pair.
constexpr std::int64_t kMatchUs = 400'000;

}  // namespace

// Route 0 means disarmed, so a route with that number is never recorded.
void Recorder::arm(std::uint16_t route) { armed_.store(route, std::memory_order_relaxed); }

// The armed check comes before the lock, so frames of other routes cost one atomic load.
void Recorder::video(std::uint16_t route, std::int64_t time_us, float brightness) {
  const std::uint16_t a = armed();
  if (a == 0 || a != route) return;
  std::lock_guard lock(samples_mutex_);
  samples_.emplace_back(time_us, brightness);
}

void Recorder::audio(std::uint16_t route, std::int64_t time_us, std::span<const float> samples,
                     std::uint32_t channels) {
  const std::uint16_t a = armed();
  if (a == 0 || a != route) return;
  // Zero channels is treated as mono; otherwise `h * c` would stay 0 and the loop would never end.
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  std::lock_guard lock(clicks_mutex_);
  for (std::size_t h = 0; h * c < samples.size(); ++h) {
    // The last frame is cut to what is left, so a buffer that is not a multiple of the channel
    // count is not read past its end.
    const auto frame = samples.subspan(h * c, std::min(c, samples.size() - h * c));
    // One channel above 0.25 in either direction is enough; exactly 0.25 is still quiet.
    if (std::none_of(frame.begin(), frame.end(), [](float x) { return std::fabs(x) > 0.25f; })) {
      continue;
    }
    // Assumes 48 kHz: frame 4800 lies 100,000 µs after `time_us`. Multiplying before dividing
    // keeps the fraction of a second.
    const std::int64_t t = time_us + static_cast<std::int64_t>(h) * 1'000'000 / 48'000;
    // Measured from the last click kept, also across calls. After a click at 0, loud frames up to
    // and including 300,000 µs are skipped, so a sustained loud sound gives a click roughly every
    // 300 ms.
    if (!clicks_.empty() && t - clicks_.back() <= kRefractoryUs) continue;
    clicks_.push_back(t);
  }
}

// Disarms before taking the lists, so calls that start afterwards add nothing. This is the one
// place that holds both mutexes; `video` and `audio` each take just one, so they cannot deadlock
// with it.
std::pair<Samples, Clicks> Recorder::end() {
  arm(0);
  std::lock_guard s(samples_mutex_);
  std::lock_guard c(clicks_mutex_);
  return {std::exchange(samples_, {}), std::exchange(clicks_, {})};
}

std::expected<Analysis, std::string> analyze(const Samples& samples, const Clicks& clicks) {
  std::vector<std::int64_t> flashes;
  float previous = 0;
  bool first = true;
  for (const auto& [t, b] : samples) {
    // Counts only the rise to 0.5 or more: brightness 0.2, 0.7, 0.9, 0.3, 0.6 gives two flashes,
    // at 0.7 and 0.6. A first sample that is already bright counts too.
    if (b >= 0.5f && (first || previous < 0.5f)) flashes.push_back(t);
    previous = b;
    first = false;
  }
  if (flashes.empty()) {
    return std::unexpected(
        pick("no flash seen in the picture. Make sure the test video is playing and fills "
             "the captured window.",
             "kilatan tidak terlihat di gambar. Pastikan video uji diputar dan memenuhi "
             "window yang ditangkap."));
  }
  if (clicks.empty()) {
    return std::unexpected(
        pick("no click heard in the audio. Make sure the test video is not muted and this "
             "source captures its sound.",
             "klik tidak terdengar di audio. Pastikan video uji tidak di-mute dan suaranya "
             "ikut ditangkap sumber ini."));
  }
  std::vector<double> kept;
  for (std::int64_t f : flashes) {
    std::int64_t best = clicks.front();
    for (std::int64_t c : clicks) {
      if (std::llabs(f - c) < std::llabs(f - best)) best = c;  // a tie keeps the earlier click
    }
    // Positive when the flash comes after the click: a flash at 1,050,000 µs and a click at
    // 1,000,000 µs give 50.0 ms. A flash without a close click is dropped, and one click may serve
    // several flashes.
    const std::int64_t d = f - best;
    if (std::llabs(d) < kMatchUs) kept.push_back(static_cast<double>(d) / 1000.0);
  }
  const std::size_t n = kept.size();
  // At least three pairs are needed for a result.
  if (n <= 2) {
    return std::unexpected(pick("flash and click only matched " + std::to_string(n) +
                                    " times; try again with the test video playing the whole time",
                                "kilatan dan klik hanya cocok " + std::to_string(n) +
                                    " kali; ulangi dengan video uji yang terus diputar"));
  }
  std::sort(kept.begin(), kept.end());
  // The offset is the median, the upper of the two middle values when `n` is even. The spread
  // leaves out a fifth at each end so stray matches don't dominate: with 10 pairs it is `kept[7] -
  // kept[2]`, with 3 or 4 it is the full range.
  return Analysis{kept[n / 2], static_cast<std::uint32_t>(n), kept[n - n / 5 - 1] - kept[n / 5]};
}

// An empty function selects the real sleep; passing another lets a run finish without waiting.
Calibration::Calibration(Sleep sleep)
    : sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::seconds s) { std::this_thread::sleep_for(s); })) {}

// Takes the shared pointer because the detached thread keeps a copy, so the object outlives the
// run even if the caller lets go.
std::expected<void, std::string> Calibration::start(const std::shared_ptr<Calibration>& self,
                                                    std::string tag, std::uint16_t route,
                                                    std::uint32_t seconds) {
  {
    std::lock_guard lock(self->mutex_);
    if (self->state_.phase == CalibrationPhase::recording) {
      return std::unexpected(
          pick("another calibration is still running", "kalibrasi lain masih berjalan"));
    }
    // Set under the same lock as the check above, so two simultaneous starts cannot both pass it.
    // The assignment also wipes the previous run's result.
    self->state_ = CalibrationState{
        CalibrationPhase::recording, std::move(tag), std::nullopt, 0, std::nullopt, std::nullopt};
  }
  // Must come before arming, or samples left from an earlier run would mix with the new ones.
  self->recorder_->end();  // clears both lists
  self->recorder_->arm(route);
  quellora_thread::start("kalibrasi", [self, seconds] { self->finish(seconds); }).detach();
  return {};
}

void Calibration::finish(std::uint32_t seconds) {
  // A request for 0 seconds records for 3, one for 100 records for 30.
  sleep_(std::chrono::seconds(std::clamp<std::uint32_t>(seconds, 3, 30)));
  auto [samples, clicks] = recorder_->end();
  // Locked only after the sleep, so `state` and a refused `start` don't wait for the whole
  // recording.
  std::lock_guard lock(mutex_);
  auto result = analyze(samples, clicks);
  if (!result) {
    state_.phase = CalibrationPhase::failed;
    state_.error = result.error();
  } else if (result->spread_ms <= 40.0) {
    // A spread of exactly 40 ms still passes.
    state_.phase = CalibrationPhase::done;
    state_.offset_ms = result->offset_ms;
    state_.pairs = result->pairs;
    state_.spread_ms = result->spread_ms;
  } else {
    const long long spread = std::llround(result->spread_ms);
    // Pairs and spread are kept to show how uneven the run was, but no offset is given, so a
    // failed run can't be applied by mistake.
    state_.phase = CalibrationPhase::failed;
    state_.pairs = result->pairs;
    state_.spread_ms = result->spread_ms;
    state_.offset_ms.reset();
    state_.error = pick("results varied by " + std::to_string(spread) +
                            " ms between flashes; a game or another app may be loading "
                            "the PC. Try again.",
                        "hasilnya berselisih " + std::to_string(spread) +
                            " ms antar kilatan; game atau aplikasi lain mungkin membebani "
                            "PC. Ulangi.");
  }
}

CalibrationState Calibration::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<OpenPlan, std::string> open_plan(std::string_view name, std::uint16_t port) {
  std::string key;
  // Lowercases ASCII letters only, whatever the locale. This has to precede the suffix check so
  // that "VLC.EXE" ends up as "vlc".
  for (char ch : name) key += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  while (key.ends_with(".exe")) key.resize(key.size() - 4);

  // Each known key to the Linux programs that stand for it, tried in order;
  // apps without a Linux build open in the desktop's default handler.
  struct Entry {
    std::string_view key;
    bool player;
    std::vector<std::string> programs;
  };
  // Built once, on the first call. Keys must be lowercase and without ".exe", since they are
  // compared whole with the normalized name.
  static const std::vector<Entry> table = {
      {"arc", false, {"xdg-open"}},
      {"brave", false, {"brave-browser", "brave"}},
      {"opera", false, {"opera"}},
      {"chrome", false, {"google-chrome", "google-chrome-stable", "chromium"}},
      {"msedge", false, {"microsoft-edge", "microsoft-edge-stable"}},
      {"safari", false, {"xdg-open"}},
      {"firefox", false, {"firefox", "firefox-esr"}},
      {"vivaldi", false, {"vivaldi", "vivaldi-stable"}},
      {"google chrome", false, {"google-chrome", "google-chrome-stable", "chromium"}},
      {"brave browser", false, {"brave-browser", "brave"}},
      {"microsoft edge", false, {"microsoft-edge", "microsoft-edge-stable"}},
      {"vlc", true, {"vlc"}},
      {"mpv", true, {"mpv"}},
      {"iina", true, {"mpv"}},
      {"mpc-hc", true, {"vlc", "mpv", "xdg-open"}},
      {"mpc-be", true, {"vlc", "mpv", "xdg-open"}},
      {"mpc-hc64", true, {"vlc", "mpv", "xdg-open"}},
      {"mpc-be64", true, {"vlc", "mpv", "xdg-open"}},
      {"potplayer", true, {"vlc", "mpv", "xdg-open"}},
      {"potplayermini", true, {"vlc", "mpv", "xdg-open"}},
      {"potplayermini64", true, {"vlc", "mpv", "xdg-open"}},
  };
  const std::string address = "http://localhost:" + std::to_string(port) + "/calibrate";
  for (const Entry& e : table) {
    // Players get the same address with ".webm" appended, a clip they can play instead of a page.
    if (e.key == key) return OpenPlan{e.programs, e.player ? address + ".webm" : address};
  }
  return std::unexpected(pick(std::string(name) + " cannot be opened automatically. Open " +
                                  address + " in that app yourself.",
                              std::string(name) + " tidak bisa dibuka otomatis. Buka " + address +
                                  " sendiri di aplikasi itu."));
}

// `argv` must hold at least the program, as `args[0]` is what gets started. Success means the
// process was started, not that the app went on to run well.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input, output and error go to /dev/null, so the app neither reads this process's
  // input nor writes into its output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the app from this process's terminal, so Ctrl-C there does not
  // reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // Looks the program up in PATH and returns the error number itself instead of setting `errno`,
  // hence `strerror(rc)` below.
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Reaped in the background: the caller never waits for the app.
  quellora_thread::start("tunggu-proses", [pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::expected<void, std::string> open(std::string_view name, const Spawn& spawn) {
  auto plan = open_plan(name, env::control_port());
  if (!plan) return std::unexpected(plan.error());
  std::string last_error;
  for (const std::string& program : plan->programs) {
    auto started = spawn({program, plan->target});
    if (started) return {};
    // Each failure overwrites the one before: if all three programs for "chrome" fail, the caller
    // sees the error for "chromium".
    last_error = started.error();
  }
  return std::unexpected(last_error.empty() ? pick(std::string(name) + " could not be opened",
                                                   std::string(name) + " tidak bisa dibuka")
                                            : last_error);
}

}  // namespace quellora::calibrate
