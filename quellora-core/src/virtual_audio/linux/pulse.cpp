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
#include "quellora_output/pulse_link.hpp"
#include "quellora_thread/thread.hpp"
#include "virtual_audio/module_args.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace quellora::virtual_audio {

namespace {

using Link = quellora_output::PulseLink;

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
  auto link = Link::open("pulse-virtual");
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

std::vector<std::string> device_names() { return mac::present_names(connect, list_file()); }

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
        auto link = Link::open("pulse-virtual", [lost, gone, gone_mutex] {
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
