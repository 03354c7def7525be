// The reading rules of records held inside messages: presence rules, array
// lengths, tags by name and by position, plain-string enumerations and field
// types, with the records' own texts.

#include <gtest/gtest.h>

#include "quellora_protocol/records.hpp"
#include "support.hpp"

namespace {

using namespace quellora_protocol;
using quellora_protocol::testing::check_cases;
using quellora_protocol::testing::held;
using quellora_protocol::testing::held_value;

// The members stand without their enclosing brace, so a test must put "{" in front and append a
// tail that starts with a comma and closes the object. Six fields are given here. can_send_video,
// decoders and audio_buffer_ms are left to the tail, because those are the ones the cases vary.
constexpr const char* node_fields =
    R"("id":"a","name":"b","os":"linux","version":"0.0.0","protocol":3,"can_send":true)";

// Each row pairs a reader with a JSON text and the expected outcome, either "ok" or the error
// message. Where a text has several faults, the row also fixes which one is reported. Values are
// checked as they are met, and missing fields come up only once the object has been read. So
// {"video_fps":null} complains about the null and not about the many absent fields.
TEST(Presence, AbsentNullAndRepeatedFields) {
  // The texts built at run time are kept in named strings because the table takes their c_str()
  // pointers. A temporary in their place would be gone at the end of its own statement and leave
  // the row pointing at freed text.
  const std::string node = std::string("{") + node_fields;
  // Leaves out can_send_video, which is allowed. The next text gives the same field as null, which
  // is refused: a field with a default may be absent, but if it is present it must have its proper
  // type.
  const std::string no_flag = node + R"(,"decoders":["hevc"],"audio_buffer_ms":120})";
  const std::string null_flag =
      node + R"(,"can_send_video":null,"decoders":[],"audio_buffer_ms":1})";
  // The name is checked per element of the decoders list. With two possible names the message
  // reads "expected `a` or `b`"; enumerations with three or more use "expected one of" instead.
  const std::string vp9 = node + R"(,"decoders":["vp9"],"audio_buffer_ms":1})";
  // Number rows sit at or past the edge of the type: 70000 is above the u16 maximum of 65535,
  // 4294967296 is one past u32, 2147483648 is one past i32, while 18446744073709551615 still fits
  // the window id. A whole float such as 80.0 is refused for an integer field, yet a plain 1 is
  // accepted for a float field. A known field given twice is an error even if the first value was
  // null, but a repeated unknown field such as "x" is ignored.
  check_cases({
      {held<NodeInfo>, no_flag.c_str(), "ok"},
      {held<NodeInfo>, null_flag.c_str(), "invalid type: null, expected a boolean"},
      {held<NodeInfo>, vp9.c_str(), "unknown variant `vp9`, expected `hevc` or `h264`"},
      {held<Peer>, R"({"id":"p","name":"n","os":"o","addrs":[],"control_port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {held<Peer>, R"({"id":"p","name":"n","os":"o","addrs":[1],"control_port":1})",
       "invalid type: integer `1`, expected a string"},
      {held<Outputs>,
       R"({"audio_devices":[],"video_kinds":[],"can_create_virtual":true,"virtual_driver_installed":false,"quellora_devices":null})",
       "invalid type: null, expected a sequence"},
      {held<Outputs>, R"({"audio_devices":[],"virtual_driver_installed":false})",
       "missing field `video_kinds`"},
      {held<OutputDevice>, R"({"name":"x","is_virtual":true,"default":false,"default":false})",
       "duplicate field `default`"},
      {held<WindowSource>, R"({"id":1,"process":"p"})", "missing field `title`"},
      {held<WindowSource>, R"({"id":1,"title":"t","process":"p","pid":2,"fullscreen":null})",
       "invalid type: null, expected a boolean"},
      {held<WindowSource>, R"({"id":18446744073709551615,"title":"t","process":"p","pid":2})",
       "ok"},
      {held<WindowSource>, R"({"id":1,"title":"t","process":"p","pid":-2})",
       "invalid value: integer `-2`, expected u32"},
      {held<AudioDevice>, R"({"id":"i","name":"n","output":true})", "missing field `default`"},
      {held<RouteStats>,
       R"({"video_fps":1,"video_mbps":2,"encode_ms":0,"frames_dropped":0,"frames_lost":0,"packets_lost":0,"packets_reordered":0,"audio_chunks_per_s":100,"audio_buffer_ms":20.5,"audio_underruns":0})",
       "ok"},
      {held<RouteStats>, R"({"video_fps":null})", "invalid type: null, expected f32"},
      {held<PairOutgoing>, R"({"peer_id":"a","state":"done","error":null,"error":"x"})",
       "duplicate field `error`"},
      {held<PairedPeer>, R"({"x":1,"x":[2],"id":"a","name":"b"})", "ok"},
      {held<ObsState>,
       R"({"enabled":true,"port":70000,"has_password":false,"connected":false,"scenes":[],"streaming":false,"reconnecting":false,"stream_ms":0,"recording":false,"record_ms":0})",
       "invalid value: integer `70000`, expected u16"},
      {held<FpsResult>, R"({"segments":[],"labels":[],"limit_percent":3})",
       "missing field `noisy`"},
      {held<FpsSegment>, R"({"label":"a","frames":-1,"avg_fps":1,"low_fps":1,"mode":"m"})",
       "invalid value: integer `-1`, expected u32"},
      {held<FpsLabel>,
       R"({"label":"a","runs":4294967296,"avg_fps":1,"low_fps":1,"spread_percent":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {held<FpsResult>,
       R"({"segments":[],"labels":[],"limit_percent":3,"mode_change":["a"],"noisy":false})",
       "invalid length 1, expected a tuple of size 2"},
      {held<FpsResult>,
       R"({"segments":[],"labels":[],"limit_percent":3,"mode_change":["a","b","c"],"noisy":false})",
       "invalid length 3, expected 2 elements in sequence"},
      {held<FpsResult>,
       R"({"segments":[],"labels":[],"limit_percent":3,"mode_change":"a","noisy":false})",
       "invalid type: string \"a\", expected a tuple of size 2"},
      {held<FpsResult>,
       R"({"segments":[],"labels":[],"limit_percent":3,"mode_change":["a",1],"noisy":false})",
       "invalid type: integer `1`, expected a string"},
      {held<FpsResult>, R"({"segments":[],"labels":[],"limit_percent":null,"noisy":false})",
       "invalid type: null, expected f64"},
      {held<SourceConfig>,
       R"({"id":"","name":"n","enabled":true,"from":"f","kind":{"type":"game","include_audio":false},"bitrate_mbps":80.0,"fps":60})",
       "invalid type: floating point `80.0`, expected u32"},
      {held<SourceConfig>,
       R"({"id":"","name":"n","enabled":true,"from":"f","kind":{"type":"game","include_audio":false},"bitrate_mbps":1,"fps":60,"sync_offset_ms":null})",
       "invalid type: null, expected i32"},
      {held<SourceConfig>,
       R"({"id":"","name":"n","enabled":true,"from":"f","kind":{"type":"game","include_audio":false},"bitrate_mbps":1,"fps":60,"sync_offset_ms":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {held<SourceConfig>, R"({"name":"n","enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {held<SourceConfig>, R"({"fps":1,"bitrate_mbps":1,"kind":[],"name":"n"})",
       "missing field `type`"},
      {held<SourceConfig>, R"({"fps":1,"bitrate_mbps":1,"name":"n"})", "missing field `id`"},
      {held<PairingState>, R"({"paired":{}})", "invalid type: map, expected a sequence"},
  });
}

// The counterpart to the refusals above: these texts are accepted, and the checks look at what the
// reader puts into fields that the text leaves out or gives as null.
TEST(Presence, DefaultsAndNoneWhenAbsent) {
  const auto node = held_value<NodeInfo>(std::string("{") + node_fields +
                                         R"(,"decoders":[],"audio_buffer_ms":1})");
  EXPECT_FALSE(node.can_send_video);
  // RouteStats has 13 positions and this array stops at 11. The eleventh is video_late_ms, given
  // as null, and the last two are simply absent, yet the three end up equally unset.
  // frames_dropped is the fourth position, hence the value 4, which would change if the field
  // order did.
  const auto stats = held_value<RouteStats>(R"([1,2,3,4,5,6,7,8,9,10,null])");
  EXPECT_EQ(stats.frames_dropped, 4u);
  EXPECT_FALSE(stats.video_late_ms || stats.sync_auto_ms || stats.rtt_ms);
  // Four of six positions are given, which is enough because listening and current may be left off
  // the end. The 1.5 is the eleventh element of the nested stats array, so it must arrive in
  // video_late_ms, which shows that a nested record may use the array form too.
  const auto status = held_value<SourceStatus>(R"(["s","running",null,[0,0,0,0,0,0,0,0,0,0,1.5]])");
  EXPECT_FALSE(status.listening);
  EXPECT_FALSE(status.current);
  EXPECT_EQ(status.stats.video_late_ms, 1.5f);
  // The limit is written as the integer 3 and must read as 3.0. The two-element mode_change array
  // becomes a pair in the same order, and passed stays unset because the text does not mention it.
  // The line break inside the raw string is part of the JSON, where it counts as plain whitespace.
  const auto result = held_value<FpsResult>(R"({"segments":[],"labels":[],"limit_percent":3,
      "mode_change":["a","b"],"noisy":true})");
  EXPECT_EQ(result.limit_percent, 3.0);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.mode_change, std::make_pair(std::string("a"), std::string("b")));
  // Stops one short of five positions, so the device list falls back to empty. Absence is the way
  // to get that default; an explicit null for this field is refused as not being a sequence.
  const auto outputs = held_value<Outputs>(R"([[],[],true,false])");
  EXPECT_TRUE(outputs.quellora_devices.empty());
  // Positions follow the member order label, frames, avg_fps, low_fps, mode. Reordering the
  // members of the record would change what an existing array means, and the comparison with the
  // brace-built value would catch it.
  const auto segment = held_value<FpsSegment>(R"(["nyala",3600,120.5,95.25,"m"])");
  EXPECT_EQ(segment, (FpsSegment{"nyala", 3600, 120.5, 95.25, "m"}));
}

// Two different messages cover a wrong length. An array that is too short names the record and its
// full size, as in "expected struct Outputs with 5 elements". One that is too long gives its real
// total and says "expected 5 elements in sequence". A value that is neither array nor object is a
// type error naming the record.
TEST(ArrayForm, LengthsAndTexts) {
  // Six elements, yet the expected error says length 7. The reader fills positions 0 to 5, gives
  // can_send_video at position 6 its default, and fails at position 7, where decoders is required.
  // The reported number is thus the index of the first required position that is missing, which
  // can be larger than the count in the text.
  const std::string node6 = R"(["a","b","c","d",3,true])";
  // Being nullable is not enough to be left out of an array: ["p","asking"] fails for PairOutgoing
  // while ["p","asking",null] passes. Fields with a real default may be dropped from the end, so
  // Sources takes three of its four elements and RouteStats takes 11 or more of 13. Marking a
  // field as defaulted or not therefore changes which array lengths are accepted.
  check_cases({
      {held<NodeInfo>, node6.c_str(), "invalid length 7, expected struct NodeInfo with 9 elements"},
      {held<NodeInfo>, R"(["a","b","c","d",3,true,true,[],1,2])",
       "invalid length 10, expected 9 elements in sequence"},
      {held<NodeInfo>, R"(["a","b","c","d",3,true,true,[],1])", "ok"},
      {held<Peer>, R"(["a","b","c",[],1])", "ok"},
      {held<Outputs>, R"([[],[],true])",
       "invalid length 3, expected struct Outputs with 5 elements"},
      {held<Outputs>, R"([[],[],true,false,[],1])",
       "invalid length 6, expected 5 elements in sequence"},
      {held<RouteStats>, R"([0,0,0,0,0,0,0,0,0,0])",
       "invalid length 10, expected struct RouteStats with 13 elements"},
      {held<RouteStats>, R"([0,0,0,0,0,0,0,0,0,0,null,1,2])", "ok"},
      {held<RouteInfo>, R"([0,"send","l","p","running",null,[0,0,0,0,0,0,0,0,0,0,null]])",
       "invalid length 7, expected struct RouteInfo with 8 elements"},
      {held<Sources>, R"([[],[]])", "invalid length 2, expected struct Sources with 4 elements"},
      {held<Sources>, R"([[],[],[]])", "ok"},
      {held<WindowSource>, R"([1,"t","p",2])", "ok"},
      {held<AudioApp>, R"([1,"p"])", "invalid length 2, expected struct AudioApp with 3 elements"},
      {held<AudioDevice>, R"(["i","n",true,false,1])",
       "invalid length 5, expected 4 elements in sequence"},
      {held<SourceStatus>, R"(["s","stopped",null])",
       "invalid length 3, expected struct SourceStatus with 6 elements"},
      {held<PairingState>, R"([[]])",
       "invalid length 1, expected struct PairingState with 3 elements"},
      {held<PairingState>, R"([[["a","b"]],null,["p","asking",null]])", "ok"},
      {held<PairOutgoing>, R"(["p","asking"])",
       "invalid length 2, expected struct PairOutgoing with 3 elements"},
      {held<PairedPeer>, R"(["a"])",
       "invalid length 1, expected struct PairedPeer with 2 elements"},
      {held<ObsState>, R"([true,1,false,false,null,[],null,false,false,0,false])",
       "invalid length 11, expected struct ObsState with 12 elements"},
      {held<RemoteInfo>, R"([false,[]])",
       "invalid length 2, expected struct RemoteInfo with 3 elements"},
      {held<CalibrationState>, R"(["idle","t",null,0,null])",
       "invalid length 5, expected struct CalibrationState with 6 elements"},
      {held<FpsTestState>, R"(["idle","p"])",
       "invalid length 2, expected struct FpsTestState with 5 elements"},
      {held<FpsSegment>, R"(["nyala",3600,120.5,95.25])",
       "invalid length 4, expected struct FpsSegment with 5 elements"},
      {held<FpsLabel>, R"([])", "invalid length 0, expected struct FpsLabel with 5 elements"},
      {held<SourceConfig>, R"("x")", "invalid type: string \"x\", expected struct SourceConfig"},
      {held<OutputDevice>, R"(3)", "invalid type: integer `3`, expected struct OutputDevice"},
      {held<VideoOutputKind>, R"(["window","w"])",
       "invalid length 2, expected struct VideoOutputKind with 3 elements"},
  });
}

// A tagged value is read either from an object, with the tag at whatever place among the fields,
// or from an array whose first element is the tag. A bare string is refused even for a kind
// without fields, such as "window", unlike the plain enumerations tested further down.
TEST(Tags, ByNameByPositionAndTheirErrors) {
  check_cases({
      {held<VideoOutput>, R"({"kind":"window","portrait":true})", "ok"},
      {held<VideoOutput>, R"({"portrait":true})", "missing field `kind`"},
      {held<VideoOutput>, R"("window")",
       "invalid type: string \"window\", expected internally tagged enum VideoOutput"},
      {held<VideoOutput>, R"({"portrait":false,"kind":"virtual_monitor"})", "ok"},
      {held<VideoOutput>, R"({"kind":"virtual_monitor"})", "missing field `portrait`"},
      {held<VideoOutput>, R"({"kind":"virtual_monitor","portrait":1})",
       "invalid type: integer `1`, expected a boolean"},
      {held<VideoOutput>, R"(["window"])", "ok"},
      {held<VideoOutput>, R"(["window",1])", "invalid length 1, expected 0 elements in sequence"},
      {held<VideoOutput>, R"(["virtual_monitor"])",
       "invalid length 0, expected struct variant VideoOutput::VirtualMonitor with 1 element"},
      {held<VideoOutput>, R"(["virtual_monitor",true,1])",
       "invalid length 2, expected 1 element in sequence"},
      {held<VideoOutput>, R"([])", "missing field `kind`"},
      {held<VideoOutput>, R"({"kind":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {held<VideoOutput>, R"({"kind":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {held<VideoOutput>, R"({"kind":1.0})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {held<VideoOutput>, R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {held<VideoOutput>, R"({"kind":"window","kind":"window"})", "duplicate field `kind`"},
      {held<VideoOutput>, R"({"kind":"nope","kind":"window"})",
       "unknown variant `nope`, expected `window` or `virtual_monitor`"},
      {held<VideoOutput>, R"({"kin\u0064":"window"})", "ok"},
      {held<VideoOutput>, R"({"kind":"speaker"})",
       "unknown variant `speaker`, expected `window` or `virtual_monitor`"},
      {held<AudioOutput>, R"({"kind":"speaker"})",
       "unknown variant `speaker`, expected one of `default`, `device`, `new_virtual`"},
      {held<AudioOutput>, R"({"kind":"new_virtual","name":null})",
       "invalid type: null, expected a string"},
      {held<AudioOutput>, R"(["device","x",1])",
       "invalid length 2, expected 1 element in sequence"},
      {held<AudioOutput>, R"({"kind":"device"})", "missing field `name`"},
      {held<AudioOutput>, R"({"kind":"device","name":"a","name":"b"})", "duplicate field `name`"},
      {held<AudioOutput>, R"(["new_virtual"])",
       "invalid length 0, expected struct variant AudioOutput::NewVirtual with 1 element"},
      {held<AudioOutput>, R"({"kind":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {held<SourceKind>, R"("game")",
       "invalid type: string \"game\", expected internally tagged enum SourceKind"},
      {held<SourceKind>, R"({"type":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {held<SourceKind>, R"(["app","p"])",
       "invalid length 1, expected struct variant SourceKind::App with 3 elements"},
      {held<SourceKind>, R"(["audio"])",
       "invalid length 0, expected struct variant SourceKind::Audio with 1 element"},
      {held<SourceKind>, R"({"type":"audio","from":{"device":"d"}})", "missing field `kind`"},
      {held<SourceKind>, R"({"type":"audio","from":"x"})",
       "invalid type: string \"x\", expected internally tagged enum AudioFrom"},
      {held<SourceKind>, R"({"type":"audio","from":["input"]})",
       "invalid length 0, expected struct variant AudioFrom::Input with 1 element"},
      {held<SourceKind>, R"({"type":"audio","from":{"kind":"mic","device":"d"}})",
       "unknown variant `mic`, expected one of `app`, `output`, `input`"},
      {held<SourceKind>, R"({"type":"Game"})",
       "unknown variant `Game`, expected one of `app`, `audio`, `game`"},
      {held<AudioSelect>, R"({"kind":3,"pid":1})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {held<AudioSelect>, R"({"kind":"App","pid":1})",
       "unknown variant `App`, expected one of `app`, `output`, `input`"},
      {held<AudioSelect>, R"({"kind":"app","pid":-1})",
       "invalid value: integer `-1`, expected u32"},
      {held<AudioSelect>, R"(["app"])",
       "invalid length 0, expected struct variant AudioSelect::App with 1 element"},
      {held<AudioSelect>, R"(["app",1,2])", "invalid length 2, expected 1 element in sequence"},
      {held<AudioSelect>, R"(true)",
       "invalid type: boolean `true`, expected internally tagged enum AudioSelect"},
      {held<ObsAction>, R"({"kind":"scene"})", "missing field `name`"},
      {held<ObsAction>, R"("start_stream")",
       "invalid type: string \"start_stream\", expected internally tagged enum ObsAction"},
      {held<ObsAction>, R"({"kind":7})",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {held<ObsAction>, R"(["start_stream",true])",
       "invalid length 1, expected 0 elements in sequence"},
      {held<ObsAction>, R"(["scene"])",
       "invalid length 0, expected struct variant ObsAction::Scene with 1 element"},
      {held<ObsAction>, R"({"kind":"pause"})",
       "unknown variant `pause`, expected one of `scene`, `start_stream`, `stop_stream`, "
       "`start_record`, `stop_record`"},
  });
}

// Passing with "ok" would not show which kind was chosen, so these cases compare the resulting
// values. They mix tags by name, tags by index, and tags placed behind the fields they decide
// about.
TEST(Tags, ReadKindsAndFields) {
  // Index 1 selects the second kind, counted from zero in the order the error texts list them:
  // window is 0 and virtual_monitor is 1. Inserting a kind in the middle would shift the meaning
  // of such numbers.
  EXPECT_EQ(held_value<VideoOutput>(R"({"kind":1,"portrait":true})"),
            VideoOutput(video_output::VirtualMonitor{true}));
  EXPECT_EQ(held_value<VideoOutput>(R"({"portrait":false,"kind":"virtual_monitor"})"),
            VideoOutput(video_output::VirtualMonitor{false}));
  // The field comes before the tag, so the reader has to hold on to include_audio until it knows
  // the kind. Index 2 is game, after app at 0 and audio at 1.
  EXPECT_EQ(held_value<SourceKind>(R"({"include_audio":true,"type":2})"),
            SourceKind(source_kind::Game{true}));
  // The two forms may be nested in each other: the outer value is an array tagged by name, and its
  // one field is an object tagged by index, where 1 means output.
  EXPECT_EQ(held_value<SourceKind>(R"(["audio",{"kind":1,"device":"d"}])"),
            SourceKind(source_kind::Audio{audio_from::Output{"d"}}));
  EXPECT_EQ(held_value<AudioSelect>(R"({"device_id":"x","kind":2})"),
            AudioSelect(audio_select::Input{"x"}));
  EXPECT_EQ(held_value<ObsAction>(R"({"name":"Main","kind":"scene"})"),
            ObsAction(obs_action::Scene{"Main"}));
  // Scene's field is given to a kind that has none, and it is ignored. The array form is stricter,
  // as an extra element after "start_stream" is a length error.
  EXPECT_EQ(held_value<ObsAction>(R"({"kind":"start_stream","name":"Main"})"),
            ObsAction(obs_action::StartStream{}));
  EXPECT_EQ(held_value<ObsAction>(R"({"kind":1})"), ObsAction(obs_action::StartStream{}));
  EXPECT_EQ(held_value<ObsAction>(R"(["scene","Main"])"), ObsAction(obs_action::Scene{"Main"}));
  // The name is a number, which would be a type error for device or new_virtual. The default kind
  // has no such field, so the value is skipped without its type being checked.
  EXPECT_EQ(held_value<AudioOutput>(R"({"kind":"default","name":7})"),
            AudioOutput(audio_output::Default{}));
}

// Writing is narrower than reading: the output is the object form with the tag first and by name,
// without spaces. The checks compare the whole text, so a change in field order or spacing fails
// them.
TEST(Tags, WrittenTagFirst) {
  EXPECT_EQ(write_compact(VideoOutput(video_output::Window{})), R"({"kind":"window"})");
  EXPECT_EQ(write_compact(VideoOutput(video_output::VirtualMonitor{true})),
            R"({"kind":"virtual_monitor","portrait":true})");
  EXPECT_EQ(write_compact(AudioOutput(audio_output::NewVirtual{"Q 1"})),
            R"({"kind":"new_virtual","name":"Q 1"})");
  // A pid of 0 is still written out. Leaving out zero values would produce a text that the reader
  // refuses, since pid is required for this kind.
  EXPECT_EQ(write_compact(AudioSelect(audio_select::App{0})), R"({"kind":"app","pid":0})");
  EXPECT_EQ(write_compact(ObsAction(obs_action::Scene{"Game"})),
            R"({"kind":"scene","name":"Game"})");
  // The outer tag key is "type" and the inner one is "kind". The reader depends on the same
  // difference, so the two keys cannot be swapped or unified on one side alone.
  EXPECT_EQ(write_compact(SourceKind(source_kind::Audio{audio_from::Output{"x"}})),
            R"({"type":"audio","from":{"kind":"output","device":"x"}})");
}

// These enumerations carry no fields. A name may stand alone as a string or be the single key of a
// map whose value is empty, meaning null or {}; an empty array or a number there is refused.
TEST(PlainEnums, StringOrSingleKeyMap) {
  // Unlike a tag, a plain enumeration takes no index, so 1 is a type error. Names must match
  // exactly, including case and the underscore. An empty map and one with two keys share a
  // message, since both break the single-key rule. "analyzing" appears twice because FpsPhase has
  // that name and CalibrationPhase does not.
  check_cases({
      {held<PairOutgoingState>, R"("need_pin")", "ok"},
      {held<PairOutgoingState>, R"({"need_pin":null})", "ok"},
      {held<PairOutgoingState>, R"({"need_pin":{}})", "ok"},
      {held<PairOutgoingState>, R"("Need_pin")",
       "unknown variant `Need_pin`, expected one of `asking`, `need_pin`, `checking`, `done`, "
       "`failed`"},
      {held<PairOutgoingState>, R"("need-pin")",
       "unknown variant `need-pin`, expected one of `asking`, `need_pin`, `checking`, `done`, "
       "`failed`"},
      {held<PairOutgoingState>, R"(1)", "invalid type: integer `1`, expected string or map"},
      {held<PairOutgoingState>, R"(null)", "invalid type: null, expected string or map"},
      {held<PairOutgoingState>, R"(["done"])", "invalid type: sequence, expected string or map"},
      {held<PairOutgoingState>, R"({})", "invalid value: map, expected map with a single key"},
      {held<PairOutgoingState>, R"({"done":null,"failed":null})",
       "invalid value: map, expected map with a single key"},
      {held<PairOutgoingState>, R"({"done":1})", "invalid type: integer `1`, expected unit"},
      {held<PairOutgoingState>, R"({"done":[]})", "invalid type: sequence, expected unit"},
      {held<RouteState>, R"("paused")",
       "unknown variant `paused`, expected one of `starting`, `running`, `stopped`, `failed`"},
      {held<Direction>, R"("up")", "unknown variant `up`, expected `send` or `receive`"},
      {held<CalibrationPhase>, R"("analyzing")",
       "unknown variant `analyzing`, expected one of `idle`, `recording`, `done`, `failed`"},
      {held<FpsPhase>, R"("analyzing")", "ok"},
      {held<Codec>, R"("HEVC")", "unknown variant `HEVC`, expected `hevc` or `h264`"},
  });
  EXPECT_EQ(held_value<Codec>(R"({"h264":null})"), Codec::h264);
  // The map form also works for a field inside a record. Three of the six fields are enough here
  // because the others may be absent by name, whereas the array form of this record is refused
  // even with five elements.
  EXPECT_EQ(held_value<CalibrationState>(R"({"phase":{"done":null},"tag":"t","pairs":0})").phase,
            CalibrationPhase::done);
}

}  // namespace
