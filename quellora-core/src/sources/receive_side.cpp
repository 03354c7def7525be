/*
 * Puts the ReceiveSide interface in front of the shared receive state, so callers hold the
 * interface and not the state itself. The adapter co-owns the state and keeps nothing of its own:
 * a call goes straight through to the one ReceiveShared, and adapters built on the same object see
 * each other's changes.
 */
#include "sources/receive_side.hpp"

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
  void set_sync(std::uint16_t audio_route, std::optional<std::int32_t> delay_ms,
                std::uint16_t video_route) override {
    // The test is for presence, not value: a delay of 0 still passes an AudioSync, while no delay
    // passes nullopt and leaves video_route unused.
    if (delay_ms)
      s_->set_sync(audio_route, recv::AudioSync{*delay_ms, video_route});
    else
      s_->set_sync(audio_route, std::nullopt);
  }
  void release(std::uint16_t route) override { s_->release(route); }
  RouteSnapshot snapshot(std::uint16_t route) override { return s_->snapshot(route); }
  void set_listen(std::uint16_t route, bool on) override { s_->set_listen(route, on); }
  bool listening(std::uint16_t route) override { return s_->listening(route); }
  void want_front(std::uint16_t route) override { s_->want_front(route); }
  std::set<std::uint16_t> take_keyframe_wants() override { return s_->take_keyframe_wants(); }
  // Goes to the key table inside the shared state; an absent key is handed on too.
  void set_key(std::uint16_t route, std::optional<MediaKey> key) override {
    s_->keys.set(route, std::move(key));
  }

 private:
  std::shared_ptr<recv::ReceiveShared> s_;
};

}  // namespace

std::shared_ptr<ReceiveSide> receive_side(std::shared_ptr<recv::ReceiveShared> shared) {
  return std::make_shared<Shared>(std::move(shared));
}

}  // namespace quellora::sources
