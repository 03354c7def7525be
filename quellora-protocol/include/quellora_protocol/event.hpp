/*
 * Defines the events as plain structs and describes to the JSON layer how each is read and
 * written. A struct with its own fields has a json_spec overload that ties member pointers to wire
 * names, while one that derives from a record names that record as carried_record. The Event
 * variant joins the kinds, and a tagged spec gives each its wire tag by position. The variant and
 * the tag list must therefore keep the same order and length.
 */
#pragma once

// `Event`: the message a core node's control server sends to a client, one
// struct per kind in namespace `quellora_protocol::event`, in the order of the
// kind list. A kind that carries a record derives from it (`event::Info` is a
// `NodeInfo`) and is written with the record's members after the tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_protocol/records.hpp"

namespace quellora_protocol {

namespace event {

// Has no json_spec beside it, since the fields are those of the base. The defaulted comparison
// includes the base, so two events are equal when their records are.
struct Info : NodeInfo {
  using carried_record = NodeInfo;
  bool operator==(const Info&) const = default;
};
// The base is written with its namespace because plain Sources would name this struct itself.
struct Sources : quellora_protocol::Sources {
  using carried_record = quellora_protocol::Sources;
  bool operator==(const Sources&) const = default;
};
struct Peers {
  std::vector<Peer> peers;
  bool operator==(const Peers&) const = default;
};
// The wire name and the member are given separately: renaming the C++ member leaves the JSON as it
// is, while changing the string breaks peers that use the old name.
constexpr auto json_spec(std::type_identity<Peers>) {
  return record<Peers>("", field("peers", &Peers::peers));
}
struct Routes {
  std::vector<RouteInfo> routes;
  bool operator==(const Routes&) const = default;
};
constexpr auto json_spec(std::type_identity<Routes>) {
  return record<Routes>("", field("routes", &Routes::routes));
}
// tag is the only field here marked as optional. std::optional keeps a missing tag apart from an
// empty one.
struct Started {
  std::uint32_t route_id = 0;
  std::optional<std::string> tag;
  bool operator==(const Started&) const = default;
};
constexpr auto json_spec(std::type_identity<Started>) {
  return record<Started>("", field("route_id", &Started::route_id),
                         field("tag", &Started::tag, Presence::optional));
}
// As with Sources, the qualified base avoids naming the struct being declared.
struct Outputs : quellora_protocol::Outputs {
  using carried_record = quellora_protocol::Outputs;
  bool operator==(const Outputs&) const = default;
};
// Two separate lists. Nothing in the type keeps them equal in length or order, so an index into
// one need not fit the other.
struct SourceConfigs {
  std::vector<SourceConfig> sources;
  std::vector<SourceStatus> status;
  bool operator==(const SourceConfigs&) const = default;
};
constexpr auto json_spec(std::type_identity<SourceConfigs>) {
  return record<SourceConfigs>("", field("sources", &SourceConfigs::sources),
                               field("status", &SourceConfigs::status));
}
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
constexpr auto json_spec(std::type_identity<Error>) {
  return record<Error>("", field("message", &Error::message));
}
// The nonce is held as text. Nothing in the struct or its spec checks its length or digits, so
// code that needs bytes has to decode it and handle a failure.
struct Challenge {
  std::string nonce;
  bool operator==(const Challenge&) const = default;
};
constexpr auto json_spec(std::type_identity<Challenge>) {
  return record<Challenge>("", field("nonce", &Challenge::nonce));
}
struct AuthOk {
  std::string mac;
  bool operator==(const AuthOk&) const = default;
};
constexpr auto json_spec(std::type_identity<AuthOk>) {
  return record<AuthOk>("", field("mac", &AuthOk::mac));
}
// Has the same shape as Error but is its own type, so a visitor can tell a failed login from other
// errors without reading the message.
struct AuthFailed {
  std::string message;
  bool operator==(const AuthFailed&) const = default;
};
constexpr auto json_spec(std::type_identity<AuthFailed>) {
  return record<AuthFailed>("", field("message", &AuthFailed::message));
}
// Members added to FpsTestState and its spec reach this event without a change here; the same
// holds for the other kinds that carry a record.
struct FpsTest : FpsTestState {
  using carried_record = FpsTestState;
  bool operator==(const FpsTest&) const = default;
};
struct Remote : RemoteInfo {
  using carried_record = RemoteInfo;
  bool operator==(const Remote&) const = default;
};
struct Obs : ObsState {
  using carried_record = ObsState;
  bool operator==(const Obs&) const = default;
};
struct Calibration : CalibrationState {
  using carried_record = CalibrationState;
  bool operator==(const Calibration&) const = default;
};
// Five strings in a row: an aggregate initializer with two of them swapped, such as mac and
// server_mac, still compiles. The declaration order is also the order of the fields in the JSON.
struct AuthSigned {
  std::string peer_id;
  std::string id;
  std::string nonce;
  std::string mac;
  std::string server_mac;
  bool operator==(const AuthSigned&) const = default;
};
constexpr auto json_spec(std::type_identity<AuthSigned>) {
  return record<AuthSigned>("", field("peer_id", &AuthSigned::peer_id),
                            field("id", &AuthSigned::id), field("nonce", &AuthSigned::nonce),
                            field("mac", &AuthSigned::mac),
                            field("server_mac", &AuthSigned::server_mac));
}
// Has no fields, so the tag is the whole message, {"type":"pair_started"}, and any two values are
// equal.
struct PairStarted {
  bool operator==(const PairStarted&) const = default;
};
constexpr auto json_spec(std::type_identity<PairStarted>) { return record<PairStarted>(""); }
// Both members are text, and their content is not checked at this level.
struct PairReply {
  std::string msg;
  std::string confirm;
  bool operator==(const PairReply&) const = default;
};
constexpr auto json_spec(std::type_identity<PairReply>) {
  return record<PairReply>("", field("msg", &PairReply::msg),
                           field("confirm", &PairReply::confirm));
}
// Carries the id alone; the key agreed in the pairing is not a field of this event.
struct Paired {
  std::string peer_id;
  bool operator==(const Paired&) const = default;
};
constexpr auto json_spec(std::type_identity<Paired>) {
  return record<Paired>("", field("peer_id", &Paired::peer_id));
}
// Differs from Paired by kind as well as content: this one carries a PairingState under the tag
// pairing, the other an id under paired.
struct Pairing : PairingState {
  using carried_record = PairingState;
  bool operator==(const Pairing&) const = default;
};

}  // namespace event

using Event = std::variant<event::Info, event::Sources, event::Peers, event::Routes, event::Started,
                           event::Outputs, event::SourceConfigs, event::Error, event::Challenge,
                           event::AuthOk, event::AuthFailed, event::FpsTest, event::Remote,
                           event::Obs, event::Calibration, event::AuthSigned, event::PairStarted,
                           event::PairReply, event::Paired, event::Pairing>;

namespace event {
// Tags match alternatives by position: Started is fifth in the variant and started is fifth here.
// A kind inserted in only one of the lists would shift the tags of those after it, so a new kind
// goes to the same place in both. Argument-dependent lookup searches the namespaces of the
// variant's alternatives, which is how this overload is found in event although Event is an alias
// declared outside it.
constexpr auto json_spec(std::type_identity<Event>) {
  return tagged<Event>(
      "Event", "type", KindName{"info", ""}, KindName{"sources", ""}, KindName{"peers", "Peers"},
      KindName{"routes", "Routes"}, KindName{"started", "Started"}, KindName{"outputs", ""},
      KindName{"source_configs", "SourceConfigs"}, KindName{"error", "Error"},
      KindName{"challenge", "Challenge"}, KindName{"auth_ok", "AuthOk"},
      KindName{"auth_failed", "AuthFailed"}, KindName{"fps_test", ""}, KindName{"remote", ""},
      KindName{"obs", ""}, KindName{"calibration", ""}, KindName{"auth_signed", "AuthSigned"},
      KindName{"pair_started", "PairStarted"}, KindName{"pair_reply", "PairReply"},
      KindName{"paired", "Paired"}, KindName{"pairing", ""});
}
}  // namespace event

// One compact JSON text, "type" first, then the kind's fields (or the carried
// record's members) in order.
std::string write_event(const Event& event);

// Reads one text frame in the same three stages as a request.
std::expected<Event, std::string> read_event(std::string_view text);

// The wire name of the event's kind ("source_configs").
std::string_view kind_name(const Event& event);

}  // namespace quellora_protocol
