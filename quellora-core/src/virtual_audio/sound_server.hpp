#pragma once

// The sound server as the virtual devices need it: the null sinks this node loaded, and loading
// and unloading one. The Linux layer talks to PulseAudio; tests fake it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quellora::virtual_audio {

// A null sink of ours (its sink name has `sink_prefix`), with the module that made it.
struct OwnSink {
  std::uint32_t module = 0;
  std::string description;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  virtual std::expected<std::vector<OwnSink>, std::string> own_sinks() = 0;
  // Loads module-null-sink with that argument text; the module's index.
  virtual std::expected<std::uint32_t, std::string> load_null_sink(const std::string& args) = 0;
  virtual std::expected<void, std::string> unload(std::uint32_t module) = 0;
};

// Opens a connection to the sound server (one try), or the server's error text.
using Connect = std::function<std::expected<std::unique_ptr<SoundServer>, std::string>()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

}  // namespace quellora::virtual_audio
