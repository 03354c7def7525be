/*
 * Passes new parameter sets to the display, then queues what is left of the unit as picture data,
 * and tells the caller what became of it.
 */
#include "quellora_output/video.hpp"

namespace quellora_output::video {

VideoSink::VideoSink(std::unique_ptr<Display> display) : display_(std::move(display)) {}

std::expected<SinkOutcome, std::string> VideoSink::push(std::span<const std::uint8_t> unit) {
  if (params_.observe(unit) && params_.vps && params_.sps && params_.pps) {
    // Configure the decoder first; on failure the previous sets stay in use.
    if (auto r = display_->set_format(*params_.vps, *params_.sps, *params_.pps); !r)
      return std::unexpected(r.error());
    have_format_ = true;
    // Comes after set_format, as SdlDisplay's flush mark carries the thread count chosen there.
    display_->flush();
  }
  if (!have_format_) return SinkOutcome::Waiting;
  auto picture = picture_units(unit);
  if (picture.empty()) return SinkOutcome::Shown;
  if (!display_->ready()) return SinkOutcome::NotReady;
  // Read before the flush, which clears the failure that this push still has to return.
  bool failed = display_->failed();
  if (failed) display_->flush();
  display_->enqueue(std::move(picture));
  if (!shown_) {
    shown_ = true;
    display_->show();
  }
  return failed ? SinkOutcome::Failed : SinkOutcome::Shown;
}

}  // namespace quellora_output::video
