/*
 * Turns the node's present state into protocol events, one builder per kind of event. Each call
 * takes a fresh copy or snapshot from the node's parts and keeps nothing itself. Optional parts
 * are tested before use; when one is missing, its builder returns an event with default contents,
 * so callers can send the result without checking first.
 */
#include "control/state_events.hpp"

#include <vector>

namespace quellora::serve {

namespace proto = quellora_protocol;
namespace ev = quellora_protocol::event;
using proto::Event;

Event info_event(Node& node) {
  ev::Info info;
  // The event derives from the state type, so assigning through the base reference fills the state
  // part alone.
  static_cast<proto::NodeInfo&>(info) = node.info_copy();
  return info;
}

Event routes(Node& node) { return routes(node.routes, node.receive_shared.get()); }

Event peers(Node& node) {
  std::vector<proto::Peer> discovered;
  if (node.discovery) discovered = node.discovery->peers();
  ev::Peers out;
  // Without `manual` the discovered list goes out as it is.
  out.peers = node.manual ? node.manual->merge(discovered) : std::move(discovered);
  return out;
}

Event source_configs(Node& node) {
  if (!node.sources) return ev::SourceConfigs{};
  auto [saved, status] = node.sources->snapshot();
  return ev::SourceConfigs{std::move(saved), std::move(status)};
}

Event pairing(Node& node) {
  ev::Pairing out;
  if (node.pairing) static_cast<proto::PairingState&>(out) = node.pairing->state();
  return out;
}

Event fps_event(Node& node) {
  ev::FpsTest out;
  if (node.fps) static_cast<proto::FpsTestState&>(out) = node.fps->state();
  return out;
}

Event calibration_event(Node& node) {
  ev::Calibration out;
  if (node.calibration) static_cast<proto::CalibrationState&>(out) = node.calibration->state();
  return out;
}

Event obs_event(const proto::ObsState& state) {
  ev::Obs out;
  static_cast<proto::ObsState&>(out) = state;
  return out;
}

Event obs_event(Node& node) { return obs_event(node.obs ? node.obs->state() : proto::ObsState{}); }

bool obs_enabled(Node& node) { return node.obs && node.obs->state().enabled; }

}  // namespace quellora::serve
