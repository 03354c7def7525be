// PulseAudio layer of the virtual devices: a short connection per operation (a threaded main
// loop and context), our null sinks found by their sink name, and the keeper thread that holds
// one connection open while the list file exists and restores the sinks on every (re)connect.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "config/env.hpp"
#include "quellora_thread/thread.hpp"
#include "virtual_audio/module_args.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace quellora::virtual_audio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto wait_limit = std::chrono::seconds(3);

// One connection; every call into the context happens under the main loop's lock.
class Link {
 public:
  // `on_lost` runs on the main loop's thread when a ready connection fails.
  static std::expected<std::unique_ptr<Link>, std::string> open(
      std::function<void()> on_lost = {}) {
    auto l = std::unique_ptr<Link>(new Link());
    l->on_lost_ = std::move(on_lost);
    l->loop_ = pa_threaded_mainloop_new();
    if (!l->loop_) return std::unexpected(std::string("pa_threaded_mainloop_new"));
    pa_threaded_mainloop_set_name(l->loop_, "pulse-virtual");
    if (pa_threaded_mainloop_start(l->loop_) < 0)
      return std::unexpected(std::string("pa_threaded_mainloop_start"));
    l->started_ = true;
    Lock lock(*l);
    l->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(l->loop_), "Quellora");
    if (!l->ctx_) return std::unexpected(std::string("pa_context_new"));
    // Set before connecting, so that no loss after the connection is ready goes unseen.
    pa_context_set_state_callback(l->ctx_, &Link::state_changed, l.get());
    if (pa_context_connect(l->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(l->error_text());
    bool ok = l->wait([&] {
      auto s = pa_context_get_state(l->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ok) return std::unexpected(std::string("timeout"));
    if (pa_context_get_state(l->ctx_) != PA_CONTEXT_READY) return std::unexpected(l->error_text());
    return l;
  }

  ~Link() {
    if (ctx_) {
      Lock lock(*this);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  struct Lock {
    explicit Lock(Link& l) : l(l) { pa_threaded_mainloop_lock(l.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(l.loop_); }
    Link& l;
  };

  // Polls a condition with the lock held, letting the main loop run in between; bounded.
  template <class Pred>
  bool wait(Pred done) {
    auto deadline = Clock::now() + wait_limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  bool run(pa_operation* op) {
    if (!op) return false;
    bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }
  pa_context* ctx() const { return ctx_; }

 private:
  Link() = default;
  static void state_changed(pa_context* c, void* user) {
    auto* l = static_cast<Link*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && l->on_lost_) l->on_lost_();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::function<void()> on_lost_;
};

class PulseServer final : public SoundServer {
 public:
  explicit PulseServer(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  std::expected<std::vector<OwnSink>, std::string> own_sinks() override {
    std::vector<OwnSink> out;
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      if (eol || !info || !info->name) return;
      if (std::string_view(info->name).starts_with(sink_prefix))
        static_cast<std::vector<OwnSink>*>(user)->push_back(
            {info->owner_module, info->description ? info->description : ""});
    };
    Link::Lock lock(*link_);
    if (!link_->run(pa_context_get_sink_info_list(link_->ctx(), cb, &out)))
      return std::unexpected(link_->error_text());
    return out;
  }

  std::expected<std::uint32_t, std::string> load_null_sink(const std::string& args) override {
    std::uint32_t index = PA_INVALID_INDEX;
    auto cb = [](pa_context*, std::uint32_t idx, void* user) {
      *static_cast<std::uint32_t*>(user) = idx;
    };
    Link::Lock lock(*link_);
    if (!link_->run(
            pa_context_load_module(link_->ctx(), "module-null-sink", args.c_str(), cb, &index)) ||
        index == PA_INVALID_INDEX)
      return std::unexpected(link_->error_text());
    return index;
  }

  std::expected<void, std::string> unload(std::uint32_t module) override {
    int ok = 0;
    auto cb = [](pa_context*, int success, void* user) { *static_cast<int*>(user) = success; };
    Link::Lock lock(*link_);
    if (!link_->run(pa_context_unload_module(link_->ctx(), module, cb, &ok)) || !ok)
      return std::unexpected(link_->error_text());
    return {};
  }

 private:
  std::unique_ptr<Link> link_;
};

std::expected<std::unique_ptr<SoundServer>, std::string> connect() {
  auto link = Link::open();
  if (!link) return std::unexpected(link.error());
  return std::make_unique<PulseServer>(std::move(*link));
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::filesystem::path list_file() { return env::config_dir() / "virtual_devices.json"; }

// Read-change-write of the list and the sinks, one at a time (two saves at once would
// otherwise overwrite each other).
std::mutex& change_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<std::string> device_names() {
  return mac::names(list_file()).value_or(std::vector<std::string>{});
}

bool installed() {
  std::error_code ec;
  return std::filesystem::exists(list_file(), ec);
}

std::expected<void, std::string> ensure_device(const std::string& name) {
  std::lock_guard lock(change_mutex());
  return mac::ensure(connect, real_sleep, list_file(), name);
}

std::expected<void, std::string> remove_device(const std::string& name) {
  std::lock_guard lock(change_mutex());
  return mac::remove(connect, real_sleep, list_file(), name);
}

std::expected<void, std::string> install() {
  std::lock_guard lock(change_mutex());
  return mac::install(connect, list_file());
}

void keep() {
  quellora_thread::start("jaga-virtual", [] {
    // While the list exists: hold a connection and wait, without waking, until the server goes;
    // then look again every few seconds.
    constexpr auto pause = std::chrono::seconds(3);
    for (;;) {
      if (installed()) {
        auto lost = std::make_shared<std::atomic<bool>>(false);
        auto gone = std::make_shared<std::condition_variable>();
        auto gone_mutex = std::make_shared<std::mutex>();
        auto link = Link::open([lost, gone, gone_mutex] {
          {
            std::lock_guard g(*gone_mutex);
            *lost = true;
          }
          gone->notify_all();
        });
        if (link) {
          PulseServer server(std::move(*link));
          {
            std::lock_guard lock(change_mutex());
            if (auto back = mac::restore(server, list_file()); !back) {
              std::fprintf(stderr, "virtual: pulihkan device: %s\n", back.error().c_str());
              std::fflush(stderr);
            }
          }
          std::unique_lock g(*gone_mutex);
          gone->wait(g, [&] { return lost->load(); });
        }
      }
      std::this_thread::sleep_for(pause);
    }
  }).detach();
}

}  // namespace quellora::virtual_audio
