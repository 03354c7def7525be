/*
 * Keeps the state of one frame-rate test. On this platform a start that passes the busy check
 * drops the old marks and result file and ends as failed, with the same text stored in the state
 * and returned to the caller. State and marks each have a mutex, and the two are taken one after
 * the other, never nested, so there is no lock order to get wrong.
 */
#include "send/fps.hpp"

#include "quellora_text/text.hpp"

namespace quellora::fps {

using quellora_protocol::FpsPhase;
using quellora_text::pick;

std::expected<void, std::string> FpsTest::start(const std::string& process) {
  {
    std::lock_guard lock(state_mutex_);
    if (state_.phase == FpsPhase::recording || state_.phase == FpsPhase::analyzing) {
      return std::unexpected(
          pick("another FPS test is still running", "uji FPS lain masih berjalan"));
    }
    state_ = {FpsPhase::recording, process, std::nullopt, std::nullopt, std::nullopt};
  }
  {
    std::lock_guard lock(marks_mutex_);
    marks_.clear();
  }
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, and the result is dropped
  // because the outcome below is the same.
  std::filesystem::remove(dir_ / "fps-test.csv", ignored);
  const std::string text =
      pick("the FPS test only runs on Windows", "uji FPS hanya ada di Windows");
  std::lock_guard lock(state_mutex_);
  state_.phase = FpsPhase::failed;
  state_.error = text;
  return std::unexpected(text);
}

std::expected<void, std::string> FpsTest::mark(std::optional<std::string> label) {
  {
    std::lock_guard lock(state_mutex_);
    if (state_.phase != FpsPhase::recording) {
      return std::unexpected(
          pick("no FPS test is recording", "tidak ada uji FPS yang sedang merekam"));
    }
    state_.label = label;
  }
  std::lock_guard marks(marks_mutex_);  // never while the state lock is held
  marks_.emplace_back(0, std::move(label));
  return {};
}

quellora_protocol::FpsTestState FpsTest::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

}  // namespace quellora::fps
