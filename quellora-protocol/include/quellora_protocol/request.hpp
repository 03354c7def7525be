/*
 * Models control messages as plain structs held in one `std::variant`, and describes next to each
 * struct how it maps to JSON. Every struct is followed by a `json_spec` overload that ties wire
 * keys to member pointers, and the overload for `Request` adds the "type" tag that tells the kinds
 * apart. `write_request`, `read_request` and `kind_name` are the entry points that work on the
 * whole variant. A new kind therefore needs four matching edits: the struct, its `json_spec`, a
 * place in the variant and a `KindName` at the same place in the tag table.
 */
#pragma once

// `Request`: the message a client sends to a core node's control server, one
// struct per kind in namespace `quellora_protocol::request`, in the order of
// the kind list (the order of the names in the unknown-kind error text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_protocol/records.hpp"

namespace quellora_protocol {

namespace request {

// A kind with no fields is fully expressed by its type, so any two `Hello` values compare equal
// and the message is just its tag, `{"type":"hello"}`. As the first alternative of the variant, it
// is also what a default-constructed `Request` holds.
struct Hello {
  bool operator==(const Hello&) const = default;
};
// `std::type_identity<Hello>` is an empty tag that selects this overload by type, so no `Hello`
// value is needed to ask for its layout. Because `Hello` is a template argument of the tag,
// argument-dependent lookup also searches namespace `request`; an overload placed outside it would
// not be found that way.
constexpr auto json_spec(std::type_identity<Hello>) { return record<Hello>(""); }
struct ListSources {
  bool operator==(const ListSources&) const = default;
};
constexpr auto json_spec(std::type_identity<ListSources>) { return record<ListSources>(""); }
struct ListPeers {
  bool operator==(const ListPeers&) const = default;
};
constexpr auto json_spec(std::type_identity<ListPeers>) { return record<ListPeers>(""); }
// Members are declared in the order the spec lists them. The struct is an aggregate, so reordering
// members changes what positional initialisers mean, while reordering the `field` calls changes
// the order on the wire.
struct StartSend {
  // An empty optional is distinct from a value of 0: `StartSend` objects differing only in that
  // way compare unequal.
  std::optional<std::uint64_t> window;
  std::optional<AudioSelect> audio;
  std::string to;
  Codec codec = Codec::hevc;
  std::uint32_t bitrate_mbps = 0;
  std::uint32_t fps = 0;
  // The two route defaults differ, so a request that sets neither still names separate routes, 1
  // for video and 2 for audio. Both are 16-bit, so 65535 is the largest value they can hold.
  std::uint16_t video_route = 1;
  std::uint16_t audio_route = 2;
  std::optional<std::string> tag;
  std::optional<std::string> key_nonce;
  bool operator==(const StartSend&) const = default;
};
// The quoted keys are the wire contract and the member pointers are not: a member can be renamed
// freely as long as its string stays. `to`, `codec`, `bitrate_mbps` and `fps` carry no `Presence`
// marker; their member initialisers only give a starting value to objects built in C++.
constexpr auto json_spec(std::type_identity<StartSend>) {
  return record<StartSend>("", field("window", &StartSend::window, Presence::optional),
                           field("audio", &StartSend::audio, Presence::optional),
                           field("to", &StartSend::to), field("codec", &StartSend::codec),
                           field("bitrate_mbps", &StartSend::bitrate_mbps),
                           field("fps", &StartSend::fps),
                           field("video_route", &StartSend::video_route, Presence::defaulted),
                           field("audio_route", &StartSend::audio_route, Presence::defaulted),
                           field("tag", &StartSend::tag, Presence::optional_defaulted),
                           field("key_nonce", &StartSend::key_nonce, Presence::optional_defaulted));
}
// Here "id" is a 32-bit number, whereas in `RemoveSource` or `RemovePeer` the same key is a
// string. The key's type depends on the kind, so the kind has to be known before the fields can be
// read. Example: an `id` of 7 is written as `{"type":"stop_route","id":7}`.
struct StopRoute {
  std::uint32_t id = 0;
  bool operator==(const StopRoute&) const = default;
};
constexpr auto json_spec(std::type_identity<StopRoute>) {
  return record<StopRoute>("", field("id", &StopRoute::id));
}
// Has the same shape as `StopRoute` but must stay a separate type: inside a `Request`, the
// alternative alone separates a `RequestKeyframe` with id 7 from a `StopRoute` with id 7, and the
// two compare unequal.
struct RequestKeyframe {
  std::uint32_t id = 0;
  bool operator==(const RequestKeyframe&) const = default;
};
constexpr auto json_spec(std::type_identity<RequestKeyframe>) {
  return record<RequestKeyframe>("", field("id", &RequestKeyframe::id));
}
// The type rules out negative values, but neither the struct nor its spec sets an upper limit
// below the 32-bit maximum.
struct SetAudioBuffer {
  std::uint32_t ms = 0;
  bool operator==(const SetAudioBuffer&) const = default;
};
constexpr auto json_spec(std::type_identity<SetAudioBuffer>) {
  return record<SetAudioBuffer>("", field("ms", &SetAudioBuffer::ms));
}
struct ListOutputs {
  bool operator==(const ListOutputs&) const = default;
};
constexpr auto json_spec(std::type_identity<ListOutputs>) { return record<ListOutputs>(""); }
struct ListSourceConfigs {
  bool operator==(const ListSourceConfigs&) const = default;
};
constexpr auto json_spec(std::type_identity<ListSourceConfigs>) {
  return record<ListSourceConfigs>("");
}
// The defaulted comparison compares `source` with its own `operator==`; if `SourceConfig` lost
// that operator, this one would become deleted, and comparing whole `Request` values would stop
// compiling.
struct SaveSource {
  SourceConfig source;
  bool operator==(const SaveSource&) const = default;
};
constexpr auto json_spec(std::type_identity<SaveSource>) {
  return record<SaveSource>("", field("source", &SaveSource::source));
}
struct RemoveSource {
  std::string id;
  bool operator==(const RemoveSource&) const = default;
};
constexpr auto json_spec(std::type_identity<RemoveSource>) {
  return record<RemoveSource>("", field("id", &RemoveSource::id));
}
// One kind covers both directions through `on`, so the sender states the wanted state instead of
// asking for a toggle.
struct ListenSource {
  std::string id;
  bool on = false;
  bool operator==(const ListenSource&) const = default;
};
constexpr auto json_spec(std::type_identity<ListenSource>) {
  return record<ListenSource>("", field("id", &ListenSource::id), field("on", &ListenSource::on));
}
struct ShowSourceWindow {
  std::string id;
  bool operator==(const ShowSourceWindow&) const = default;
};
constexpr auto json_spec(std::type_identity<ShowSourceWindow>) {
  return record<ShowSourceWindow>("", field("id", &ShowSourceWindow::id));
}
struct FpsStart {
  std::string process;
  std::uint32_t seconds = 0;
  bool operator==(const FpsStart&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsStart>) {
  return record<FpsStart>("", field("process", &FpsStart::process),
                          field("seconds", &FpsStart::seconds));
}
// No label and an empty label are different values: `std::nullopt` does not equal an optional
// holding "".
struct FpsMark {
  std::optional<std::string> label;
  bool operator==(const FpsMark&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsMark>) {
  return record<FpsMark>("", field("label", &FpsMark::label, Presence::optional));
}
struct InstallAudioDriver {
  bool operator==(const InstallAudioDriver&) const = default;
};
constexpr auto json_spec(std::type_identity<InstallAudioDriver>) {
  return record<InstallAudioDriver>("");
}
struct InstallMonitorDriver {
  bool operator==(const InstallMonitorDriver&) const = default;
};
constexpr auto json_spec(std::type_identity<InstallMonitorDriver>) {
  return record<InstallMonitorDriver>("");
}
struct CalibrateStart {
  std::string tag;
  std::uint32_t seconds = 0;
  bool operator==(const CalibrateStart&) const = default;
};
constexpr auto json_spec(std::type_identity<CalibrateStart>) {
  return record<CalibrateStart>("", field("tag", &CalibrateStart::tag),
                                field("seconds", &CalibrateStart::seconds));
}
struct CalibrateOpen {
  std::string process;
  bool operator==(const CalibrateOpen&) const = default;
};
constexpr auto json_spec(std::type_identity<CalibrateOpen>) {
  return record<CalibrateOpen>("", field("process", &CalibrateOpen::process));
}
// Each setting is optional so that "not given" stays apart from a real value: `enabled` has three
// states (absent, false, true), and an absent `password` is not the same as an empty one. Code
// that handles this must test for presence before it reads a value.
struct SetObs {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
  std::optional<std::string> password;
  bool operator==(const SetObs&) const = default;
};
constexpr auto json_spec(std::type_identity<SetObs>) {
  return record<SetObs>("", field("enabled", &SetObs::enabled, Presence::optional),
                        field("port", &SetObs::port, Presence::optional),
                        field("password", &SetObs::password, Presence::optional));
}
struct ObsCommand {
  ObsAction action;
  bool operator==(const ObsCommand&) const = default;
};
constexpr auto json_spec(std::type_identity<ObsCommand>) {
  return record<ObsCommand>("", field("action", &ObsCommand::action));
}
struct RemoteAuth {
  std::string token;
  bool operator==(const RemoteAuth&) const = default;
};
constexpr auto json_spec(std::type_identity<RemoteAuth>) {
  return record<RemoteAuth>("", field("token", &RemoteAuth::token));
}
// `enabled` needs an optional because false is a meaningful setting, while for `reset` false
// already means nothing was asked. A default-constructed `SetRemote` thus carries neither an
// `enabled` value nor a reset.
struct SetRemote {
  std::optional<bool> enabled;
  bool reset = false;
  bool operator==(const SetRemote&) const = default;
};
constexpr auto json_spec(std::type_identity<SetRemote>) {
  return record<SetRemote>("", field("enabled", &SetRemote::enabled, Presence::optional),
                           field("reset", &SetRemote::reset, Presence::defaulted));
}
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
constexpr auto json_spec(std::type_identity<Shutdown>) { return record<Shutdown>(""); }
struct SetLanguage {
  std::string lang;
  bool operator==(const SetLanguage&) const = default;
};
constexpr auto json_spec(std::type_identity<SetLanguage>) {
  return record<SetLanguage>("", field("lang", &SetLanguage::lang));
}
// Adding takes an address but `RemovePeer` takes an id, so the string sent here is not the key for
// removal.
struct AddPeer {
  std::string address;
  bool operator==(const AddPeer&) const = default;
};
constexpr auto json_spec(std::type_identity<AddPeer>) {
  return record<AddPeer>("", field("address", &AddPeer::address));
}
struct RemovePeer {
  std::string id;
  bool operator==(const RemovePeer&) const = default;
};
constexpr auto json_spec(std::type_identity<RemovePeer>) {
  return record<RemovePeer>("", field("id", &RemovePeer::id));
}
struct RemoveVirtualDevice {
  std::string name;
  bool operator==(const RemoveVirtualDevice&) const = default;
};
constexpr auto json_spec(std::type_identity<RemoveVirtualDevice>) {
  return record<RemoveVirtualDevice>("", field("name", &RemoveVirtualDevice::name));
}
// All three members are strings, so swapping two of them in a positional initialiser still
// compiles; designated initialisers avoid that.
struct Auth {
  std::string id;
  std::string nonce;
  std::string mac;
  bool operator==(const Auth&) const = default;
};
constexpr auto json_spec(std::type_identity<Auth>) {
  return record<Auth>("", field("id", &Auth::id), field("nonce", &Auth::nonce),
                      field("mac", &Auth::mac));
}
// `PairRequest`, `PairStep` and `PairConfirm` carry the key "from_id", while `PairBegin`,
// `PairPin`, `Unpair` and `SignAuth` use "peer_id". The keys are not interchangeable.
struct PairRequest {
  std::string from_id;
  std::string from_name;
  bool operator==(const PairRequest&) const = default;
};
constexpr auto json_spec(std::type_identity<PairRequest>) {
  return record<PairRequest>("", field("from_id", &PairRequest::from_id),
                             field("from_name", &PairRequest::from_name));
}
struct PairStep {
  std::string from_id;
  std::string msg;
  bool operator==(const PairStep&) const = default;
};
constexpr auto json_spec(std::type_identity<PairStep>) {
  return record<PairStep>("", field("from_id", &PairStep::from_id), field("msg", &PairStep::msg));
}
struct PairConfirm {
  std::string from_id;
  std::string confirm;
  bool operator==(const PairConfirm&) const = default;
};
constexpr auto json_spec(std::type_identity<PairConfirm>) {
  return record<PairConfirm>("", field("from_id", &PairConfirm::from_id),
                             field("confirm", &PairConfirm::confirm));
}
struct PairBegin {
  std::string peer_id;
  bool operator==(const PairBegin&) const = default;
};
constexpr auto json_spec(std::type_identity<PairBegin>) {
  return record<PairBegin>("", field("peer_id", &PairBegin::peer_id));
}
// Keeping `pin` as a string preserves leading zeros: "0042" as a number would become 42.
struct PairPin {
  std::string peer_id;
  std::string pin;
  bool operator==(const PairPin&) const = default;
};
constexpr auto json_spec(std::type_identity<PairPin>) {
  return record<PairPin>("", field("peer_id", &PairPin::peer_id), field("pin", &PairPin::pin));
}
// Unlike the other pairing kinds it carries no id, so the message itself cannot say which pairing
// it means.
struct PairCancel {
  bool operator==(const PairCancel&) const = default;
};
constexpr auto json_spec(std::type_identity<PairCancel>) { return record<PairCancel>(""); }
struct Unpair {
  std::string peer_id;
  bool operator==(const Unpair&) const = default;
};
constexpr auto json_spec(std::type_identity<Unpair>) {
  return record<Unpair>("", field("peer_id", &Unpair::peer_id));
}
struct SignAuth {
  std::string peer_id;
  std::string nonce;
  bool operator==(const SignAuth&) const = default;
};
constexpr auto json_spec(std::type_identity<SignAuth>) {
  return record<SignAuth>("", field("peer_id", &SignAuth::peer_id),
                          field("nonce", &SignAuth::nonce));
}

}  // namespace request

using Request = std::variant<
    request::Hello, request::ListSources, request::ListPeers, request::StartSend,
    request::StopRoute, request::RequestKeyframe, request::SetAudioBuffer, request::ListOutputs,
    request::ListSourceConfigs, request::SaveSource, request::RemoveSource, request::ListenSource,
    request::ShowSourceWindow, request::FpsStart, request::FpsMark, request::InstallAudioDriver,
    request::InstallMonitorDriver, request::CalibrateStart, request::CalibrateOpen, request::SetObs,
    request::ObsCommand, request::RemoteAuth, request::SetRemote, request::Shutdown,
    request::SetLanguage, request::AddPeer, request::RemovePeer, request::RemoveVirtualDevice,
    request::Auth, request::PairRequest, request::PairStep, request::PairConfirm,
    request::PairBegin, request::PairPin, request::PairCancel, request::Unpair, request::SignAuth>;

namespace request {
// This overload sits in `request` because `Request` is only an alias for a `std::variant`:
// argument-dependent lookup sees `std` and the namespace of the alternatives, not
// `quellora_protocol`. A `KindName` holds two strings and no C++ type, so keep the list in the
// variant's order; for example, "start_send" is fourth here and `StartSend` is the fourth
// alternative, with `index()` 3. The tag shares one JSON object with the kind's fields, so no
// struct may use "type" as a field key.
constexpr auto json_spec(std::type_identity<Request>) {
  return tagged<Request>(
      "Request", "type", KindName{"hello", "Hello"}, KindName{"list_sources", "ListSources"},
      KindName{"list_peers", "ListPeers"}, KindName{"start_send", "StartSend"},
      KindName{"stop_route", "StopRoute"}, KindName{"request_keyframe", "RequestKeyframe"},
      KindName{"set_audio_buffer", "SetAudioBuffer"}, KindName{"list_outputs", "ListOutputs"},
      KindName{"list_source_configs", "ListSourceConfigs"}, KindName{"save_source", "SaveSource"},
      KindName{"remove_source", "RemoveSource"}, KindName{"listen_source", "ListenSource"},
      KindName{"show_source_window", "ShowSourceWindow"}, KindName{"fps_start", "FpsStart"},
      KindName{"fps_mark", "FpsMark"}, KindName{"install_audio_driver", "InstallAudioDriver"},
      KindName{"install_monitor_driver", "InstallMonitorDriver"},
      KindName{"calibrate_start", "CalibrateStart"}, KindName{"calibrate_open", "CalibrateOpen"},
      KindName{"set_obs", "SetObs"}, KindName{"obs_command", "ObsCommand"},
      KindName{"remote_auth", "RemoteAuth"}, KindName{"set_remote", "SetRemote"},
      KindName{"shutdown", "Shutdown"}, KindName{"set_language", "SetLanguage"},
      KindName{"add_peer", "AddPeer"}, KindName{"remove_peer", "RemovePeer"},
      KindName{"remove_virtual_device", "RemoveVirtualDevice"}, KindName{"auth", "Auth"},
      KindName{"pair_request", "PairRequest"}, KindName{"pair_step", "PairStep"},
      KindName{"pair_confirm", "PairConfirm"}, KindName{"pair_begin", "PairBegin"},
      KindName{"pair_pin", "PairPin"}, KindName{"pair_cancel", "PairCancel"},
      KindName{"unpair", "Unpair"}, KindName{"sign_auth", "SignAuth"});
}
}  // namespace request

// One compact JSON text, "type" first, then the kind's fields in order.
std::string write_request(const Request& request);

// Reads one text frame: the kind from "type" (errors with the position
// suffix), then the kind's fields (errors without it), then nothing but
// whitespace ("trailing characters" with the suffix).
std::expected<Request, std::string> read_request(std::string_view text);

// The wire name of the request's kind ("start_send").
std::string_view kind_name(const Request& request);

}  // namespace quellora_protocol
