#pragma once

#include "node.hpp"
#include "quellora_protocol/event.hpp"

// The state events, built from the node as it stands: the replies of the
// list requests and the periodic push send the same ones.
namespace quellora::serve {

quellora_protocol::Event info_event(Node& node);
quellora_protocol::Event routes(Node& node);
// Address-added peers merged with the discovered ones.
quellora_protocol::Event peers(Node& node);
quellora_protocol::Event source_configs(Node& node);
quellora_protocol::Event pairing(Node& node);
quellora_protocol::Event fps_event(Node& node);
quellora_protocol::Event calibration_event(Node& node);
quellora_protocol::Event obs_event(Node& node);
quellora_protocol::Event obs_event(const quellora_protocol::ObsState& state);
// Whether the OBS bridge is switched on (only then is `obs` pushed).
bool obs_enabled(Node& node);

}  // namespace quellora::serve
