// SDL2 layer of the receiver's window: the main-thread loop with its task queue, and a Display
// per route that decodes on its own thread and hands the newest picture to the main thread, which
// uploads and presents it (linux/picture.*).
#include <SDL2/SDL.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "decode_state.hpp"
#include "linux/decoder.hpp"
#include "linux/picture.hpp"
#include "quellora_codec/encoder.hpp"
#include "quellora_output/param_sets.hpp"
#include "quellora_output/video.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora_output::video {

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

namespace {

// One window's drawing state. The decode thread writes `latest`; the main thread does the rest.
struct Surface {
  Uint32 id = 0;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::unique_ptr<Picture> picture;
  std::mutex mu;
  AVFrame* latest = nullptr;  // newest decoded picture, replaced unseen when the display lags
  AVFrame* converted = nullptr;
  SwsContext* sws = nullptr;
  std::atomic<bool> posted{false};
  bool show_pending = false;  // shown once its first picture is drawn
};

struct Task {
  std::function<void()> fn;
  bool done = false;
};

struct App {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task*> tasks;
  std::atomic<bool> video_ready{false};
  // Set by the main thread while it waits in SDL (a window is open): tasks then wake it with
  // an SDL event; otherwise the condition variable alone wakes it.
  std::atomic<bool> in_sdl{false};
  Uint32 wake_event = 0;
  Uint32 frame_event = 0;
  std::map<Uint32, std::shared_ptr<Surface>> surfaces;  // main thread only
};

App& app() {
  static App a;
  return a;
}

// Main thread: SDL video is started once it can be; a failure is retried at the next window.
bool ensure_video(std::string* error) {
  App& a = app();
  if (a.video_ready) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (error) *error = SDL_GetError();
    return false;
  }
  set_present_hints();
  Uint32 first = SDL_RegisterEvents(2);
  a.wake_event = first;
  a.frame_event = first + 1;
  a.video_ready = true;
  return true;
}

void wake() {
  App& a = app();
  a.cv.notify_all();
  if (a.in_sdl) {
    SDL_Event e{};
    e.type = a.wake_event;
    SDL_PushEvent(&e);
  }
}

// Runs fn on the main thread and waits for it; directly when already there.
void run_sync(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  App& a = app();
  Task t{std::move(fn)};
  {
    std::lock_guard lock(a.mu);
    a.tasks.push_back(&t);
  }
  wake();
  std::unique_lock lock(a.mu);
  a.cv.wait(lock, [&] { return t.done; });
}

void drain_tasks() {
  App& a = app();
  for (;;) {
    Task* t = nullptr;
    {
      std::lock_guard lock(a.mu);
      if (a.tasks.empty()) return;
      t = a.tasks.front();
      a.tasks.pop_front();
    }
    t->fn();
    {
      std::lock_guard lock(a.mu);
      t->done = true;
    }
    a.cv.notify_all();
  }
}

void draw(Surface& s) { s.picture->draw(); }

// Main thread: the window goes with everything drawn or kept for it.
void destroy(Surface& s) {
  app().surfaces.erase(s.id);
  s.picture.reset();
  SDL_DestroyRenderer(s.renderer);
  SDL_DestroyWindow(s.window);
  av_frame_free(&s.latest);
  av_frame_free(&s.converted);
  sws_freeContext(s.sws);
  s.sws = nullptr;
}

void present(Surface& s) {
  s.posted = false;
  AVFrame* f = av_frame_alloc();
  if (!f) return;
  {
    std::lock_guard lock(s.mu);
    av_frame_move_ref(f, s.latest);
  }
  if (f->data[0]) {
    s.picture->upload(*f);
    draw(s);
    // Mapped only now, with its first picture ready: never an empty window on screen. Drawn
    // again at once, as the hidden window's drawing is not kept.
    if (s.picture->has_picture() && s.show_pending) {
      s.show_pending = false;
      SDL_ShowWindow(s.window);
      SDL_RaiseWindow(s.window);
      draw(s);
    }
  }
  av_frame_free(&f);
}

void handle(const SDL_Event& e) {
  App& a = app();
  if (e.type == a.frame_event) {
    auto it = a.surfaces.find(static_cast<Uint32>(e.user.code));
    if (it != a.surfaces.end()) present(*it->second);
  } else if (e.type == SDL_WINDOWEVENT) {
    auto it = a.surfaces.find(e.window.windowID);
    if (it == a.surfaces.end()) return;
    switch (e.window.event) {
      case SDL_WINDOWEVENT_CLOSE:
        SDL_HideWindow(it->second->window);  // closed by hand: hidden, still decoding
        break;
      case SDL_WINDOWEVENT_EXPOSED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        draw(*it->second);
        break;
      default:
        break;
    }
  }
}

// Called on the decode thread with each new picture: keep only the newest, wake the main thread.
void offer(Surface& s, const AVFrame& frame) {
  // The decoder's own layout is uploaded as it is, by reference: no copy before the texture.
  const bool direct = uploads_directly(frame.format);
  {
    std::lock_guard lock(s.mu);
    av_frame_unref(s.latest);
    if (direct) {
      if (av_frame_ref(s.latest, &frame) < 0) return;
    } else {
      s.sws = sws_getCachedContext(
          s.sws, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
          frame.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!s.sws) return;
      AVFrame* c = s.converted;
      if (c->width != frame.width || c->height != frame.height) {
        av_frame_unref(c);
        c->format = AV_PIX_FMT_YUV420P;
        c->width = frame.width;
        c->height = frame.height;
        if (av_frame_get_buffer(c, 0) < 0) return;
      }
      if (av_frame_make_writable(c) < 0) return;
      sws_scale(s.sws, frame.data, frame.linesize, 0, frame.height, c->data, c->linesize);
      if (av_frame_ref(s.latest, c) < 0) return;
    }
  }
  App& a = app();
  if (!s.posted.exchange(true)) {
    SDL_Event e{};
    e.type = a.frame_event;
    e.user.code = static_cast<Sint32>(s.id);
    if (SDL_PushEvent(&e) != 1) s.posted = false;
  }
}

class SdlDisplay final : public Display {
 public:
  SdlDisplay(std::shared_ptr<Surface> s, std::unique_ptr<HevcDecoder> d)
      : surface_(std::move(s)), decoder_(std::move(d)) {
    thread_ = quellora_thread::start("dekode-video", [this] { decode_loop(); });
  }

  ~SdlDisplay() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    decoder_.reset();
    auto s = surface_;
    run_sync([s] { destroy(*s); });
  }

  std::expected<void, std::string> set_format(std::span<const std::uint8_t> vps,
                                              std::span<const std::uint8_t> sps,
                                              std::span<const std::uint8_t> pps) override {
    params_.clear();
    if (auto size = sps_picture_size(sps))
      threads_ = decoder_threads(*size, quellora_codec::mac::usable_cores());
    for (auto set : {vps, sps, pps}) {
      params_.insert(params_.end(), {0, 0, 0, 1});
      params_.insert(params_.end(), set.begin(), set.end());
    }
    need_params_ = true;
    return {};
  }

  bool ready() override {
    std::lock_guard lock(mu_);
    return queue_.size() < queue_limit;
  }

  bool failed() override { return state_.failed(); }

  void flush() override {
    state_.flush();
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      queue_.push_back({state_.generation(), {}, threads_});  // an empty unit is the flush mark
    }
    need_params_ = true;  // the decoder gets the sets again with the next picture
    cv_.notify_all();
  }

  void enqueue(std::vector<std::uint8_t> unit) override {
    if (need_params_) {
      unit.insert(unit.begin(), params_.begin(), params_.end());
      need_params_ = false;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back({state_.generation(), std::move(unit)});
    }
    cv_.notify_all();
  }

  std::optional<std::string> error() override { return state_.error(); }

  // The first picture is still being decoded: the window is mapped when it is drawn.
  void show() override {
    auto s = surface_;
    run_sync([s] {
      if (s->picture->has_picture()) {
        SDL_ShowWindow(s->window);
        SDL_RaiseWindow(s->window);
        draw(*s);  // the hidden window's drawing is not kept
      } else {
        s->show_pending = true;
      }
    });
  }

  void bring_to_front() override {
    auto s = surface_;
    run_sync([s] {
      SDL_RestoreWindow(s->window);
      SDL_ShowWindow(s->window);
      SDL_RaiseWindow(s->window);
      draw(*s);
    });
  }

 private:
  // Two seconds at 60 fps, a whole keyframe interval: the frames that pile up while the window
  // opens arrive in one burst and must all be decoded, as a dropped unit spoils every picture
  // after it until the next keyframe.
  static constexpr std::size_t queue_limit = 120;

  struct Item {
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> unit;
    int threads = 1;  // the flush mark's: the decoder's threads from there on
  };

  void decode_loop() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (item.unit.empty()) {
        // A new picture size can ask for other threads: a fresh decoder of those from the flush
        // on, which is where the new parameter sets and a keyframe begin. Should it not open, the
        // old one is flushed and goes on.
        if (item.threads != decoder_->threads()) {
          if (auto fresh = HevcDecoder::open(item.threads)) {
            decoder_ = std::move(*fresh);
            continue;
          }
        }
        decoder_->flush();
        continue;
      }
      auto r = decoder_->decode(item.unit, [&](const AVFrame& f) { offer(*surface_, f); });
      state_.decoded(item.generation, r ? std::nullopt : std::optional<std::string>(r.error()));
    }
  }

  std::shared_ptr<Surface> surface_;
  std::unique_ptr<HevcDecoder> decoder_;
  std::vector<std::uint8_t> params_;  // receive thread only
  int threads_ = 1;                   // receive thread only: what the current sets ask for
  bool need_params_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  DecodeState state_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<VideoSink, std::string> open_window(const std::string& title) {
  auto surface = std::make_shared<Surface>();
  std::string error;
  run_sync([&] {
    if (!ensure_video(&error)) {
      error = "buka window: " + error;
      return;
    }
    SDL_Window* w = SDL_CreateWindow(title.c_str(), 120, 120, 1280, 720,
                                     SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!w) {
      error = std::string("buka window: ") + SDL_GetError();
      return;
    }
    SDL_Renderer* r = make_renderer(w);
    if (!r) {
      error = std::string("buka window: ") + SDL_GetError();
      SDL_DestroyWindow(w);
      return;
    }
    surface->window = w;
    surface->renderer = r;
    surface->picture = std::make_unique<Picture>(r);
    surface->id = SDL_GetWindowID(w);
    surface->latest = av_frame_alloc();
    surface->converted = av_frame_alloc();
    app().surfaces[surface->id] = surface;
  });
  if (!error.empty()) return std::unexpected(error);
  auto close = [&] { run_sync([surface] { destroy(*surface); }); };
  if (!surface->latest || !surface->converted) {
    close();
    return std::unexpected(std::string("alokasi frame"));
  }
  auto decoder = HevcDecoder::open();
  if (!decoder) {
    close();
    return std::unexpected(decoder.error());
  }
  return VideoSink(std::make_unique<SdlDisplay>(surface, std::move(*decoder)));
}

// Waits for SDL events while a window is open, else only for tasks. Without a window SDL has
// nothing to wait on and would poll every millisecond, so it is left alone then.
void run_app() {
  App& a = app();
  ensure_video(nullptr);
  for (;;) {
    drain_tasks();
    bool windows = a.video_ready && !a.surfaces.empty();
    a.in_sdl = windows;
    if (windows) {
      {
        // A task queued before in_sdl was set found no SDL wait to wake: it is taken now.
        std::lock_guard lock(a.mu);
        if (!a.tasks.empty()) continue;
      }
      SDL_Event e;
      if (SDL_WaitEvent(&e)) {
        handle(e);
        while (SDL_PollEvent(&e)) handle(e);
      } else {
        std::unique_lock lock(a.mu);  // SDL failed to wait: no busy loop
        a.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !a.tasks.empty(); });
      }
    } else {
      std::unique_lock lock(a.mu);
      a.cv.wait(lock, [&] { return !a.tasks.empty(); });
    }
  }
}

}  // namespace quellora_output::video
