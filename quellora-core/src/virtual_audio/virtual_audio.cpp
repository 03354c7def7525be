/*
 * Keeps the sound server's null sinks in step with the list of device names in a file. A change
 * reads the list with `names`, connects through `plugin_ready`, and hands the new and the old list
 * to `set_names`, which lets `match` correct the sinks and then stores the file. `restore` runs
 * `match` alone, from the stored list. An absent list means not installed: `ensure` and `remove`
 * refuse it, and `install` creates it. Nothing here locks, so callers must run the changing
 * functions one at a time.
 */
#include "virtual_audio/virtual_audio.hpp"

#include <algorithm>
#include <cstdio>

#include "quellora_hal/device_names.hpp"
#include "quellora_protocol/json.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/text.hpp"
#include "virtual_audio/module_args.hpp"

namespace quellora::virtual_audio::mac {

namespace json = quellora_protocol::json;
namespace stored_file = quellora_protocol::stored_file;
using quellora_text::pick;

namespace {

// Eleven tries have ten pauses between them, so a server that does not answer costs 5 seconds of
// sleeping plus the tries themselves.
constexpr int ready_tries = 11;
constexpr auto ready_pause = std::chrono::milliseconds(500);

// All or nothing: one entry that is not a string rejects the whole list, not just that entry. An
// empty array is valid and means installed without devices.
std::expected<std::vector<std::string>, std::string> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  const json::Value* list = value->is_object() ? value->find("devices") : nullptr;
  if (!list || !list->is_array()) return std::unexpected(std::string("no \"devices\" list"));
  std::vector<std::string> out;
  for (auto& v : list->array) {
    if (!v.is_string()) return std::unexpected(std::string("a device name is not a string"));
    out.push_back(v.string);
  }
  return out;
}

// Writes the shape that `parse` reads, an object with a "devices" array; the two have to change
// together.
std::string text_of(const std::vector<std::string>& names) {
  json::Writer w(true);
  w.begin_object();
  w.key("devices");
  w.begin_array();
  for (auto& n : names) w.string(n);
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

std::expected<void, std::string> store(const std::filesystem::path& file,
                                       const std::vector<std::string>& names) {
  auto written = stored_file::write(file, text_of(names), stored_file::plain_mode);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

// Unloads our sinks that are not wanted (or repeat a name), then loads the missing ones.
std::expected<void, std::string> match(SoundServer& server,
                                       const std::vector<std::string>& wanted) {
  // Expects `wanted` without duplicates: `present` is not extended while loading, so a repeated
  // missing name would be loaded twice. The first failure returns at once and leaves the sinks
  // half changed.
  auto sinks = server.own_sinks();
  if (!sinks) return std::unexpected(sinks.error());
  std::vector<std::string> present;
  // With wanted {A, B} and sinks A, A, C, the first A is kept, the second A and C are unloaded,
  // and the loop below loads B. Sinks that are already right stay loaded.
  for (auto& s : *sinks) {
    bool keep = std::ranges::find(wanted, s.description) != wanted.end() &&
                std::ranges::find(present, s.description) == present.end();
    if (keep) {
      present.push_back(s.description);
    } else if (auto gone = server.unload(s.module); !gone) {
      return gone;
    }
  }
  for (auto& name : wanted)
    if (std::ranges::find(present, name) == present.end())
      if (auto made = server.load_null_sink(null_sink_args(name)); !made)
        return std::unexpected(made.error());
  return {};
}

std::string change_failed(const std::string& why) {
  return "ubah daftar device virtual (PulseAudio: " + why + ")";
}

// The stored names that can be sinks: cleaned, and without those that cannot pass safely.
std::vector<std::string> usable(const std::vector<std::string>& stored) {
  auto cleaned = quellora_hal::device_names::clean(stored);
  std::erase_if(cleaned, [](const std::string& n) { return !check_name(n); });
  return cleaned;
}

}  // namespace

std::expected<std::unique_ptr<SoundServer>, std::string> plugin_ready(const Connect& connect,
                                                                      const Sleep& sleep) {
  std::string last;
  for (int attempt = 0; attempt < ready_tries; ++attempt) {
    // Pauses before each retry, not after a failure, so neither a first success nor the last
    // failure waits.
    if (attempt > 0) sleep(ready_pause);
    auto server = connect();
    if (server) return std::move(*server);
    last = server.error();
  }
  return std::unexpected("driver audio virtual Quellora tidak dimuat PulseAudio (" + last +
                         "); coba pasang ulang");
}

std::optional<std::vector<std::string>> names(const std::filesystem::path& file) {
  return stored_file::load(file, parse, stored_file::tagged("core   :"));
}

// Each failure ends in an empty result, so a caller cannot tell "no devices" from "no answer". It
// connects once, without the retries of `plugin_ready`.
std::vector<std::string> present_names(const Connect& connect, const std::filesystem::path& file) {
  auto list = names(file);
  if (!list || list->empty()) return {};
  auto server = connect();
  if (!server) return {};
  auto sinks = (*server)->own_sinks();
  if (!sinks) return {};
  std::vector<std::string> present;
  for (auto& name : *list) {
    const bool loaded =
        std::ranges::any_of(*sinks, [&](const OwnSink& s) { return s.description == name; });
    // The stored list is used here as read, not cleaned, so a name listed twice has to be filtered
    // out.
    if (loaded && std::ranges::find(present, name) == present.end()) present.push_back(name);
  }
  return present;
}

std::expected<void, std::string> set_names(SoundServer& server, const std::filesystem::path& file,
                                           const std::vector<std::string>& wanted,
                                           const std::vector<std::string>& before) {
  auto list = quellora_hal::device_names::clean(wanted);
  // All names are checked before the first sink is touched, so a refused name needs no rollback.
  for (auto& name : list)
    if (auto ok = check_name(name); !ok) return ok;
  // Sinks first, file second: if the server refuses, the file still holds the old list. If storing
  // fails, the sinks are already changed and have to be put back.
  auto matched = match(server, list);
  if (matched) matched = store(file, list);
  // The rollback's own result is ignored, so the caller gets the error that caused it.
  if (!matched) {
    (void)match(server, quellora_hal::device_names::clean(before));
    return std::unexpected(change_failed(matched.error()));
  }
  return {};
}

std::expected<void, std::string> restore(SoundServer& server, const std::filesystem::path& file) {
  auto list = names(file);
  // Without a list this succeeds and leaves the sinks alone.
  if (!list) return {};
  return match(server, usable(*list));
}

std::expected<void, std::string> ensure(const Connect& connect, const Sleep& sleep,
                                        const std::filesystem::path& file,
                                        const std::string& name) {
  auto list = names(file);
  if (!list)
    return std::unexpected(pick(
        "the Quellora virtual audio driver is not installed; install it from the output section "
        "first",
        "driver audio virtual Quellora belum terpasang; pasang dulu dari bagian Keluaran"));
  // Checked before connecting, so a bad name is refused without going through the connection
  // retries.
  if (auto ok = check_name(name); !ok) return ok;
  auto server = plugin_ready(connect, sleep);
  if (!server) return std::unexpected(server.error());
  // A listed name takes this path without writing the file. It repairs the sinks of the whole
  // list, not only this one.
  if (std::ranges::find(*list, name) != list->end()) {
    // Listed is not enough: its sink may be gone (the sound server restarted since).
    if (auto back = match(**server, usable(*list)); !back)
      return std::unexpected("buat device virtual \"" + name +
                             "\": " + change_failed(back.error()));
    return {};
  }
  auto wanted = *list;
  wanted.push_back(name);
  if (auto set = set_names(**server, file, wanted, *list); !set)
    return std::unexpected("buat device virtual \"" + name + "\": " + set.error());
  return {};
}

std::expected<void, std::string> remove(const Connect& connect, const Sleep& sleep,
                                        const std::filesystem::path& file,
                                        const std::string& name) {
  auto list = names(file);
  if (!list)
    return std::unexpected(pick("the Quellora virtual audio driver is not installed",
                                "driver audio virtual Quellora belum terpasang"));
  auto server = plugin_ready(connect, sleep);
  if (!server) return std::unexpected(server.error());
  auto rest = *list;
  // Removes exact matches only. With {A, B}, removing A leaves {B}, and `match` in `set_names`
  // then unloads A's sink as unwanted. An unknown name returns here with sinks and file unchanged.
  if (std::erase(rest, name) == 0)
    return std::unexpected(pick("virtual device \"" + name + "\" does not exist",
                                "device virtual \"" + name + "\" tidak ada"));
  if (auto set = set_names(**server, file, rest, *list); !set)
    return std::unexpected("hapus device virtual \"" + name + "\": " + set.error());
  return {};
}

std::expected<void, std::string> install(const Connect& connect,
                                         const std::filesystem::path& file) {
  // The detailed cause goes to stderr; the user gets only a general message.
  auto failed = [](const std::string& why) {
    std::fprintf(stderr, "virtual: pemasangan gagal: %s\n", why.c_str());
    std::fflush(stderr);
    return std::unexpected(pick("driver installation was cancelled or failed",
                                "pemasangan driver dibatalkan atau gagal"));
  };
  auto server = connect();
  if (!server) return failed(server.error());
  // The trial sink's name lacks `sink_prefix`, so `own_sinks` does not count it as a device.
  auto probe = (*server)->load_null_sink(
      "sink_name=quellora_check sink_properties='device.description=\"Quellora check\"'");
  if (!probe) return failed(probe.error());
  // A trial sink that cannot be unloaded also fails the installation, before a list file is
  // created.
  if (auto gone = (*server)->unload(*probe); !gone) return failed(gone.error());
  auto list = names(file);
  // Only an absent list is created empty. Installing again keeps the stored names and brings their
  // sinks back.
  if (!list) {
    if (auto made = store(file, {}); !made) return made;
    return {};
  }
  if (auto back = restore(**server, file); !back)
    return std::unexpected(change_failed(back.error()));
  return {};
}

}  // namespace quellora::virtual_audio::mac
