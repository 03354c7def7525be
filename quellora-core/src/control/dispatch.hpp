#pragma once

#include <cstdint>
#include <string>

#include "control/client_access.hpp"
#include "node.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

// Control request dispatch: every request kind's access class, the operation
// it runs and its one reply.
namespace quellora::serve {

enum class Access : std::uint8_t {
  open,           // always
  local_only,     // the trusted local client
  phone_capable,  // a phone, or as general
  save,           // a phone whose change the source manager allows, or as general
  general,        // the trusted local client or a logged-in peer
};

// The access class of a request kind.
Access access(const quellora_protocol::Request& request);

// Admits the request by its class and the connection, carries it out and
// returns the reply. Never fails: every refusal and failure is the reply.
quellora_protocol::Event guarded(const quellora_protocol::Request& request, Node& node,
                                 ClientAccess& access);

// Tests a phone connection's standing again (phone control still on, token
// still current) and drops it when it is gone.
void recheck_phone(Node& node, ClientAccess& access);

// The reply for a kind whose part this node does not have yet.
quellora_protocol::Event not_available(const quellora_protocol::Request& request);

}  // namespace quellora::serve
