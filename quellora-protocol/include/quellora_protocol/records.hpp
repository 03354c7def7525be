/*
 * Gives each record a plain struct and a constexpr table that ties JSON keys to its members, so no
 * record has parsing code of its own. The generic writer walks a table from first to last entry
 * and puts out every member, an empty optional as null. The generic reader starts from a
 * default-constructed struct and fills it from an object by key or from an array by position, so
 * the table order counts in both directions. Small records nest in larger ones, such as RouteStats
 * in RouteInfo and SourceStatus, and a read error anywhere inside ends the read of the outermost
 * value.
 */
#pragma once

// The shared records of the control channel and the saved source list, each
// declared once with its field table. Field order is the written order.
// Defaulted fields carry their default as the member initializer; optional
// fields are std::optional. Tagged records are variants of one struct per kind
// (namespaces video_output, audio_output, source_kind, audio_from, audio_select,
// obs_action).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/record.hpp"

namespace quellora_protocol {

// ---- Node and peer records ----

enum class Codec : std::uint8_t { hevc, h264 };
// Names stand in enumerator order, because the writer uses the enum's number as index into them
// and the reader casts an index back: hevc is 0 and gives "hevc", h264 is 1 and gives "h264". The
// table's length comes from the names alone and is not compared with the enum, so a new enumerator
// needs its name at the same place.
constexpr auto json_spec(std::type_identity<Codec>) { return enumeration<Codec>("hevc", "h264"); }

// "Hevc" or "H264": how the node names a codec in its own texts.
std::string_view codec_text(Codec codec);
// "[Hevc, H264]"
std::string codec_list_text(const std::vector<Codec>& codecs);

struct NodeInfo {
  std::string id;
  std::string name;
  std::string os;
  std::string version;
  std::uint32_t protocol = 0;
  bool can_send = false;
  // False when the key is absent, so a node that does not send it is still read; an explicit null
  // is refused.
  bool can_send_video = false;
  // May be empty. One codec name outside the table fails the whole NodeInfo, not just that entry.
  std::vector<Codec> decoders;
  std::uint32_t audio_buffer_ms = 0;
  bool operator==(const NodeInfo&) const = default;
};
constexpr auto json_spec(std::type_identity<NodeInfo>) {
  using R = NodeInfo;
  // The defaulted `can_send_video` stands at index 6, before required fields, so it can be absent
  // from an object but not really left off an array: with six elements the reader passes over
  // index 6, then fails at `decoders` and reports length 7 against "struct NodeInfo with 9
  // elements".
  return record<R>("NodeInfo", field("id", &R::id), field("name", &R::name), field("os", &R::os),
                   field("version", &R::version), field("protocol", &R::protocol),
                   field("can_send", &R::can_send),
                   field("can_send_video", &R::can_send_video, Presence::defaulted),
                   field("decoders", &R::decoders), field("audio_buffer_ms", &R::audio_buffer_ms));
}

struct Peer {
  std::string id;
  std::string name;
  std::string os;
  std::vector<std::string> addrs;
  // The member's type sets the range the reader checks, here 0 to 65535. Widening it also widens
  // what is accepted from the other side.
  std::uint16_t control_port = 0;
  bool manual = false;
  bool operator==(const Peer&) const = default;
};
constexpr auto json_spec(std::type_identity<Peer>) {
  using R = Peer;
  // As the last field and defaulted, `manual` may be left off an array: five elements read as a
  // peer with `manual` false, while four lack `control_port` and fail.
  return record<R>("Peer", field("id", &R::id), field("name", &R::name), field("os", &R::os),
                   field("addrs", &R::addrs), field("control_port", &R::control_port),
                   field("manual", &R::manual, Presence::defaulted));
}

// ---- Output choice and output inventory ----

namespace video_output {
// Has no content, yet needs its own equality: comparing two variants requires it of every
// alternative, and SourceConfig's defaulted comparison depends on that in turn.
struct Window {
  bool operator==(const Window&) const = default;
};
struct VirtualMonitor {
  // Required when read, so {"kind":"virtual_monitor"} alone fails with a missing field. The
  // initializer only serves values built in code.
  bool portrait = false;
  bool operator==(const VirtualMonitor&) const = default;
};
// The name stays empty for the structs of a tagged record, since error texts take the variant's
// name and the kind's CamelCase name instead, as in "struct variant VideoOutput::VirtualMonitor".
constexpr auto json_spec(std::type_identity<Window>) { return record<Window>(""); }
constexpr auto json_spec(std::type_identity<VirtualMonitor>) {
  return record<VirtualMonitor>("", field("portrait", &VirtualMonitor::portrait));
}
}  // namespace video_output
using VideoOutput = std::variant<video_output::Window, video_output::VirtualMonitor>;
namespace video_output {
// Has to stand in the namespace of the kind structs. VideoOutput is only an alias of a
// std::variant, so argument-dependent lookup searches the namespaces of its alternatives and would
// not find a table placed next to the alias.
constexpr auto json_spec(std::type_identity<VideoOutput>) {
  // The names follow the order of the variant's alternatives, because the writer picks the name by
  // `index()`. The static_assert in `tagged` checks the count but not the order, so two swapped
  // names would compile and label each kind as the other.
  return tagged<VideoOutput>("VideoOutput", "kind", KindName{"window", "Window"},
                             KindName{"virtual_monitor", "VirtualMonitor"});
}
}  // namespace video_output

namespace audio_output {
// First alternative of AudioOutput, so a default-constructed AudioOutput holds this kind. It is
// written as {"kind":"default"}.
struct Default {
  bool operator==(const Default&) const = default;
};
struct Device {
  std::string name;
  bool operator==(const Device&) const = default;
};
// Has the same content as Device, so only the tag tells them apart; a Device and a NewVirtual with
// equal names are still unequal, as the variant compares its index first.
struct NewVirtual {
  std::string name;
  bool operator==(const NewVirtual&) const = default;
};
constexpr auto json_spec(std::type_identity<Default>) { return record<Default>(""); }
constexpr auto json_spec(std::type_identity<Device>) {
  return record<Device>("", field("name", &Device::name));
}
constexpr auto json_spec(std::type_identity<NewVirtual>) {
  return record<NewVirtual>("", field("name", &NewVirtual::name));
}
}  // namespace audio_output
using AudioOutput =
    std::variant<audio_output::Default, audio_output::Device, audio_output::NewVirtual>;
namespace audio_output {
constexpr auto json_spec(std::type_identity<AudioOutput>) {
  // In array form the tag comes first and the kind's fields follow: ["device","Speakers"] becomes
  // a Device named Speakers. Inside a message the tag may also be a position, so reordering the
  // alternatives changes what such a tag selects.
  return tagged<AudioOutput>("AudioOutput", "kind", KindName{"default", "Default"},
                             KindName{"device", "Device"}, KindName{"new_virtual", "NewVirtual"});
}
}  // namespace audio_output

struct OutputDevice {
  std::string name;
  bool is_virtual = false;
  // The underscore is needed because `default` is a C++ keyword; the table below restores the
  // plain key.
  bool default_ = false;  // key "default"
  bool operator==(const OutputDevice&) const = default;
};
constexpr auto json_spec(std::type_identity<OutputDevice>) {
  using R = OutputDevice;
  return record<R>("OutputDevice", field("name", &R::name), field("is_virtual", &R::is_virtual),
                   field("default", &R::default_));
}

struct VideoOutputKind {
  // A free string rather than the VideoOutput tag, so an inventory naming a kind unknown to this
  // build can still be read.
  std::string kind;
  std::string label;
  bool available = false;
  bool operator==(const VideoOutputKind&) const = default;
};
constexpr auto json_spec(std::type_identity<VideoOutputKind>) {
  using R = VideoOutputKind;
  return record<R>("VideoOutputKind", field("kind", &R::kind), field("label", &R::label),
                   field("available", &R::available));
}

// The inventory entry for `window` with its label in the current language.
VideoOutputKind window_output_kind();

struct Outputs {
  std::vector<OutputDevice> audio_devices;
  std::vector<VideoOutputKind> video_kinds;
  bool can_create_virtual = false;
  bool virtual_driver_installed = false;
  std::vector<std::string> quellora_devices;
  bool operator==(const Outputs&) const = default;
};
constexpr auto json_spec(std::type_identity<Outputs>) {
  using R = Outputs;
  // An absent `quellora_devices` leaves the list empty, and an array of four elements is accepted
  // for the same reason. The writer still puts the key out, as [] when there is nothing in it.
  return record<R>("Outputs", field("audio_devices", &R::audio_devices),
                   field("video_kinds", &R::video_kinds),
                   field("can_create_virtual", &R::can_create_virtual),
                   field("virtual_driver_installed", &R::virtual_driver_installed),
                   field("quellora_devices", &R::quellora_devices, Presence::defaulted));
}

// ---- Source configuration ----

namespace audio_from {
// Chooses by process name, a string, where audio_select::App chooses by process id, a number. The
// two variants share tag key and kind names, so the content keys are what differs between them.
struct App {
  std::string process;
  bool operator==(const App&) const = default;
};
struct Output {
  std::string device;
  bool operator==(const Output&) const = default;
};
struct Input {
  std::string device;
  bool operator==(const Input&) const = default;
};
constexpr auto json_spec(std::type_identity<App>) {
  return record<App>("", field("process", &App::process));
}
constexpr auto json_spec(std::type_identity<Output>) {
  return record<Output>("", field("device", &Output::device));
}
constexpr auto json_spec(std::type_identity<Input>) {
  return record<Input>("", field("device", &Input::device));
}
}  // namespace audio_from
using AudioFrom = std::variant<audio_from::App, audio_from::Output, audio_from::Input>;
namespace audio_from {
constexpr auto json_spec(std::type_identity<AudioFrom>) {
  // An example of the written form is {"kind":"output","device":"Speakers"}. The tag is written
  // before the kind's own fields, but the reader finds it at any place in the object.
  return tagged<AudioFrom>("AudioFrom", "kind", KindName{"app", "App"},
                           KindName{"output", "Output"}, KindName{"input", "Input"});
}
}  // namespace audio_from

namespace source_kind {
struct App {
  std::string process;
  std::string title;
  bool include_audio = false;
  bool operator==(const App&) const = default;
};
struct Audio {
  // A tagged record inside another one. The content of a kind is read by the rules for held values
  // even when the outer value comes from a file, so this inner tag may be a position there while
  // the outer `type` must be a name.
  AudioFrom from;
  bool operator==(const Audio&) const = default;
};
// Carries no process or title, unlike App; `include_audio` is its one field and must be present.
struct Game {
  bool include_audio = false;
  bool operator==(const Game&) const = default;
};
constexpr auto json_spec(std::type_identity<App>) {
  return record<App>("", field("process", &App::process), field("title", &App::title),
                     field("include_audio", &App::include_audio));
}
constexpr auto json_spec(std::type_identity<Audio>) {
  return record<Audio>("", field("from", &Audio::from));
}
constexpr auto json_spec(std::type_identity<Game>) {
  return record<Game>("", field("include_audio", &Game::include_audio));
}
}  // namespace source_kind
using SourceKind = std::variant<source_kind::App, source_kind::Audio, source_kind::Game>;
namespace source_kind {
constexpr auto json_spec(std::type_identity<SourceKind>) {
  // This variant uses "type" as its tag key where the others in this header use "kind".
  // SourceConfig has a field called `kind` that holds it, which gives
  // {"kind":{"type":"game","include_audio":true}}.
  return tagged<SourceKind>("SourceKind", "type", KindName{"app", "App"},
                            KindName{"audio", "Audio"}, KindName{"game", "Game"});
}
}  // namespace source_kind

struct SourceConfig {
  std::string id;
  std::string name;
  bool enabled = false;
  // Plain text, not to be confused with `from` in source_kind::Audio, which is a tagged record.
  std::string from;
  SourceKind kind;
  // Absent and null both read as none, and none is written as null. An empty optional therefore
  // differs from a chosen first kind such as Window.
  std::optional<VideoOutput> video_out;
  std::optional<AudioOutput> audio_out;
  std::uint32_t bitrate_mbps = 0;
  std::uint32_t fps = 0;
  // Signed, so negative offsets are valid; absent means 0, which keeps lists without this key
  // readable.
  std::int32_t sync_offset_ms = 0;
  bool operator==(const SourceConfig&) const = default;
};
constexpr auto json_spec(std::type_identity<SourceConfig>) {
  using R = SourceConfig;
  // These keys and this order make up each entry of the saved list. A new field that is not
  // defaulted or optional would make lists saved without it fail as a whole, since one bad entry
  // rejects the full list. A new field that may be left off an array belongs at the end, as with
  // `sync_offset_ms`: nine elements read, eight do not.
  return record<R>("SourceConfig", field("id", &R::id), field("name", &R::name),
                   field("enabled", &R::enabled), field("from", &R::from), field("kind", &R::kind),
                   field("video_out", &R::video_out, Presence::optional),
                   field("audio_out", &R::audio_out, Presence::optional),
                   field("bitrate_mbps", &R::bitrate_mbps), field("fps", &R::fps),
                   field("sync_offset_ms", &R::sync_offset_ms, Presence::defaulted));
}

// sources.json: the saved source list as one indented array ("[]" when empty,
// no final line feed).
std::string write_sources_file(const std::vector<SourceConfig>& sources);
// All or nothing: the whole list, or the reader's error text.
std::expected<std::vector<SourceConfig>, std::string> read_sources_file(std::string_view bytes);

// ---- Route records ----

enum class RouteState : std::uint8_t { starting, running, stopped, failed };
// The text form is the name, so renaming an entry breaks reading of values written with the old
// name, while the enum's numbers can move as long as both orders stay the same.
constexpr auto json_spec(std::type_identity<RouteState>) {
  return enumeration<RouteState>("starting", "running", "stopped", "failed");
}

enum class Direction : std::uint8_t { send, receive };
constexpr auto json_spec(std::type_identity<Direction>) {
  return enumeration<Direction>("send", "receive");
}

// The label of the receive row, the same in both languages.
inline constexpr std::string_view receive_row_label = "Diterima di PC ini";

// NaN and infinities as 0, for every statistic a builder measures: the writer
// writes a non-finite float as null, which a reader refuses for a required
// float field.
double finite_or_zero(double value);
// A separate overload keeps a float statistic at float width; through the double version the
// result would be a double and would have to be narrowed again.
float finite_or_zero(float value);

// The defaulted equality compares floats directly, so a record holding a NaN is unequal even to
// itself. Run measured values through `finite_or_zero` before storing them.
struct RouteStats {
  float video_fps = 0;
  float video_mbps = 0;
  float encode_ms = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t packets_reordered = 0;
  float audio_chunks_per_s = 0;
  float audio_buffer_ms = 0;
  std::uint64_t audio_underruns = 0;
  // None means there is no value, which stays distinct from a measured 0. A NaN here would be
  // written as null and read back as none.
  std::optional<float> video_late_ms;
  std::optional<float> sync_auto_ms;
  std::optional<float> rtt_ms;
  bool operator==(const RouteStats&) const = default;
};
constexpr auto json_spec(std::type_identity<RouteStats>) {
  using R = RouteStats;
  // The last three fields are all optional, but differ in array form: `video_late_ms` at index 10
  // must be there, if only as null, while `sync_auto_ms` and `rtt_ms` may be left off. Arrays of
  // 11, 12 or 13 elements are accepted; ten fail. In an object all three may be absent.
  return record<R>(
      "RouteStats", field("video_fps", &R::video_fps), field("video_mbps", &R::video_mbps),
      field("encode_ms", &R::encode_ms), field("frames_dropped", &R::frames_dropped),
      field("frames_lost", &R::frames_lost), field("packets_lost", &R::packets_lost),
      field("packets_reordered", &R::packets_reordered),
      field("audio_chunks_per_s", &R::audio_chunks_per_s),
      field("audio_buffer_ms", &R::audio_buffer_ms), field("audio_underruns", &R::audio_underruns),
      field("video_late_ms", &R::video_late_ms, Presence::optional),
      field("sync_auto_ms", &R::sync_auto_ms, Presence::optional_defaulted),
      field("rtt_ms", &R::rtt_ms, Presence::optional_defaulted));
}

struct RouteInfo {
  std::uint32_t id = 0;
  Direction direction = Direction::send;
  std::string label;
  std::string peer;
  RouteState state = RouteState::starting;
  std::optional<std::string> error;
  RouteStats stats;
  std::optional<std::string> tag;
  bool operator==(const RouteInfo&) const = default;
};
constexpr auto json_spec(std::type_identity<RouteInfo>) {
  using R = RouteInfo;
  // Unlike the tail of RouteStats, the closing `tag` is plain optional, so an array must hold all
  // eight elements: without a tag it ends in null, and seven elements are refused. `error`
  // likewise needs its null so that `stats` stays at index 6.
  return record<R>("RouteInfo", field("id", &R::id), field("direction", &R::direction),
                   field("label", &R::label), field("peer", &R::peer), field("state", &R::state),
                   field("error", &R::error, Presence::optional), field("stats", &R::stats),
                   field("tag", &R::tag, Presence::optional));
}

// ---- Capture inventory, audio selection and source status ----

struct WindowSource {
  // Uses all 64 bits and is written as a plain JSON integer, so a consumer that holds numbers as
  // doubles loses precision above 2^53.
  std::uint64_t id = 0;
  std::string title;
  std::string process;
  std::uint32_t pid = 0;
  bool fullscreen = false;
  bool operator==(const WindowSource&) const = default;
};
constexpr auto json_spec(std::type_identity<WindowSource>) {
  using R = WindowSource;
  // Four elements are enough in array form, with `fullscreen` then false.
  return record<R>("WindowSource", field("id", &R::id), field("title", &R::title),
                   field("process", &R::process), field("pid", &R::pid),
                   field("fullscreen", &R::fullscreen, Presence::defaulted));
}

struct AudioApp {
  std::uint32_t pid = 0;
  std::string process;
  bool active = false;
  bool operator==(const AudioApp&) const = default;
};
constexpr auto json_spec(std::type_identity<AudioApp>) {
  using R = AudioApp;
  return record<R>("AudioApp", field("pid", &R::pid), field("process", &R::process),
                   field("active", &R::active));
}

struct AudioDevice {
  std::string id;
  std::string name;
  bool output = false;
  bool default_ = false;  // key "default"
  bool operator==(const AudioDevice&) const = default;
};
constexpr auto json_spec(std::type_identity<AudioDevice>) {
  using R = AudioDevice;
  return record<R>("AudioDevice", field("id", &R::id), field("name", &R::name),
                   field("output", &R::output), field("default", &R::default_));
}

struct Sources {
  std::vector<WindowSource> windows;
  std::vector<AudioApp> audio_apps;
  std::vector<AudioDevice> audio_devices;
  // Same integer type as WindowSource::id. None is kept apart from 0, which would be an ordinary
  // value here.
  std::optional<std::uint64_t> foreground;
  bool operator==(const Sources&) const = default;
};
constexpr auto json_spec(std::type_identity<Sources>) {
  using R = Sources;
  // `foreground` may be missing from both forms, so an object with only the three lists, or an
  // array of three elements, still reads.
  return record<R>("Sources", field("windows", &R::windows), field("audio_apps", &R::audio_apps),
                   field("audio_devices", &R::audio_devices),
                   field("foreground", &R::foreground, Presence::optional_defaulted));
}

namespace audio_select {
struct App {
  std::uint32_t pid = 0;
  bool operator==(const App&) const = default;
};
struct Output {
  // The key is `device_id` here but `device` in audio_from, so the content of one variant fails as
  // a missing field when read as the other.
  std::string device_id;
  bool operator==(const Output&) const = default;
};
struct Input {
  std::string device_id;
  bool operator==(const Input&) const = default;
};
constexpr auto json_spec(std::type_identity<App>) {
  return record<App>("", field("pid", &App::pid));
}
constexpr auto json_spec(std::type_identity<Output>) {
  return record<Output>("", field("device_id", &Output::device_id));
}
constexpr auto json_spec(std::type_identity<Input>) {
  return record<Input>("", field("device_id", &Input::device_id));
}
}  // namespace audio_select
using AudioSelect = std::variant<audio_select::App, audio_select::Output, audio_select::Input>;
namespace audio_select {
constexpr auto json_spec(std::type_identity<AudioSelect>) {
  // The order must match AudioSelect: app is 0, output 1, input 2. An example of the written form
  // is {"kind":"app","pid":1234}.
  return tagged<AudioSelect>("AudioSelect", "kind", KindName{"app", "App"},
                             KindName{"output", "Output"}, KindName{"input", "Input"});
}
}  // namespace audio_select

struct SourceStatus {
  std::string id;
  // Starts as stopped where RouteInfo starts as starting. This matters only for values built in
  // code, because the reader requires the key.
  RouteState state = RouteState::stopped;
  std::optional<std::string> error;
  RouteStats stats;
  bool listening = false;
  std::optional<std::string> current;
  bool operator==(const SourceStatus&) const = default;
};
constexpr auto json_spec(std::type_identity<SourceStatus>) {
  using R = SourceStatus;
  // The two closing fields may be left off, so four elements suffice and give `listening` false
  // and no `current`. A null is accepted for `current` but refused for `listening`, which is
  // defaulted and not optional.
  return record<R>("SourceStatus", field("id", &R::id), field("state", &R::state),
                   field("error", &R::error, Presence::optional), field("stats", &R::stats),
                   field("listening", &R::listening, Presence::defaulted),
                   field("current", &R::current, Presence::optional_defaulted));
}

// ---- Pairing records ----

enum class PairOutgoingState : std::uint8_t { asking, need_pin, checking, done, failed };
// Multi-word enumerators are spelled out with their underscore, as in "need_pin"; nothing derives
// the text from the enumerator, so both have to be kept in step by hand.
constexpr auto json_spec(std::type_identity<PairOutgoingState>) {
  return enumeration<PairOutgoingState>("asking", "need_pin", "checking", "done", "failed");
}

struct PairedPeer {
  std::string id;
  std::string name;
  bool operator==(const PairedPeer&) const = default;
};
constexpr auto json_spec(std::type_identity<PairedPeer>) {
  return record<PairedPeer>("PairedPeer", field("id", &PairedPeer::id),
                            field("name", &PairedPeer::name));
}

struct PairIncoming {
  std::string from_id;
  std::string from_name;
  // Kept as text, so leading zeros survive: "0042" would become 42 as a number.
  std::string pin;
  bool operator==(const PairIncoming&) const = default;
};
constexpr auto json_spec(std::type_identity<PairIncoming>) {
  using R = PairIncoming;
  return record<R>("PairIncoming", field("from_id", &R::from_id), field("from_name", &R::from_name),
                   field("pin", &R::pin));
}

struct PairOutgoing {
  std::string peer_id;
  PairOutgoingState state = PairOutgoingState::asking;
  // Independent of `state` as far as the table goes: a failed state without a text, or a text
  // beside another state, reads without complaint.
  std::optional<std::string> error;
  bool operator==(const PairOutgoing&) const = default;
};
constexpr auto json_spec(std::type_identity<PairOutgoing>) {
  using R = PairOutgoing;
  return record<R>("PairOutgoing", field("peer_id", &R::peer_id), field("state", &R::state),
                   field("error", &R::error, Presence::optional));
}

struct PairingState {
  std::vector<PairedPeer> paired;
  // None and a present record are told apart by null, not by empty strings. When a record is
  // present, all its required fields must be too, and one missing field fails the whole
  // PairingState.
  std::optional<PairIncoming> incoming;
  std::optional<PairOutgoing> outgoing;
  bool operator==(const PairingState&) const = default;
};
constexpr auto json_spec(std::type_identity<PairingState>) {
  using R = PairingState;
  // With nothing going on, the object form is {"paired":[],"incoming":null,"outgoing":null}. The
  // array form needs both nulls as well: [[],null,null].
  return record<R>("PairingState", field("paired", &R::paired),
                   field("incoming", &R::incoming, Presence::optional),
                   field("outgoing", &R::outgoing, Presence::optional));
}

// ---- OBS and phone-control records ----

struct ObsState {
  bool enabled = false;
  std::uint16_t port = 0;
  // A yes or no only; no member of this record holds the password's text.
  bool has_password = false;
  bool connected = false;
  std::optional<std::string> error;
  std::vector<std::string> scenes;
  // Not checked against `scenes` when read, so code that looks the name up in that list must allow
  // for no match.
  std::optional<std::string> scene;
  bool streaming = false;
  bool reconnecting = false;
  std::uint64_t stream_ms = 0;
  bool recording = false;
  std::uint64_t record_ms = 0;
  bool operator==(const ObsState&) const = default;
};
constexpr auto json_spec(std::type_identity<ObsState>) {
  using R = ObsState;
  // The optional `error` and `scene` stand between required fields, so in array form each needs
  // its null to keep the later elements in place; all twelve must be present.
  return record<R>("ObsState", field("enabled", &R::enabled), field("port", &R::port),
                   field("has_password", &R::has_password), field("connected", &R::connected),
                   field("error", &R::error, Presence::optional), field("scenes", &R::scenes),
                   field("scene", &R::scene, Presence::optional), field("streaming", &R::streaming),
                   field("reconnecting", &R::reconnecting), field("stream_ms", &R::stream_ms),
                   field("recording", &R::recording), field("record_ms", &R::record_ms));
}

namespace obs_action {
struct Scene {
  std::string name;
  bool operator==(const Scene&) const = default;
};
// The tag is the whole message for this kind and the three after it: {"kind":"start_stream"}.
// Further keys in the object are skipped, but an extra array element is refused as a wrong length.
struct StartStream {
  bool operator==(const StartStream&) const = default;
};
struct StopStream {
  bool operator==(const StopStream&) const = default;
};
struct StartRecord {
  bool operator==(const StartRecord&) const = default;
};
struct StopRecord {
  bool operator==(const StopRecord&) const = default;
};
constexpr auto json_spec(std::type_identity<Scene>) {
  return record<Scene>("", field("name", &Scene::name));
}
constexpr auto json_spec(std::type_identity<StartStream>) { return record<StartStream>(""); }
constexpr auto json_spec(std::type_identity<StopStream>) { return record<StopStream>(""); }
constexpr auto json_spec(std::type_identity<StartRecord>) { return record<StartRecord>(""); }
constexpr auto json_spec(std::type_identity<StopRecord>) { return record<StopRecord>(""); }
}  // namespace obs_action
using ObsAction = std::variant<obs_action::Scene, obs_action::StartStream, obs_action::StopStream,
                               obs_action::StartRecord, obs_action::StopRecord>;
namespace obs_action {
constexpr auto json_spec(std::type_identity<ObsAction>) {
  // Five names for five alternatives in the same order. Adding an action takes a struct with
  // equality, its own empty-named table, an alternative in ObsAction and a name here; leaving out
  // the name stops the build.
  return tagged<ObsAction>(
      "ObsAction", "kind", KindName{"scene", "Scene"}, KindName{"start_stream", "StartStream"},
      KindName{"stop_stream", "StopStream"}, KindName{"start_record", "StartRecord"},
      KindName{"stop_record", "StopRecord"});
}
}  // namespace obs_action

struct RemoteInfo {
  bool enabled = false;
  std::vector<std::string> urls;
  std::optional<std::string> qr_svg;
  bool operator==(const RemoteInfo&) const = default;
};
constexpr auto json_spec(std::type_identity<RemoteInfo>) {
  using R = RemoteInfo;
  // An absent `qr_svg` reads as none, whereas `urls` must be present even when it is empty.
  return record<R>("RemoteInfo", field("enabled", &R::enabled), field("urls", &R::urls),
                   field("qr_svg", &R::qr_svg, Presence::optional));
}

// ---- Calibration and frame-rate-test records ----

enum class CalibrationPhase : std::uint8_t { idle, recording, done, failed };
constexpr auto json_spec(std::type_identity<CalibrationPhase>) {
  return enumeration<CalibrationPhase>("idle", "recording", "done", "failed");
}

struct CalibrationState {
  CalibrationPhase phase = CalibrationPhase::idle;
  std::string tag;
  // None until there is a result, so that an offset of exactly 0 can still be reported as one.
  std::optional<double> offset_ms;
  std::uint32_t pairs = 0;
  std::optional<double> spread_ms;
  std::optional<std::string> error;
  bool operator==(const CalibrationState&) const = default;
};
constexpr auto json_spec(std::type_identity<CalibrationState>) {
  using R = CalibrationState;
  // All six elements must stand in array form, as in ["idle","",null,0,null,null]; the object form
  // may leave out the three optional keys but not `pairs`.
  return record<R>("CalibrationState", field("phase", &R::phase), field("tag", &R::tag),
                   field("offset_ms", &R::offset_ms, Presence::optional), field("pairs", &R::pairs),
                   field("spread_ms", &R::spread_ms, Presence::optional),
                   field("error", &R::error, Presence::optional));
}

enum class FpsPhase : std::uint8_t { idle, recording, analyzing, done, failed };
// Differs from the calibration phases by "analyzing" at index 3, so the numbers of the two enums
// do not match from there on: done is 2 there and 3 here.
constexpr auto json_spec(std::type_identity<FpsPhase>) {
  return enumeration<FpsPhase>("idle", "recording", "analyzing", "done", "failed");
}

struct FpsSegment {
  std::string label;
  std::uint32_t frames = 0;
  // Must be finite. A NaN, for example from dividing by a zero duration, is written as null, and a
  // required number read from null fails the whole result.
  double avg_fps = 0;
  double low_fps = 0;
  std::string mode;
  bool operator==(const FpsSegment&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsSegment>) {
  using R = FpsSegment;
  return record<R>("FpsSegment", field("label", &R::label), field("frames", &R::frames),
                   field("avg_fps", &R::avg_fps), field("low_fps", &R::low_fps),
                   field("mode", &R::mode));
}

// Labels are not checked for uniqueness when read, so a list of these may hold the same label
// twice.
struct FpsLabel {
  std::string label;
  std::uint32_t runs = 0;
  double avg_fps = 0;
  double low_fps = 0;
  double spread_percent = 0;
  bool operator==(const FpsLabel&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsLabel>) {
  using R = FpsLabel;
  return record<R>("FpsLabel", field("label", &R::label), field("runs", &R::runs),
                   field("avg_fps", &R::avg_fps), field("low_fps", &R::low_fps),
                   field("spread_percent", &R::spread_percent));
}

struct FpsResult {
  std::vector<FpsSegment> segments;
  std::vector<FpsLabel> labels;
  std::optional<double> drop_percent;
  std::optional<double> drop_low_percent;
  double limit_percent = 0;
  // Has three states: true, false, and none for no verdict. Test for a value first, as an engaged
  // optional holding false still counts as true in a condition.
  std::optional<bool> passed;
  // Written as an array of two strings, such as ["a","b"], or null when there is none. Any other
  // length is refused.
  std::optional<std::pair<std::string, std::string>> mode_change;  // before, after
  bool noisy = false;
  bool operator==(const FpsResult&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsResult>) {
  using R = FpsResult;
  return record<R>(
      "FpsResult", field("segments", &R::segments), field("labels", &R::labels),
      field("drop_percent", &R::drop_percent, Presence::optional),
      field("drop_low_percent", &R::drop_low_percent, Presence::optional),
      field("limit_percent", &R::limit_percent), field("passed", &R::passed, Presence::optional),
      field("mode_change", &R::mode_change, Presence::optional), field("noisy", &R::noisy));
}

struct FpsTestState {
  FpsPhase phase = FpsPhase::idle;
  std::string process;
  std::optional<std::string> label;
  std::optional<std::string> error;
  // Built whole before it is stored: the reader fills a temporary FpsResult and moves it in.
  std::optional<FpsResult> result;
  bool operator==(const FpsTestState&) const = default;
};
constexpr auto json_spec(std::type_identity<FpsTestState>) {
  using R = FpsTestState;
  // The idle state in array form is ["idle","",null,null,null]; `result` is last but plain
  // optional, so its null cannot be dropped there.
  return record<R>("FpsTestState", field("phase", &R::phase), field("process", &R::process),
                   field("label", &R::label, Presence::optional),
                   field("error", &R::error, Presence::optional),
                   field("result", &R::result, Presence::optional));
}

}  // namespace quellora_protocol
