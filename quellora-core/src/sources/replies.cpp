#include "sources/replies.hpp"

#include <algorithm>
#include <variant>

namespace quellora::sources {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;

namespace {

template <class... E>
bool is(const proto::Event& event) {
  return (std::holds_alternative<E>(event) || ...);
}

// Events the server also sends unasked: the greeting and the state push.
bool unasked_kind(const proto::Event& e) {
  return is<ev::Info, ev::Challenge, ev::Routes, ev::Peers, ev::SourceConfigs, ev::FpsTest,
            ev::Calibration, ev::Obs, ev::Pairing>(e);
}

// Whether `event`, not an `error`, is the kind of answer `request` gets.
bool answers(const proto::Request& request, const proto::Event& event) {
  if (auto* start = std::get_if<rq::StartSend>(&request)) {
    auto* started = std::get_if<ev::Started>(&event);
    return started && started->tag == start->tag;
  }
  if (std::holds_alternative<rq::ListSources>(request)) return is<ev::Sources>(event);
  if (std::holds_alternative<rq::StopRoute>(request) ||
      std::holds_alternative<rq::RequestKeyframe>(request))
    return is<ev::Routes>(event);
  if (std::holds_alternative<rq::Auth>(request)) return is<ev::AuthOk, ev::AuthFailed>(event);
  if (std::holds_alternative<rq::PairRequest>(request)) return is<ev::PairStarted>(event);
  if (std::holds_alternative<rq::PairStep>(request)) return is<ev::PairReply>(event);
  if (std::holds_alternative<rq::PairConfirm>(request)) return is<ev::Paired>(event);
  // Requests this client does not send today: whatever is never sent unasked.
  return !unasked_kind(event);
}

}  // namespace

void Replies::sent(Ticket ticket, const proto::Request& request) {
  queue_.push_back({ticket, request});
}

std::optional<Sent> Replies::answer(const proto::Event& event) {
  // A push always sends `routes` and then `peers`; an answer is never followed by `peers`.
  auto took = std::exchange(maybe_push_, std::nullopt);
  if (is<ev::Peers>(event)) {
    if (took) queue_.push_front(std::move(*took));
    return std::nullopt;
  }
  if (queue_.empty()) return std::nullopt;
  // Any request may be refused: an error is always the oldest request's answer.
  if (is<ev::Error>(event)) {
    Sent front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }
  // A `routes` answers the oldest request only when that one asks for it; else it is a push.
  if (is<ev::Routes>(event)) {
    if (!answers(queue_.front().request, event)) return std::nullopt;
    maybe_push_ = queue_.front();
    queue_.pop_front();
    return maybe_push_;
  }
  // Other answers go to the oldest request of their kind; older ones whose own
  // answer never arrived readable are taken as answered.
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Sent& s) { return answers(s.request, event); });
  if (it == queue_.end()) return std::nullopt;
  Sent found = std::move(*it);
  queue_.erase(queue_.begin(), it + 1);
  return found;
}

}  // namespace quellora::sources
