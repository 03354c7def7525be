#pragma once

#include <memory>

#include "pairing/pairing.hpp"
#include "send/routes.hpp"
#include "sources/links.hpp"

// The node's pairing state as the source manager, its clients and the
// send-route registry use it.
namespace quellora::sources {

std::shared_ptr<PairingLink> pairing_link(std::shared_ptr<pair::Pairing> pairing);

// The stream key of a logged-in peer for a decoded key nonce.
serve::StreamKeyFn stream_keys(std::shared_ptr<pair::Pairing> pairing);

}  // namespace quellora::sources
