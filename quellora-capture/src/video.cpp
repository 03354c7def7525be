#include "quellora_capture/video.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "bounded.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora_capture::mac::video {
namespace {

using namespace std::chrono_literals;
using quellora_text::english;

constexpr auto kAnswerLimit = 10s;
constexpr auto kStopLimit = 2s;
constexpr std::size_t kPoolDepth = 5;

std::string list_failed(const std::string& reason) {
  return english() ? "could not read the window list (" + reason +
                         "). Allow Quellora to open the X display (DISPLAY, XAUTHORITY), then "
                         "restart Quellora."
                   : "daftar window tidak terbaca (" + reason +
                         "). Izinkan Quellora membuka display X (DISPLAY, XAUTHORITY), lalu "
                         "jalankan ulang Quellora.";
}

// The window list, bounded like every question to the display server.
std::expected<std::vector<WindowInfo>, std::string> shareable(std::shared_ptr<Backend> backend) {
  auto answer = bounded(kAnswerLimit, [backend] { return backend->shareable(); });
  if (!answer) {
    return std::unexpected(english() ? "the X server did not answer" : "X server tidak menjawab");
  }
  if (!*answer) {
    const std::string reason =
        answer->error().empty() ? "X server tidak menjawab" : answer->error();
    return std::unexpected(list_failed(reason));
  }
  return std::move(*answer);
}

}  // namespace

std::int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

bool listable(const WindowInfo& w, std::int32_t own_pid) {
  return w.app.has_value() && w.title.has_value() && !w.title->empty() &&
         !w.title->starts_with("Quellora") && w.pid != own_pid && w.layer == 0 && w.width >= 64 &&
         w.height >= 64;
}

std::pair<std::uint32_t, std::uint32_t> capture_size(std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t scale) {
  std::uint64_t width = std::uint64_t{w} * scale, height = std::uint64_t{h} * scale;
  const std::uint64_t longer = std::max(width, height);
  if (longer > 1920) {
    width = width * 1920 / longer;
    height = height * 1920 / longer;
  }
  auto fit = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 64) & ~std::uint64_t{1});
  };
  return {fit(width), fit(height)};
}

std::chrono::steady_clock::time_point next_grab(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::microseconds interval) {
  return std::max(due + interval, now);
}

std::chrono::steady_clock::time_point change_due(std::chrono::steady_clock::time_point slot,
                                                 std::chrono::steady_clock::time_point last_change,
                                                 bool changed, std::chrono::microseconds interval) {
  if (changed) return slot;
  return std::max(slot, last_change + kStillIntervals * interval);
}

std::chrono::steady_clock::time_point next_slot(std::chrono::steady_clock::time_point slot,
                                                std::chrono::steady_clock::time_point grabbed,
                                                std::chrono::microseconds interval) {
  return std::max(slot + interval, grabbed + interval * 3 / 4);
}

std::chrono::microseconds frame_interval(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

std::expected<std::vector<MacWindow>, std::string> windows(std::shared_ptr<Backend> backend) {
  auto list = shareable(std::move(backend));
  if (!list) return std::unexpected(list.error());
  const std::int32_t own = static_cast<std::int32_t>(getpid());
  std::vector<MacWindow> out;
  for (const WindowInfo& w : *list) {
    if (listable(w, own)) out.push_back({*w.title, *w.app, w.id, w.pid});
  }
  return out;
}

std::expected<std::vector<MacWindow>, std::string> windows() { return windows(x11_backend()); }

struct VideoCapture::Run {
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Stream> stream;
  std::uint32_t width = 0, height = 0;
  std::chrono::microseconds interval{};

  std::mutex cb_mutex;
  FrameCallback cb;
  bool poisoned = false;

  // The grab thread and the delivery thread meet here: `next` holds the newest
  // grabbed frame that the callback has not taken yet.
  std::mutex mutex;
  std::condition_variable stop_cv;   // the grab thread waits for its tick
  std::condition_variable frame_cv;  // the delivery thread waits for a frame
  bool stopping = false;
  // The stream reported a change since the last grab began; at first the picture there is
  // when the capture starts, grabbed at once.
  bool changed = true;
  std::shared_ptr<PixelBuffer> next;
  std::int64_t next_pts = 0;
  std::atomic<int> running{2};
  std::atomic<std::uint64_t> skipped{0};
  std::promise<void> done;

  std::vector<std::shared_ptr<PixelBuffer>> pool;

  // A free frame of the pool, or none when the callback still holds all five.
  std::shared_ptr<PixelBuffer> free_frame() {
    for (auto& f : pool) {
      if (f.use_count() == 1) return f;
    }
    if (pool.size() >= kPoolDepth) return nullptr;
    pool.push_back(PixelBuffer::allocate(width, height));
    return pool.back();
  }

  void deliver(const std::shared_ptr<PixelBuffer>& frame, std::int64_t pts) {
    std::lock_guard lock(cb_mutex);
    if (poisoned || !cb) return;
    try {
      cb(frame, pts);
    } catch (...) {
      poisoned = true;  // a failed callback gets no later frames
    }
  }

  void finished() {
    if (running.fetch_sub(1) == 1) done.set_value();
  }

  // Grabs (and converts) on every tick while the callback may still be busy
  // with the frame before: the two overlap. A frame the callback had no time
  // for is replaced by the newer one, so a slow callback skips frames; it
  // never queues them.
  //
  // A stream that reports changes is grabbed when its picture changes (see
  // change_due), so a new picture waits for no tick; others on a steady tick.
  void grab_loop() {
    using Clock = std::chrono::steady_clock;
    const bool watched = stream->watch([this] {
      {
        std::lock_guard lock(mutex);
        changed = true;
      }
      stop_cv.notify_all();
    });
    auto due = Clock::now();
    Clock::time_point slot = due, last_change = due;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (watched) {
          for (;;) {
            if (stopping) break;
            const auto at = change_due(slot, last_change, changed, interval);
            if (Clock::now() >= at) break;
            stop_cv.wait_until(lock, at);  // a change or a stop wakes it early
          }
          if (stopping) break;
          const auto now = Clock::now();
          if (std::exchange(changed, false)) last_change = now;
          slot = next_slot(slot, now, interval);
        } else if (stop_cv.wait_until(lock, due, [this] { return stopping; })) {
          break;
        }
      }
      auto frame = free_frame();
      if (!frame) {
        skipped.fetch_add(1, std::memory_order_relaxed);
      } else if (stream->grab(*frame)) {
        const std::int64_t pts = monotonic_us();
        std::shared_ptr<PixelBuffer> replaced;
        {
          std::lock_guard lock(mutex);
          replaced = std::exchange(next, std::move(frame));
          next_pts = pts;
        }
        if (replaced) skipped.fetch_add(1, std::memory_order_relaxed);
        frame_cv.notify_one();
      }
      due = next_grab(due, std::chrono::steady_clock::now(), interval);
    }
    stream.reset();
    finished();
  }

  void deliver_loop() {
    for (;;) {
      std::shared_ptr<PixelBuffer> frame;
      std::int64_t pts = 0;
      {
        std::unique_lock lock(mutex);
        frame_cv.wait(lock, [this] { return stopping || next != nullptr; });
        if (stopping) break;
        frame = std::move(next);
        next = nullptr;
        pts = next_pts;
      }
      deliver(frame, pts);
    }
    {
      std::lock_guard lock(cb_mutex);
      cb = nullptr;  // the callback (and its encoder) ends on this thread
    }
    finished();
  }
};

VideoCapture::VideoCapture(std::shared_ptr<Run> run, std::uint32_t w, std::uint32_t h)
    : run_(std::move(run)), width_(w), height_(h) {}

std::uint64_t VideoCapture::skipped() const {
  return run_->skipped.load(std::memory_order_relaxed);
}

std::expected<std::unique_ptr<VideoCapture>, std::string> VideoCapture::start(
    std::shared_ptr<Backend> backend, std::uint32_t id, std::uint32_t fps, FrameCallback cb) {
  auto list = shareable(backend);
  if (!list) return std::unexpected(list.error());
  auto it = std::ranges::find(*list, id, &WindowInfo::id);
  if (it == list->end()) {
    return std::unexpected(english() ? "that window no longer exists; reload the source list"
                                     : "window itu sudah tidak ada; muat ulang daftar sumber");
  }
  const WindowInfo window = *it;
  const auto [width, height] = capture_size(window.width, window.height, backend->scale());

  auto opened = bounded(kAnswerLimit, [backend, window, w = width, h = height] {
    return backend->open(window, w, h);
  });
  if (!opened) {
    return std::unexpected(english() ? "window capture did not answer"
                                     : "capture window tidak menjawab");
  }
  if (!*opened) {
    return std::unexpected(
        (english() ? "window capture failed to start: " : "capture window gagal dimulai: ") +
        opened->error());
  }

  auto run = std::make_shared<Run>();
  run->backend = backend;
  run->stream = std::move(**opened);
  run->width = width;
  run->height = height;
  run->interval = frame_interval(fps);
  run->cb = std::move(cb);
  quellora_thread::start("antar-video", [run] { run->deliver_loop(); }).detach();
  quellora_thread::start("tangkap-video", [run] { run->grab_loop(); }).detach();
  return std::unique_ptr<VideoCapture>(new VideoCapture(run, width, height));
}

std::expected<std::unique_ptr<VideoCapture>, std::string> VideoCapture::start(std::uint32_t id,
                                                                              std::uint32_t fps,
                                                                              FrameCallback cb) {
  return start(x11_backend(), id, fps, std::move(cb));
}

VideoCapture::~VideoCapture() {
  std::future<void> done = run_->done.get_future();
  {
    std::lock_guard lock(run_->mutex);
    run_->stopping = true;
  }
  run_->stop_cv.notify_all();
  run_->frame_cv.notify_all();
  // A grab that hangs in the display server is left behind after 2 s.
  done.wait_for(kStopLimit);
}

}  // namespace quellora_capture::mac::video
