/*
 * Carries captured sound from a backend's stream to a handler as fixed-size chunks of 48 kHz
 * stereo floats, and groups the processes that play sound into apps. A stream fills blocks of the
 * BlockQueue while AudioCapture::run takes them off on its caller's thread and passes them through
 * a Chunker, which resamples and cuts them. The queue is built for one producer and one consumer,
 * and the stream must stop before the queue is closed. AudioCapture::open and the list functions
 * without a backend argument wait through bounded, so a server that hangs holds the caller for at
 * most 10 s.
 */
#include "quellora_capture/audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "bounded.hpp"
#include "quellora_text/text.hpp"

namespace quellora_capture::mac::audio {
namespace {

using quellora_text::english;
using namespace std::chrono_literals;

// Counted in values, not frames: 960 values are 480 stereo frames, 10 ms at 48 kHz.
constexpr std::size_t kChunk = 960;

}  // namespace

BlockQueue::BlockQueue() : slots_(std::make_unique<Block[]>(kCapacity)) {}

// Producer side. Returns the slot to fill, or null when the queue is full or closed, which counts
// as a drop. A slot that is returned stays invisible to the consumer until commit().
Block* BlockQueue::begin_push() {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  // Head and tail only grow, so their difference is the number of blocks held and the modulo picks
  // the slot. The acquire pairs with release(): the consumer has finished reading a slot before it
  // is filled again.
  if (closed_.load(std::memory_order_relaxed) ||
      tail - head_.load(std::memory_order_acquire) >= kCapacity) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return &slots_[tail % kCapacity];
}

void BlockQueue::commit() {
  // The tail moves before the semaphore is raised, so a woken consumer finds the block, and the
  // release order makes its contents visible with it.
  tail_.fetch_add(1, std::memory_order_release);
  ready_.release();
}

// Consumer side. The block stays in its slot and the head does not move, so each block returned
// needs one release() after its last use and before the next wait_pop. Null means a time-out or
// the wake-up of close().
const Block* BlockQueue::wait_pop(int ms) {
  if (!ready_.try_acquire_for(std::chrono::milliseconds(ms))) return nullptr;
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;  // the wake-up of close()
  return &slots_[head % kCapacity];
}

void BlockQueue::release() { head_.fetch_add(1, std::memory_order_release); }

void BlockQueue::close() {
  closed_.store(true);
  // One permit more than there are blocks: a waiting consumer wakes at once, and one that is
  // behind still gets the queued blocks before it sees null.
  ready_.release();
}

// Turns 32-bit float input into interleaved stereo and returns the number of values written,
// always even. Mono is doubled, and of more than two channels the first two are kept. Output stops
// at the last whole pair that fits in `out`.
std::size_t io_convert(std::span<const InputBuffer> buffers, bool non_interleaved,
                       std::span<float> out) {
  if (buffers.empty()) return 0;
  const InputBuffer& b0 = buffers[0];
  std::size_t written = 0;
  auto put = [&](float l, float r) {
    if (written + 2 > out.size()) return false;
    out[written++] = l;
    out[written++] = r;
    return true;
  };
  if (buffers.size() >= 2 && non_interleaved) {
    const InputBuffer& b1 = buffers[1];
    if (b0.data == nullptr || b1.data == nullptr) return 0;
    // Pair only as many values as the shorter buffer holds.
    const std::size_t n = std::min(b0.bytes, b1.bytes) / 4;
    const auto* left = static_cast<const float*>(b0.data);
    const auto* right = static_cast<const float*>(b1.data);
    for (std::size_t i = 0; i < n && put(left[i], right[i]); ++i) {
    }
    return written;
  }
  if (b0.data == nullptr || b0.bytes < 4) return 0;
  const std::size_t n = b0.bytes / 4;
  const std::size_t c = std::max<std::uint32_t>(b0.channels, 1);
  const auto* v = static_cast<const float*>(b0.data);
  // Whole frames only: 7 values at 2 channels give 3 frames, and the last value is left out.
  for (std::size_t f = 0; (f + 1) * c <= n; ++f) {
    const float l = v[f * c];
    if (!put(l, c >= 2 ? v[f * c + 1] : l)) break;
  }
  return written;
}

std::expected<void, std::string> check_format(double rate, std::uint32_t bits, bool is_float) {
  if (rate > 0 && bits == 32 && is_float) return {};
  const std::string r =
      rate == std::floor(rate) ? fmt::format("{:.0f}", rate) : fmt::format("{}", rate);
  return std::unexpected(english()
                             ? fmt::format("unsupported audio format ({} Hz, {} bit)", r, bits)
                             : fmt::format("format audio tidak didukung ({} Hz, {} bit)", r, bits));
}

// The step is the number of input frames per output frame: 44100 Hz gives 0.91875, 96000 Hz gives
// 2. The reserve holds a remainder plus a full block grown threefold, as 16 kHz input does.
Chunker::Chunker(double input_rate) : step_(input_rate / 48000.0) {
  buffer_.reserve(2 * kChunk + Block::kMaxValues * 3);
}

void Chunker::push(std::span<const float> samples, std::uint64_t t, const Handler& handler) {
  // Input already at 48 kHz is copied without interpolation.
  if (std::abs(step_ - 1.0) < 1e-9) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  } else {
    const std::size_t m = samples.size() / 2;
    const double frames = static_cast<double>(m);
    // Linear interpolation, one input frame behind: position 0 is the last frame of the previous
    // call, held in last_, so no block edge needs a frame that has not come yet. At 24 kHz the
    // step is 0.5, and two input frames give outputs at 0, 0.5, 1 and 1.5; the one at 1.5 is
    // midway between samples 0 and 1.
    while (position_ < frames) {
      const auto i = static_cast<std::size_t>(std::floor(position_));
      const auto f = static_cast<float>(position_ - static_cast<double>(i));
      const float pl = i == 0 ? last_[0] : samples[2 * (i - 1)];
      const float pr = i == 0 ? last_[1] : samples[2 * (i - 1) + 1];
      buffer_.push_back(pl + (samples[2 * i] - pl) * f);
      buffer_.push_back(pr + (samples[2 * i + 1] - pr) * f);
      position_ += step_;
    }
    // The overshoot carries into the next call. With a step of 2 and 3 frames the loop ends at 4,
    // so the next block starts at 1.
    position_ -= frames;
    if (m > 0) {
      last_[0] = samples[2 * (m - 1)];
      last_[1] = samples[2 * (m - 1) + 1];
    }
  }
  std::size_t offset = 0;
  while (buffer_.size() - offset >= kChunk) {
    // The span points into buffer_ and is valid only during the call. 1000 values held give one
    // chunk, and 40 stay for the next push.
    handler(std::span<const float>(buffer_.data() + offset, kChunk), t);
    offset += kChunk;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The outermost bundle wins, so helpers nested in an app share its name: "/x/Foo.app/y/Bar.app/z"
// gives "Foo". Without a bundle it is the last path component, "/usr/bin/player" giving "player".
std::string app_group(std::string_view path) {
  const std::size_t app = path.find(".app/");
  if (app != std::string_view::npos) {
    const std::size_t slash = path.rfind('/', app);
    const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(from, app - from));
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<AudioApp> group_apps(const std::vector<Process>& processes) {
  std::map<std::string, AudioApp> groups;
  for (const Process& p : processes) {
    if (p.system && !p.running_output) continue;
    auto [it, inserted] = groups.try_emplace(p.group, AudioApp{p.group, p.pid, p.running_output});
    // A group's pid is its first process until one with output turns up, and that one then stays.
    // Pids 10 (silent), 11 and 12 (both playing) give 11.
    if (!inserted && p.running_output && !it->second.active) {
      it->second.pid = p.pid;
      it->second.active = true;
    }
  }
  std::vector<AudioApp> out;
  for (auto& [name, app] : groups) out.push_back(std::move(app));
  return out;
}

std::vector<AudioApp> apps(Backend& backend) { return group_apps(backend.processes()); }

std::vector<AudioApp> apps() {
  auto b = pulse_backend();
  // The lambda holds the backend itself, because after a time-out its thread may still be running.
  // A time-out looks like an empty list.
  return bounded(10s, [b] { return apps(*b); }).value_or(std::vector<AudioApp>{});
}

std::vector<Device> devices() {
  auto b = pulse_backend();
  return bounded(10s, [b] { return b->devices(); }).value_or(std::vector<Device>{});
}

AudioCapture::AudioCapture(std::shared_ptr<BlockQueue> queue, double rate)
    : queue_(std::move(queue)), rate_(rate) {}

AudioCapture::~AudioCapture() {
  stream_.reset();  // the server stops feeding the queue first
  queue_->close();
}

std::expected<std::unique_ptr<AudioCapture>, std::string> AudioCapture::open(
    std::shared_ptr<Backend> backend, const Source& source) {
  auto queue = std::make_shared<BlockQueue>();
  struct Opened {
    std::unique_ptr<Stream> stream;
    double rate = 0;
    std::string error;
  };
  auto opened = bounded(10s, [backend, queue, source] {
    auto o = std::make_shared<Opened>();
    auto s = backend->open(source, *queue, o->rate);
    if (s) {
      o->stream = std::move(*s);
    } else {
      o->error = s.error();
    }
    return o;
  });
  // Absent means the 10 s ran out; a refusal by the backend arrives as an Opened without a stream,
  // with its own text.
  if (!opened) {
    return std::unexpected(english() ? "PulseAudio did not answer" : "PulseAudio tidak menjawab");
  }
  if (!(*opened)->stream) return std::unexpected((*opened)->error);
  auto cap = std::make_unique<AudioCapture>(queue, (*opened)->rate);
  cap->stream_ = std::move((*opened)->stream);
  return cap;
}

std::expected<std::unique_ptr<AudioCapture>, std::string> AudioCapture::open(const Source& source) {
  return open(pulse_backend(), source);
}

// Runs until `stop` is set or the queue is closed, looking at `stop` about every 100 ms when no
// sound comes. What is left in the chunker at the end, less than one chunk, is not delivered.
std::expected<void, std::string> AudioCapture::run(const std::atomic<bool>& stop,
                                                   const Handler& handler) {
  Chunker chunker(rate_);
  bool seen = false;
  int waited_ms = 0;
  while (!stop.load()) {
    const Block* block = queue_->wait_pop(100);
    if (block == nullptr) {
      if (queue_->closed()) break;
      if (seen) continue;
      waited_ms += 100;
      // 50 empty waits in a row from the start are an error. Once a block has been seen, silence
      // may last for any time.
      if (waited_ms >= 5000) {
        return std::unexpected(english() ? "no audio data from PulseAudio for 5 seconds"
                                         : "tidak ada data audio dari PulseAudio dalam 5 detik");
      }
      continue;
    }
    seen = true;
    chunker.push(std::span<const float>(block->samples.data(), block->count), block->host_time,
                 handler);
    // Given back only after push, which reads the samples straight from the slot.
    queue_->release();
  }
  return {};
}

}  // namespace quellora_capture::mac::audio
