#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

// Audio lists and capture: 48 kHz interleaved stereo float in 960-value
// chunks, stamped in microseconds of CLOCK_MONOTONIC (the video clock). The
// platform layer (libpulse on Linux) sits behind `Backend`.
namespace quellora_capture::mac::audio {

// The chosen capture source: an application by process id, what plays on an
// output device, or an input device, devices by their UID (the Pulse name).
struct Source {
  enum class Kind { App, Device, Mic };
  Kind kind = Kind::App;
  std::uint32_t pid = 0;
  std::string uid;
  static Source app(std::uint32_t pid) { return {Kind::App, pid, {}}; }
  static Source device(std::string uid) { return {Kind::Device, 0, std::move(uid)}; }
  static Source mic(std::string uid) { return {Kind::Mic, 0, std::move(uid)}; }
  bool operator==(const Source&) const = default;
};

struct AudioApp {
  std::string name;
  std::int32_t pid = 0;
  bool active = false;
  bool operator==(const AudioApp&) const = default;
};

// One side of one device.
struct Device {
  std::string name;
  std::string uid;
  bool output = false;
  bool is_default = false;
  bool operator==(const Device&) const = default;
};

// One sound stream the server plays, with the process it belongs to.
struct Process {
  std::string group;         // application group name
  std::uint32_t object = 0;  // the stream's index on the server
  std::int32_t pid = 0;
  bool running_output = false;  // playing now (not paused)
  bool system = false;          // a daemon or helper of the system
  std::uint32_t sink = 0;
  bool operator==(const Process&) const = default;
};

// The data of one IO cycle, in a preallocated slot.
struct Block {
  static constexpr std::size_t kMaxValues = 8192;
  std::array<float, kMaxValues> samples{};
  std::size_t count = 0;
  std::uint64_t host_time = 0;  // microseconds of CLOCK_MONOTONIC
};

// The channel between the IO callback and `run`: 64 preallocated blocks, one
// producer and one consumer; a push never allocates or waits, and a full
// queue drops the block.
class BlockQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  BlockQueue();
  // Producer: the slot to fill, or null when full; then `commit`.
  Block* begin_push();
  void commit();
  // Consumer: waits at most `ms` for a block; null on a time-out or once closed.
  const Block* wait_pop(int ms);
  void release();
  void close();
  bool closed() const { return closed_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::unique_ptr<Block[]> slots_;
  std::atomic<std::size_t> head_{0}, tail_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::counting_semaphore<1 << 20> ready_{0};
};

// One input buffer of an IO cycle.
struct InputBuffer {
  const void* data = nullptr;
  std::size_t bytes = 0;
  std::uint32_t channels = 0;
};

// Interleaved stereo from an IO cycle's buffers into `out`; returns the values
// written. Non-interleaved left/right buffers pair up to the shorter one; mono
// becomes L = R; more channels keep the first two; an incomplete frame is left.
std::size_t io_convert(std::span<const InputBuffer> buffers, bool non_interleaved,
                       std::span<float> out);

// The format check: a positive rate and 32-bit float samples.
std::expected<void, std::string> check_format(double rate, std::uint32_t bits, bool is_float);

// Linear resampling to 48 kHz that stays continuous across blocks, and the
// cutting into 960-value chunks.
class Chunker {
 public:
  explicit Chunker(double input_rate);
  using Handler = std::function<void(std::span<const float> chunk, std::uint64_t timestamp_us)>;
  void push(std::span<const float> samples, std::uint64_t timestamp_us, const Handler& handler);

 private:
  std::vector<float> buffer_;
  double step_;
  double position_ = 0;
  float last_[2] = {0, 0};
};

// The application group of an executable path.
std::string app_group(std::string_view path);

// Applications from the process list: system processes only while they play;
// one per group in byte order of name; the pid of the first playing stream,
// else the first stream's.
std::vector<AudioApp> group_apps(const std::vector<Process>& processes);

// An open stream on the server feeding a queue, stopped when destroyed.
class Stream {
 public:
  virtual ~Stream() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<Process> processes() = 0;
  virtual std::vector<Device> devices() = 0;
  // Opens the capture of `source` into `queue`; sets `rate` to the stream's
  // sample rate.
  virtual std::expected<std::unique_ptr<Stream>, std::string> open(const Source& source,
                                                                   BlockQueue& queue,
                                                                   double& rate) = 0;
};

std::shared_ptr<Backend> pulse_backend();

std::vector<AudioApp> apps(Backend& backend);
std::vector<AudioApp> apps();
std::vector<Device> devices();

class AudioCapture {
 public:
  // Opening is bounded: a sound server that does not answer in 10 s fails.
  static std::expected<std::unique_ptr<AudioCapture>, std::string> open(
      std::shared_ptr<Backend> backend, const Source& source);
  static std::expected<std::unique_ptr<AudioCapture>, std::string> open(const Source& source);

  using Handler = Chunker::Handler;
  // Delivers chunks on the caller's thread until `stop` is set or the queue
  // closes; fails when no block came within 5 s of starting.
  std::expected<void, std::string> run(const std::atomic<bool>& stop, const Handler& handler);

  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // For tests: a capture over a queue fed by hand.
  AudioCapture(std::shared_ptr<BlockQueue> queue, double rate);

 private:
  std::shared_ptr<BlockQueue> queue_;
  std::unique_ptr<Stream> stream_;
  double rate_;
};

}  // namespace quellora_capture::mac::audio
