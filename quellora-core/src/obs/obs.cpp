/*
 * Keeps a background connection to OBS going and passes its state out and actions in. Settings
 * come from a JSON file; a restart raises the generation number, resets the shared live state and,
 * if OBS is enabled, starts a thread with its own copy of the settings and a fresh channel. That
 * thread runs one session after another until the generation moves on, so threads are retired by
 * number. Callers take snapshots with state() and reach the running session through command(),
 * which needs an established connection.
 */
#include "obs/obs.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "config/env.hpp"
#include "obs/session.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"

namespace quellora::obs {

namespace stored_file = quellora_protocol::stored_file;
using namespace std::chrono_literals;
using quellora_protocol::ObsState;

std::string base64(std::string_view bytes) {
  // Four output characters per started group of three bytes: a 32-byte digest gives 4 * (34 / 3) =
  // 44. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator,
  // and returns the length without it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

std::string sha256_base64(std::string_view a, std::string_view b) {
  std::string joined;
  // Reserving first keeps the appends from reallocating, which could leave a copy of the password
  // in freed memory that the cleanse below does not reach.
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  OPENSSL_cleanse(joined.data(), joined.size());  // it holds the password
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

std::string auth_string(std::string_view password, std::string_view salt,
                        std::string_view challenge) {
  // The inner hash goes in as its 44 base64 characters, not as the 32 raw digest bytes.
  return sha256_base64(sha256_base64(password, salt), challenge);
}

// One OBS thread and whether it has finished (so it can be joined at once).
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Obs::Parts {
  std::filesystem::path file;
  std::shared_ptr<Clock> clock;
  ThreadStarter start_thread;
  // One restart at a time, from its generation to its thread, so a restart that loses
  // a race never leaves its channel or its reset behind. Lock order: restart, then
  // settings before live (in state()); the others alone.
  std::mutex restart_mutex;
  mutable std::mutex settings_mutex;
  Saved settings;
  std::shared_ptr<Live> live = std::make_shared<Live>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex sender_mutex;
  // Null while OBS is disabled or after a thread failed to start.
  std::shared_ptr<Channel> sender;
  std::mutex workers_mutex;
  std::vector<Worker> workers;
};

namespace {

// The OBS thread of generation `g`: connections, each end shown in `error`, 3 s apart.
void run(std::uint64_t g, std::uint16_t port, std::string password, std::shared_ptr<Live> live,
         std::shared_ptr<Channel> actions, std::shared_ptr<std::atomic<std::uint64_t>> generation,
         std::shared_ptr<Clock> clock) {
  const std::function<bool()> current = [&] { return generation->load() == g; };
  while (current()) {
    auto ended = session(port, password, *live, *actions, current, *clock);
    {
      // Checked again under the lock because restart() raises the generation before it resets the
      // state under this same lock. An outdated thread either writes before the reset, which
      // clears it, or sees the new number and leaves, so its error cannot overwrite the new state.
      std::lock_guard lock(live->mutex);
      if (!current()) break;
      ObsState& s = live->state;
      s.connected = s.streaming = s.reconnecting = s.recording = false;
      s.stream_ms = s.record_ms = 0;
      s.scenes.clear();
      s.scene.reset();
      s.error = std::move(ended);
    }
    // Thirty steps of 100 ms make the 3 s pause, cut up so that a restart or the destructor is
    // noticed after about one step.
    for (int step = 0; step < 30 && current(); ++step) clock->sleep(100ms);
  }
  actions->close();
}

}  // namespace

Obs::Obs(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

std::shared_ptr<Obs> Obs::load() { return load(env::config_dir() / "obs.json", steady_clock()); }

std::shared_ptr<Obs> Obs::load(std::filesystem::path file, std::shared_ptr<Clock> clock,
                               ThreadStarter start_thread) {
  auto parts = std::make_unique<Parts>();
  parts->start_thread = start_thread ? std::move(start_thread) : [](std::function<void()> body) {
    return quellora_thread::start("obs", std::move(body));
  };
  // An invalid file gives the defaults silently; only one that cannot be read is moved aside.
  if (auto text = stored_file::read(file, stored_file::tagged("core   :"))) {
    if (auto read = quellora_protocol::read_file<Saved>(*text)) parts->settings = std::move(*read);
    stored_file::detail::wipe(*text);
  }
  parts->file = std::move(file);
  parts->clock = std::move(clock);
  std::shared_ptr<Obs> obs(new Obs(std::move(parts)));
  // A failed start is printed, not returned: the caller still gets an object, and a later
  // configure() tries again.
  if (auto started = obs->restart(); !started) {
    std::fprintf(stderr, "OBS: %s\n", started.error().c_str());
  }
  return obs;
}

ObsState Obs::state() const {
  std::lock_guard settings(parts_->settings_mutex);
  ObsState out;
  {
    std::lock_guard live(parts_->live->mutex);
    out = parts_->live->state;
  }
  out.enabled = parts_->settings.enabled;
  out.port = parts_->settings.port;
  out.has_password = !parts_->settings.password.empty();
  return out;
}

std::expected<ObsState, std::string> Obs::configure(std::optional<bool> enabled,
                                                    std::optional<std::uint16_t> port,
                                                    std::optional<std::string> password) {
  {
    // Held across the file write too, so concurrent calls reach the file in the order they changed
    // the settings. The block ends before restart(), which locks this same mutex and would
    // deadlock.
    std::lock_guard lock(parts_->settings_mutex);
    Saved& s = parts_->settings;
    // An absent argument keeps the stored value; an empty password replaces it and so clears
    // has_password.
    if (enabled) s.enabled = *enabled;
    if (port) s.port = *port;
    if (password) s.password = std::move(*password);
    std::string text = quellora_protocol::write_indented(s);
    auto written = stored_file::write(parts_->file, text, stored_file::secret_mode);
    stored_file::detail::wipe(text);
    if (!written) return std::unexpected(written.error().text());
  }
  if (auto started = restart(); !started) return std::unexpected(started.error());
  return state();
}

std::expected<void, std::string> Obs::command(const quellora_protocol::ObsAction& action) {
  auto not_connected = [] {
    return std::unexpected(quellora_text::pick("OBS is not connected", "OBS belum tersambung"));
  };
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(parts_->live->mutex);
    if (!parts_->live->state.connected) return not_connected();
    // Read under the same lock as the connected flag, so the number given to the channel belongs
    // to the connection that was seen as up.
    connection = parts_->live->connection;
  }
  std::lock_guard lock(parts_->sender_mutex);
  if (!parts_->sender || !parts_->sender->send(connection, action)) return not_connected();
  return {};
}

std::expected<void, std::string> Obs::restart() {
  std::lock_guard restarting(parts_->restart_mutex);
  const std::uint64_t g = ++*parts_->generation;
  {
    std::lock_guard lock(parts_->live->mutex);
    parts_->live->state = ObsState{};
  }
  Saved s;
  {
    std::lock_guard lock(parts_->settings_mutex);
    s = parts_->settings;
  }
  std::shared_ptr<Channel> channel;
  if (s.enabled) channel = std::make_shared<Channel>();
  std::lock_guard lock(parts_->workers_mutex);
  // Joins just the threads that have finished, so a restart does not wait for an old session to
  // end; the rest stay listed for a later restart or the destructor.
  std::erase_if(parts_->workers, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  std::thread thread;
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (s.enabled) {
    try {
      thread = parts_->start_thread([g, s = std::move(s), live = parts_->live, channel,
                                     generation = parts_->generation, clock = parts_->clock,
                                     done]() mutable {
        run(g, s.port, std::move(s.password), live, channel, generation, clock);
        done->store(true);
      });
    } catch (const std::exception& e) {
      // The previous generation is already retired, so its channel is dropped as well and
      // command() reports OBS as not connected.
      channel.reset();
      std::lock_guard sender(parts_->sender_mutex);
      parts_->sender.reset();
      return std::unexpected(quellora_text::pick("the OBS connection could not start: ",
                                                 "sambungan OBS tidak bisa dimulai: ") +
                             e.what());
    }
  }
  {
    std::lock_guard sender(parts_->sender_mutex);
    parts_->sender = channel;
  }
  if (thread.joinable()) parts_->workers.push_back({std::move(thread), done});
  return {};
}

Obs::~Obs() {
  // Must come before the joins: a thread that still took itself for current would keep
  // reconnecting, and its join would not return.
  ++*parts_->generation;  // every thread sees that its generation has passed
  std::lock_guard lock(parts_->workers_mutex);
  for (auto& w : parts_->workers) w.thread.join();
}

}  // namespace quellora::obs
