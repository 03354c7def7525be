/*
 * Lets code that knows only the `ReceiveSide` interface work on a `recv::ReceiveShared`. The
 * adapter keeps no state but its pointer, so adapters built on the same object act on the same
 * routes. Setters translate plain arguments into the `recv` types, with nullopt as the way to
 * clear a setting, and reads go straight through.
 */
#include "sources_receive.hpp"

namespace quellora::sources {

namespace {

class Shared final : public ReceiveSide {
 public:
  explicit Shared(std::shared_ptr<recv::ReceiveShared> s) : s_(std::move(s)) {}

  void set_video(std::uint16_t route, const std::string& title,
                 const quellora_protocol::VideoOutput& output) override {
    s_->set_output(route, recv::RouteOut{recv::route_out::Video{title, output}});
  }
  void set_audio(std::uint16_t route, const std::optional<std::string>& device) override {
    s_->set_output(route, recv::RouteOut{recv::route_out::Audio{device}});
  }
  void clear_output(std::uint16_t route) override { s_->set_output(route, std::nullopt); }
  // Without a delay the route's sync setting is cleared and `video_route` is ignored. A delay of 0
  // is still a setting: the test is for presence, not for a nonzero value.
  void set_sync(std::uint16_t audio_route, std::optional<std::int32_t> delay_ms,
                std::uint16_t video_route) override {
    if (delay_ms)
      s_->set_sync(audio_route, recv::AudioSync{*delay_ms, video_route});
    else
      s_->set_sync(audio_route, std::nullopt);
  }
  void release(std::uint16_t route) override { s_->release(route); }
  // Copied field by field between two separate types: a field added to `RouteSnapshot` keeps its
  // default here until a line for it is added.
  RouteSnapshot snapshot(std::uint16_t route) override {
    auto r = s_->snapshot(route);
    RouteSnapshot out;
    out.offset_us = r.offset_us;
    out.source = r.source;
    out.error = r.error;
    out.sync_auto_ms = r.sync_auto_ms;
    out.frames_dropped = r.frames_dropped;
    out.packets_lost = r.packets_lost;
    out.packets_reordered = r.packets_reordered;
    out.audio_underruns = r.audio_underruns;
    out.video_fps = r.video_fps;
    out.video_mbps = r.video_mbps;
    out.audio_chunks_per_s = r.audio_chunks_per_s;
    out.audio_buffer_ms = r.audio_buffer_ms;
    out.active = r.active;
    return out;
  }
  void set_listen(std::uint16_t route, bool on) override { s_->set_listen(route, on); }
  bool listening(std::uint16_t route) override { return s_->listening(route); }
  void want_front(std::uint16_t route) override { s_->want_front(route); }
  std::set<std::uint16_t> take_keyframe_wants() override { return s_->take_keyframe_wants(); }
  // Goes to the `keys` member directly, unlike the other setters. An empty `key` is passed on as
  // it is.
  void set_key(std::uint16_t route, std::optional<MediaKey> key) override {
    s_->keys.set(route, std::move(key));
  }

 private:
  // Shared ownership: the receive state lives at least as long as this adapter.
  std::shared_ptr<recv::ReceiveShared> s_;
};

}  // namespace

std::shared_ptr<ReceiveSide> receive_side(std::shared_ptr<recv::ReceiveShared> shared) {
  return std::make_shared<Shared>(std::move(shared));
}

}  // namespace quellora::sources
