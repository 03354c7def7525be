// Control messages: the kind lists, the three reading stages and their order,
// the particulars of request and event kinds, and one sample of every kind
// written and read back.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quellora_protocol/event.hpp"
#include "quellora_protocol/request.hpp"

namespace {

using namespace quellora_protocol;

// Written out once by hand: the order is the order of the unknown-kind text.
const std::vector<std::string> request_names = {"hello",
                                                "list_sources",
                                                "list_peers",
                                                "start_send",
                                                "stop_route",
                                                "request_keyframe",
                                                "set_audio_buffer",
                                                "list_outputs",
                                                "list_source_configs",
                                                "save_source",
                                                "remove_source",
                                                "listen_source",
                                                "show_source_window",
                                                "fps_start",
                                                "fps_mark",
                                                "install_audio_driver",
                                                "install_monitor_driver",
                                                "calibrate_start",
                                                "calibrate_open",
                                                "set_obs",
                                                "obs_command",
                                                "remote_auth",
                                                "set_remote",
                                                "shutdown",
                                                "set_language",
                                                "add_peer",
                                                "remove_peer",
                                                "remove_virtual_device",
                                                "auth",
                                                "pair_request",
                                                "pair_step",
                                                "pair_confirm",
                                                "pair_begin",
                                                "pair_pin",
                                                "pair_cancel",
                                                "unpair",
                                                "sign_auth"};
// Position i must be alternative i of Event, since the round-trip test compares both the index and
// the name, and the unknown-kind text lists the names in this order.
const std::vector<std::string> event_names = {
    "info",        "sources",        "peers",      "routes",    "started",
    "outputs",     "source_configs", "error",      "challenge", "auth_ok",
    "auth_failed", "fps_test",       "remote",     "obs",       "calibration",
    "auth_signed", "pair_started",   "pair_reply", "paired",    "pairing"};

// Gives the middle of the unknown-kind text: the names a and b become one of `a`, `b`.
std::string one_of(const std::vector<std::string>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + names[i] + "`";
  return out;
}

// A readable request becomes ok, so a table row can hold either an acceptance or the exact error
// text; which kind was read is not checked here.
std::string request_outcome(std::string_view text) {
  auto r = read_request(text);
  return r ? "ok" : r.error();
}

std::string event_outcome(std::string_view text) {
  auto e = read_event(text);
  return e ? "ok" : e.error();
}

// The position is the closing quote of the unknown name: in {"type":"nope"} nope fills columns 10
// to 13 and the quote is column 14. Names are case-sensitive, and the list form, with the kind as
// its first element, gets the same wording.
TEST(MessageKinds, UnknownKindListsEveryName) {
  EXPECT_EQ(request_outcome(R"({"type":"nope"})"),
            "unknown variant `nope`, expected " + one_of(request_names) + " at line 1 column 14");
  EXPECT_EQ(request_outcome("{\n\"type\":\"Hello\"}"),
            "unknown variant `Hello`, expected " + one_of(request_names) + " at line 2 column 14");
  EXPECT_EQ(event_outcome(R"({"type":"hello"})"),
            "unknown variant `hello`, expected " + one_of(event_names) + " at line 1 column 15");
  EXPECT_EQ(event_outcome(R"(["Error"])"),
            "unknown variant `Error`, expected " + one_of(event_names) + " at line 1 column 8");
}

// Stage one (kind; with suffix), stage two (fields; without), stage three
// (trailing text; with suffix), and the order in which they find errors.
TEST(MessageStages, ErrorsInStageOrder) {
  // Where an error carries no position, it was found in the field stage. A missing id wins over
  // the x after the message, since fields are read before trailing text. Stage one reports in text
  // order: a broken value before type comes ahead of the kind, and a second type is reported at
  // the end of its key, column 22, even when the text is cut off after it. A list carries the kind
  // first and then the fields in order, so hello with one more element has one too many.
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 1 column 2"},
      {"{\"type\":\"hello\",\n", "EOF while parsing a value at line 1 column 17"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"id":5})", "missing field `type` at line 1 column 8"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum Request at line 1 column "
       "7"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      {" 5",
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 2"},
      {"-0",
       "invalid type: floating point `-0.0`, expected internally tagged enum Request at line 1 "
       "column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"a":,"type":"nope"})", "expected value at line 1 column 6"},
      {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"hello","type":)", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"stop_route"} x)", "missing field `id`"},
      {R"({"type":"stop_route","id":1,"id":2} x)", "duplicate field `id`"},
      {R"({"type":"hello"} x)", "trailing characters at line 1 column 18"},
      {R"({"type":"hello"}{"type":"hello"})", "trailing characters at line 1 column 17"},
      {"{\"type\":\"hello\"}\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\"type\":\"hello\"} \n\t\r ", "ok"},
      {R"({"type":"hello","x":[1,2,3]})", "ok"},
      {R"(["hello"])", "ok"},
      {R"(["hello",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"typ\u0065":"hell\u006f"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.text), c.expected) << c.text;
  // The counterpart of the broken value before type: here the unknown kind comes first, so the
  // broken a after it is not reported.
  EXPECT_EQ(request_outcome(R"({"type":"nope","a":})").substr(0, 22), "unknown variant `nope`");
  // Text routes refuse invalid UTF-8 as the file route does.
  EXPECT_EQ(request_outcome("{\"type\":\"remove_source\",\"id\":\"\xc3\"}").substr(0, 26),
            "invalid unicode code point");
}

TEST(MessageStages, DepthCountsTheMessageAsTheFirstLevel) {
  // deep copies the 20-byte prefix before any bracket is added, so its 127th bracket is byte 147,
  // the column reported below.
  std::string ok = R"({"type":"hello","x":)", deep = ok;
  // 126 lists inside the message object make 127 levels, the deepest that is accepted.
  for (int i = 0; i < 126; ++i) ok += '[';
  for (int i = 0; i < 126; ++i) ok += ']';
  ok += '}';
  EXPECT_EQ(request_outcome(ok), "ok");
  // These brackets are left unclosed: the limit is met at an opening one, before the end of the
  // text could be noticed.
  for (int i = 0; i < 127; ++i) deep += '[';
  EXPECT_EQ(request_outcome(deep), "recursion limit exceeded at line 1 column 147");
}

// In the object form, fields come in any order, unknown ones are skipped even when repeated, and a
// known one given twice is an error even with equal values. A default stands in for a missing
// field, not for null: video_route may be left out but not set to null.
TEST(RequestKinds, FieldsAndTheirTexts) {
  // In the list form the count leaves out the kind. Too few elements give the index of the first
  // required field that is absent: start_send with three values stops at codec, index 3. Fields
  // with a default at the end may be dropped, so six values are enough for its ten fields. Being
  // nullable does not suffice: set_obs with two nulls lacks its third. Too many elements give the
  // total instead, such as 11 where 10 fit.
  const struct {
    std::string_view text;
    const char* expected;
  } cases[] = {
      {R"({"id":12,"type":"stop_route"})", "ok"},
      {R"({"type":"stop_route","x":1,"x":2,"id":3})", "ok"},
      {R"({"type":"stop_route","id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"stop_route","id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"start_send"})", "missing field `to`"},
      {R"({"type":"start_send","to":":1","codec":"hevc","bitrate_mbps":1,"fps":1,"video_route":null})",
       "invalid type: null, expected u16"},
      {R"({"type":"start_send","to":":1","codec":"vp8","bitrate_mbps":1,"fps":1})",
       "unknown variant `vp8`, expected `hevc` or `h264`"},
      {R"(["start_send",null,null,":1"])",
       "invalid length 3, expected struct variant Request::StartSend with 10 elements"},
      {R"(["start_send",null,null,":1","hevc",1,1])", "ok"},
      {R"(["start_send",null,null,":1","hevc",1,1,1,2,null,null,0])",
       "invalid length 11, expected 10 elements in sequence"},
      {R"({"type":"start_send","to":":1","codec":"h264","bitrate_mbps":1,"fps":1,"audio":{"kind":5}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {R"(["fps_mark"])",
       "invalid length 0, expected struct variant Request::FpsMark with 1 element"},
      {R"(["set_obs",null,null])",
       "invalid length 2, expected struct variant Request::SetObs with 3 elements"},
      {R"({"type":"set_obs","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"set_obs","port":0})", "ok"},
      {R"({"type":"set_remote","reset":null})", "invalid type: null, expected a boolean"},
      {R"(["set_remote",null])", "ok"},
      {R"(["set_remote",null,false,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["set_remote"])",
       "invalid length 0, expected struct variant Request::SetRemote with 2 elements"},
      {R"({"type":"auth","mac":"m"})", "missing field `id`"},
      {R"(["auth","a","b"])",
       "invalid length 2, expected struct variant Request::Auth with 3 elements"},
      {R"({"type":"pair_pin","peer_id":"a","peer_id":"a","pin":"1"})", "duplicate field `peer_id`"},
      {R"({"type":"obs_command"})", "missing field `action`"},
      {R"({"type":"obs_command","action":{"kind":7}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {R"({"type":"shutdown","a":{"b":[1]},"c":null})", "ok"},
      {R"(["pair_cancel",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"remove_peer","peer_id":"x"})", "missing field `id`"},
      {R"({"type":"listen_source","id":"a","on":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"save_source","source":[]})",
       "invalid length 0, expected struct SourceConfig with 10 elements"},
      {R"({"type":"save_source","source":["a","n",true,"f",["game",true],null,null,80,60,0,1]})",
       "invalid length 11, expected 10 elements in sequence"},
      {R"({"type":"save_source","source":{"id":"a","name":"n","enabled":true,"from":"f","kind":["game",true],"video_out":null,"audio_out":null,"bitrate_mbps":80.0,"fps":60}})",
       "invalid type: floating point `80.0`, expected u32"},
  };
  // In the rows above, an enum may be named by its number as well, which is why kind 5 is answered
  // with a range of indexes and not as a wrong type. An integer field refuses 80.0 although its
  // value is whole.
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.text), c.expected) << c.text;
}

TEST(RequestKinds, DefaultsAndNestedTags) {
  auto r =
      read_request(R"({"type":"start_send","to":":5","codec":"hevc","bitrate_mbps":80,"fps":60})");
  ASSERT_TRUE(r);
  const auto& s = std::get<request::StartSend>(*r);
  EXPECT_FALSE(s.window || s.audio || s.tag || s.key_nonce);
  // The routes have defaults of their own, 1 for video and 2 for audio, not zero.
  EXPECT_EQ(s.video_route, 1);
  EXPECT_EQ(s.audio_route, 2);
  // The list form of the same message reads as an equal value; its four dropped fields take the
  // defaults seen above.
  EXPECT_EQ(read_request(R"(["start_send",null,null,":5","hevc",80,60])"), r);

  // Nested enums are tagged by type for the source kind and by kind for the outputs, and the
  // numbers count from zero: type 2 is Game, kind 1 the virtual monitor. The fields of the chosen
  // kind sit beside the tag in the same object, and the order of keys in the source is free.
  auto saved = read_request(
      R"({"type":"save_source","source":{"kind":{"type":2,"include_audio":true},"video_out":{"kind":1,"portrait":true},"id":"a","name":"n","enabled":true,"from":"f","bitrate_mbps":80,"fps":60}})");
  ASSERT_TRUE(saved) << saved.error();
  const auto& source = std::get<request::SaveSource>(*saved).source;
  EXPECT_EQ(source.kind, SourceKind(source_kind::Game{true}));
  EXPECT_EQ(source.video_out, VideoOutput(video_output::VirtualMonitor{true}));
  EXPECT_FALSE(source.audio_out);
  EXPECT_EQ(source.sync_offset_ms, 0);

  auto obs = read_request(R"({"type":"set_obs"})");
  ASSERT_TRUE(obs);
  // In the object form all three fields may be left out, unlike the list form, and the result
  // equals a default SetObs.
  EXPECT_EQ(std::get<request::SetObs>(*obs), (request::SetObs{}));
  // The null stands for the first field; reset is dropped from the end and becomes false.
  EXPECT_EQ(std::get<request::SetRemote>(*read_request(R"(["set_remote",null])")).reset, false);
}

TEST(EventKinds, FieldsAndTheirTexts) {
  // can_send_video is absent here and the object still reads, so that field has a default. This
  // explains the list row with six values: the count passes over the default and stops at
  // decoders, index 7, hence invalid length 7.
  const std::string info_fields =
      R"("id":"a","name":"b","os":"linux","version":"0.0.0","protocol":3,"can_send":true,"decoders":["hevc"],"audio_buffer_ms":120)";
  // Kinds whose payload is a record of its own name that record in the error, as NodeInfo or
  // PairingState, while kinds with fields of their own name the variant, as Event::Started. A null
  // tag must be written in the list form of started but may be missing in the object form. The
  // missing field of peers is reported before the stray bracket after it, the same stage order as
  // for requests.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {R"(["started",5])",
       "invalid length 1, expected struct variant Event::Started with 2 elements"},
      {R"(["started",5,null])", "ok"},
      {R"({"type":"started","route_id":5})", "ok"},
      {R"({"type":"started","route_id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"started","route_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"started","route_id":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"auth_signed","peer_id":"p","id":"i","nonce":"n","mac":"m"})",
       "missing field `server_mac`"},
      {R"(["auth_signed","p","i","n","m"])",
       "invalid length 4, expected struct variant Event::AuthSigned with 5 elements"},
      {R"({"message":"x"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"pair_started","x":[1],"y":{}})", "ok"},
      {R"(["pair_started"])", "ok"},
      {R"(["pair_started",1])", "invalid length 1, expected 0 elements in sequence"},
      {"{" + info_fields + R"(,"type":"info"})", "ok"},
      {R"(["info","a","b","c","d",3,true])",
       "invalid length 7, expected struct NodeInfo with 9 elements"},
      {R"(["info","a","b","c","d",3,true,true,[],1,2])",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":"outputs","audio_devices":[],"video_kinds":[]})",
       "missing field `can_create_virtual`"},
      {R"(["pairing",[]])", "invalid length 1, expected struct PairingState with 3 elements"},
      {R"({"type":"routes","routes":[{"id":1}]})", "missing field `direction`"},
      {R"({"type":"calibration","phase":"analyzing","tag":"t","pairs":0})",
       "unknown variant `analyzing`, expected one of `idle`, `recording`, `done`, `failed`"},
      {R"({"type":"peers"}   [)", "missing field `peers`"},
      {R"({"type":"pair_started"} {"type":"pair_started"})",
       "trailing characters at line 1 column 25"},
  };
  // The second pair_started begins at byte 25: the first is 23 bytes long and a space follows. One
  // text holds one message.
  for (const auto& c : cases) EXPECT_EQ(event_outcome(c.text), c.expected) << c.text;
}

// 1 << 40 needs more than 32 bits, 59.94 and 0.1 have no exact binary form, and one value is
// negative, so the round trip covers width, precision and sign. The fields not set here keep their
// defaults and are written too.
RouteStats sample_stats() {
  RouteStats s;
  s.video_fps = 59.94f;
  s.video_mbps = 12.5f;
  s.frames_lost = 3;
  s.packets_reordered = 1ull << 40;
  s.audio_chunks_per_s = 100;
  s.audio_buffer_ms = 0.1f;
  s.video_late_ms = -4.25f;
  s.rtt_ms = 1.5f;
  return s;
}

// The name holds quotes and a two-byte character and the device a line feed, so the strings pass
// through the escapes both ways. kind nests one tagged enum in another, and the offset is
// negative.
SourceConfig sample_source() {
  SourceConfig c;
  c.id = "s1";
  c.name = "Game \"one\" \xc3\xa9";
  c.enabled = true;
  c.from = "pc";
  c.kind = source_kind::Audio{audio_from::Input{"Mic\n1"}};
  c.video_out = video_output::VirtualMonitor{true};
  c.audio_out = audio_output::NewVirtual{"Q"};
  c.bitrate_mbps = 80;
  c.fps = 60;
  c.sync_offset_ms = -120;
  return c;
}

// Position i must hold alternative i of Request. The tests below rely on it: they pair the samples
// with request_names by index and pick start_send as 3 and save_source as 9.
std::vector<Request> one_request_of_each_kind() {
  using namespace request;
  // 1 << 33 lies beyond 32 bits, and 4294967295 is the largest u32, one below the value the reader
  // refuses. SetObs and SetRemote each hold an empty optional, so null is read back too.
  return {Hello{},
          ListSources{},
          ListPeers{},
          StartSend{1ull << 33, audio_select::Output{"dev"}, "127.0.0.1:47801", Codec::h264, 80, 60,
                    10, 11, "s1", "00ff"},
          StopRoute{12},
          RequestKeyframe{4294967295u},
          SetAudioBuffer{120},
          ListOutputs{},
          ListSourceConfigs{},
          SaveSource{sample_source()},
          RemoveSource{"s1"},
          ListenSource{"s1", true},
          ShowSourceWindow{"s1"},
          FpsStart{"game.exe", 60},
          FpsMark{"nyala"},
          InstallAudioDriver{},
          InstallMonitorDriver{},
          CalibrateStart{"s1", 8},
          CalibrateOpen{""},
          SetObs{true, 4455, std::nullopt},
          ObsCommand{obs_action::StopRecord{}},
          RemoteAuth{"tok"},
          SetRemote{std::nullopt, true},
          Shutdown{},
          SetLanguage{"id"},
          AddPeer{"10.0.0.2:47800"},
          RemovePeer{"p"},
          RemoveVirtualDevice{"Q"},
          Auth{"i", "n", "m"},
          PairRequest{"i", "name"},
          PairStep{"i", "ab"},
          PairConfirm{"i", "cd"},
          PairBegin{"p"},
          PairPin{"p", "012345"},
          PairCancel{},
          Unpair{"p"},
          SignAuth{"p", "n"}};
}

// Sources and Outputs exist both as a record and as an event, and both namespaces are open here,
// so these names need their namespace written out. The event wraps the record.
std::vector<Event> one_event_of_each_kind() {
  using namespace event;
  NodeInfo node{"id", "name", "linux", "0.0.0", 3, true, true, {Codec::hevc, Codec::h264}, 120};
  quellora_protocol::Sources inventory{
      {{1ull << 40, "t", "p", 9, true}}, {{9, "p", true}}, {{"uid", "Speakers", true, false}}, 7};
  quellora_protocol::Outputs outputs{
      {{"A", true, false}}, {window_output_kind()}, true, false, {"Q"}};
  RouteInfo route{3,      Direction::receive, "l",         "1.2.3.4", RouteState::failed,
                  "boom", sample_stats(),     std::nullopt};
  SourceStatus status{"s1", RouteState::running, std::nullopt, sample_stats(), true, "game.exe"};
  FpsResult result{{{"mati", 10, 120.5, 99.0, "flip"}},
                   {{"mati", 2, 120.0, 95.5, 1.25}},
                   -0.5,
                   std::nullopt,
                   3.0,
                   false,
                   std::make_pair(std::string("a"), std::string("b")),
                   true};
  FpsTestState fps{FpsPhase::done, "game.exe", std::nullopt, std::nullopt, result};
  RemoteInfo remote{true, {"http://10.0.0.1:47800/remote#k=ab"}, "<svg/>"};
  ObsState obs{true, 4455, true, true, std::nullopt, {"A", "B"}, "A", true, false, 1000, false, 0};
  CalibrationState calibration{CalibrationPhase::done, "s1", -33.5, 12, 4.25, std::nullopt};
  PairingState pairing{{{"p", "P"}},
                       PairIncoming{"q", "Q", "004321"},
                       PairOutgoing{"r", PairOutgoingState::failed, "nope"}};
  return {Info{node},
          event::Sources{inventory},
          Peers{{{"p", "P", "linux", {"10.0.0.2", "host"}, 47800, true}}},
          Routes{{route}},
          Started{7, "s1"},
          event::Outputs{outputs},
          SourceConfigs{{sample_source()}, {status}},
          Error{"gagal"},
          Challenge{"00112233445566778899aabbccddeeff"},
          AuthOk{"m"},
          AuthFailed{"no"},
          FpsTest{fps},
          Remote{remote},
          Obs{obs},
          Calibration{calibration},
          AuthSigned{"p", "i", "n", "m", "s"},
          PairStarted{},
          PairReply{"msg", "confirm"},
          Paired{"p"},
          Pairing{pairing}};
}

TEST(MessageRoundTrip, EveryRequestKindReadsBackEqual) {
  const auto samples = one_request_of_each_kind();
  // Equal sizes are needed before the loop, which indexes request_names by the sample's position;
  // a name without a sample stops the test here.
  ASSERT_EQ(samples.size(), request_names.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Ties the list order to the variant order; a sample in the wrong place fails here before its
    // text is compared.
    ASSERT_EQ(samples[i].index(), i);
    EXPECT_EQ(kind_name(samples[i]), request_names[i]);
    const std::string text = write_request(samples[i]);
    // rfind from position 0 can match only at the start, so type must be the first key.
    EXPECT_EQ(text.rfind("{\"type\":\"" + request_names[i] + "\"", 0), 0u) << text;
    auto back = read_request(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, samples[i]) << text;
  }
}

// The samples hold finite numbers only, since NaN is written as null and a plain float field
// refuses null.
TEST(MessageRoundTrip, EveryEventKindReadsBackEqual) {
  const auto samples = one_event_of_each_kind();
  ASSERT_EQ(samples.size(), event_names.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].index(), i);
    EXPECT_EQ(kind_name(samples[i]), event_names[i]);
    const std::string text = write_event(samples[i]);
    EXPECT_EQ(text.rfind("{\"type\":\"" + event_names[i] + "\"", 0), 0u) << text;
    auto back = read_event(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, samples[i]) << text;
  }
}

TEST(MessageWriting, GoldenCompactTexts) {
  // Positions in request_names of the kinds without fields, such as 0 for hello and 34 for
  // pair_cancel; a kind inserted before one of them shifts the numbers.
  const std::set<std::size_t> no_fields = {0, 1, 2, 7, 8, 15, 16, 23, 34};
  const auto requests = one_request_of_each_kind();
  for (std::size_t i : no_fields) {
    EXPECT_EQ(write_request(requests[i]), "{\"type\":\"" + request_names[i] + "\"}");
  }
  EXPECT_EQ(write_request(request::StopRoute{12}), R"({"type":"stop_route","id":12})");
  // An empty optional is written as null, not left out.
  EXPECT_EQ(write_request(request::FpsMark{}), R"({"type":"fps_mark","label":null})");
  EXPECT_EQ(write_request(request::SetObs{}),
            R"({"type":"set_obs","enabled":null,"port":null,"password":null})");
  EXPECT_EQ(
      write_request(requests[3]),
      R"({"type":"start_send","window":8589934592,"audio":{"kind":"output","device_id":"dev"},)"
      R"("to":"127.0.0.1:47801","codec":"h264","bitrate_mbps":80,"fps":60,"video_route":10,)"
      R"("audio_route":11,"tag":"s1","key_nonce":"00ff"})");
  // The two bytes of é sit in an ordinary literal between the raw ones, because a raw literal
  // would keep \xc3 as typed characters. The output holds them unescaped, while the quotes and the
  // line feed are escaped.
  EXPECT_EQ(write_request(requests[9]),
            R"({"type":"save_source","source":{"id":"s1","name":"Game \"one\" )"
            "\xc3\xa9"
            R"(","enabled":true,"from":"pc","kind":{"type":"audio","from":{"kind":"input",)"
            R"("device":"Mic\n1"}},"video_out":{"kind":"virtual_monitor","portrait":true},)"
            R"("audio_out":{"kind":"new_virtual","name":"Q"},"bitrate_mbps":80,"fps":60,)"
            R"("sync_offset_ms":-120}})");

  EXPECT_EQ(write_event(event::PairStarted{}), R"({"type":"pair_started"})");
  EXPECT_EQ(write_event(event::Started{5, std::nullopt}),
            R"({"type":"started","route_id":5,"tag":null})");
  EXPECT_EQ(write_event(event::SourceConfigs{}),
            R"({"type":"source_configs","sources":[],"status":[]})");
  EXPECT_EQ(
      write_event(event::AuthSigned{"p", "i", "n", "m", "s"}),
      R"({"type":"auth_signed","peer_id":"p","id":"i","nonce":"n","mac":"m","server_mac":"s"})");
  EXPECT_EQ(write_event(event::Remote{RemoteInfo{false, {}, std::nullopt}}),
            R"({"type":"remote","enabled":false,"urls":[],"qr_svg":null})");
  // The {} of offset_ms, spread_ms and error are empty optionals and come out as null, while pairs
  // is a plain count and stays 0.
  EXPECT_EQ(write_event(event::Calibration{{CalibrationPhase::recording, "t", {}, 0, {}, {}}}),
            R"({"type":"calibration","phase":"recording","tag":"t","offset_ms":null,"pairs":0,)"
            R"("spread_ms":null,"error":null})");
  // The fields of the NodeInfo stand beside type in the same object; there is no nested record.
  EXPECT_EQ(
      write_event(event::Info{{"n", "N", "linux", "0.0.0", 3, true, true, {Codec::hevc}, 120}}),
      R"({"type":"info","id":"n","name":"N","os":"linux","version":"0.0.0","protocol":3,)"
      R"("can_send":true,"can_send_video":true,"decoders":["hevc"],"audio_buffer_ms":120})");
  EXPECT_EQ(write_event(event::Pairing{}),
            R"({"type":"pairing","paired":[],"incoming":null,"outgoing":null})");
  // The three {} are an empty error, default statistics and an empty tag.
  RouteInfo send{4, Direction::send, "Game + App", "10.0.0.9", RouteState::running, {}, {}, {}};
  send.stats.video_fps = 60;
  // Floats are written as 60.0 and 0.0 even when whole, the counters have no point, and the
  // optional statistics come out as null.
  EXPECT_EQ(
      write_event(event::Routes{{send}}),
      R"({"type":"routes","routes":[{"id":4,"direction":"send","label":"Game + App",)"
      R"("peer":"10.0.0.9","state":"running","error":null,"stats":{"video_fps":60.0,)"
      R"("video_mbps":0.0,"encode_ms":0.0,"frames_dropped":0,"frames_lost":0,"packets_lost":0,)"
      R"("packets_reordered":0,"audio_chunks_per_s":0.0,"audio_buffer_ms":0.0,)"
      R"("audio_underruns":0,"video_late_ms":null,"sync_auto_ms":null,"rtt_ms":null},)"
      R"("tag":null}]})");
}

// Writing does not fail on NaN but gives null, and the reader then refuses the whole message,
// because video_fps is not optional. finite_or_zero must therefore run before the write, not
// after.
TEST(MessageWriting, NonFiniteStatisticsAndTheirGuard) {
  RouteStats stats;
  stats.video_fps = std::numeric_limits<float>::quiet_NaN();
  const std::string text = write_event(
      event::Routes{{RouteInfo{0, Direction::send, "", "", RouteState::running, {}, stats, {}}}});
  EXPECT_NE(text.find(R"("video_fps":null)"), std::string::npos);
  EXPECT_EQ(event_outcome(text), "invalid type: null, expected f32");
  stats.video_fps = finite_or_zero(stats.video_fps);
  EXPECT_EQ(stats.video_fps, 0.0f);
  EXPECT_EQ(finite_or_zero(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(finite_or_zero(2.5), 2.5);
}

}  // namespace
