// The saved source list file, source equality and copies, and what the
// records offer beside JSON (codec text, labels).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quellora_protocol/records.hpp"
#include "quellora_text/text.hpp"

namespace {

using namespace quellora_protocol;

// Leaves `audio_out` and `sync_offset_ms` unset, so the golden text also pins what unset fields
// write: `null` and 0.
SourceConfig game_source() {
  SourceConfig c;
  c.id = "a1";
  c.name = "Game";
  c.enabled = true;
  c.from = "gaming-pc";
  c.kind = source_kind::Game{false};
  c.video_out = video_output::Window{};
  c.bitrate_mbps = 80;
  c.fps = 60;
  return c;
}

// Sets neither `enabled` nor `video_out`; the `false` and `null` of this record in the golden text
// come from the defaults.
SourceConfig mic_source() {
  SourceConfig c;
  c.id = "b2";
  c.name = "Mic";
  c.from = "mac";
  c.kind = source_kind::Audio{audio_from::Output{"Speakers"}};
  c.audio_out = audio_output::Device{"OBS 1"};
  c.bitrate_mbps = 10;
  c.fps = 30;
  c.sync_offset_ms = -40;
  return c;
}

// Compared byte for byte: two-space indent, keys in this order, absent outputs as `null` rather
// than left out, and no newline after the last bracket. The tag's key depends on the type: a
// source's `kind` is tagged by `type`, while the outputs and an audio source's `from` are tagged
// by `kind`.
constexpr const char* golden_file = R"([
  {
    "id": "a1",
    "name": "Game",
    "enabled": true,
    "from": "gaming-pc",
    "kind": {
      "type": "game",
      "include_audio": false
    },
    "video_out": {
      "kind": "window"
    },
    "audio_out": null,
    "bitrate_mbps": 80,
    "fps": 60,
    "sync_offset_ms": 0
  },
  {
    "id": "b2",
    "name": "Mic",
    "enabled": false,
    "from": "mac",
    "kind": {
      "type": "audio",
      "from": {
        "kind": "output",
        "device": "Speakers"
      }
    },
    "video_out": null,
    "audio_out": {
      "kind": "device",
      "name": "OBS 1"
    },
    "bitrate_mbps": 10,
    "fps": 30,
    "sync_offset_ms": -40
  }
])";

TEST(SourcesFile, GoldenIndentedText) {
  const std::vector<SourceConfig> list = {game_source(), mic_source()};
  EXPECT_EQ(write_sources_file(list), golden_file);
  EXPECT_EQ(write_sources_file({}), "[]");
  auto back = read_sources_file(golden_file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// A record in its positional form, values in field order without keys. It holds nine of the ten
// values; the last, `sync_offset_ms`, is left off and must read as 0.
const std::string record9 =
    R"(["a","n",true,"f",{"type":"game","include_audio":true},null,{"kind":"default"},80,60])";

TEST(SourcesFile, AcceptedTexts) {
  // Beyond whitespace around the list, these pin that keys may come in another order (`from`
  // before `type`), that an unknown key such as `x` is skipped, that both outputs and the sync
  // offset may be missing, and that a tagged value may be an array with its tag first, as in
  // `["virtual_monitor",false]`.
  const std::string cases[] = {
      "[]",
      "[]\n",
      " \t\r\n[] \n",
      "[" + record9 + "]",
      R"([{"id":"a","name":"n","enabled":true,"from":"f","kind":{"from":{"kind":1,"device":"d"},"type":"audio"},"bitrate_mbps":1,"fps":1,"x":[1,{"y":null}]}])",
      R"([{"kind":["app","p","t",true],"fps":0,"bitrate_mbps":0,"from":"","enabled":false,"name":"","id":"","video_out":["virtual_monitor",false]}])",
  };
  for (const auto& text : cases) {
    auto list = read_sources_file(text);
    // GoogleTest evaluates the streamed message only on failure, so `error()` is not called on a
    // list that was read.
    EXPECT_TRUE(list) << text << ": " << list.error();
  }
  auto nine = read_sources_file("[" + record9 + "]");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->at(0).sync_offset_ms, 0);
  EXPECT_EQ(nine->at(0).audio_out, AudioOutput(audio_output::Default{}));
}

TEST(SourcesFile, RefusedTexts) {
  const std::string game = R"({"type":"game","include_audio":true})";
  // A byte order mark, a second value and a trailing comma are refused, and so is a positional
  // record of eight values (no `fps`) or eleven (one past `sync_offset_ms`). The sync offset may
  // be missing but not `null`. The 0xff byte sits in an ordinary literal because a raw string
  // would keep the escape as plain text.
  const std::string cases[] = {
      "",
      "\xef\xbb\xbf[]",
      "[] []",
      "[]x",
      "{}",
      "null",
      "[" + record9 + ",]",
      "[" + record9 + "",
      R"([["a","n",true,"f",{"type":"game","include_audio":true},null,null,80]])",
      R"([["a","n",true,"f",{"type":"game","include_audio":true},null,null,80,60,0,1]])",
      R"([{"id":"a","name":"n","enabled":true,"from":"f","kind":{"type":2,"include_audio":true},"bitrate_mbps":1,"fps":1}])",
      R"([{"id":"a","name":"n","enabled":true,"from":"f","kind":)" + game +
          R"(,"video_out":{"kind":1,"portrait":true},"bitrate_mbps":1,"fps":1}])",
      R"([{"id":"a","name":"n)"
      "\xff"
      R"(","enabled":true,"from":"f","kind":)" +
          game + R"(,"bitrate_mbps":1,"fps":1}])",
      R"([{"id":"a","name":"n","enabled":true,"from":"f","kind":)" + game +
          R"(,"bitrate_mbps":1,"fps":1,"sync_offset_ms":null}])",
      R"([{"id":"a","name":"n","enabled":true,"from":"f","kind":)" + game +
          R"(,"bitrate_mbps":1,"fps":1}, 5])",
  };
  for (const auto& text : cases) {
    auto list = read_sources_file(text);
    // Must stop the test here, since `error()` below is only valid when the read failed.
    ASSERT_FALSE(list) << text;
    EXPECT_NE(list.error().find(" at line "), std::string::npos) << list.error();
  }
}

TEST(SourcesFile, FileTagsTakeNamesOnlyAndNestedTagsPositions) {
  const std::string head =
      R"([{"id":"a","name":"n","enabled":true,"from":"f","bitrate_mbps":1,"fps":1,)";
  // `head` is 73 characters long, so `"kind":{"type":` fills columns 74 to 88 and the refused `1`
  // is column 89.
  EXPECT_EQ(read_sources_file(head + R"("kind":{"type":1,"from":["app","p"]}}])").error(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 89");
  // After its tag a `game` array takes one value; `true` and `1` make two. The position is the
  // closing bracket, column 95, not the surplus value.
  EXPECT_EQ(read_sources_file(head + R"("kind":["game",true,1]}])").error(),
            "invalid length 2, expected 1 element in sequence at line 1 column 95");
  // Ten values fill the record. The eleventh, the `2` in column 50, is reported as trailing
  // characters and not as a wrong length.
  EXPECT_EQ(read_sources_file(R"([["a","n",true,"f",["game",true],null,null,1,1,0,2]])").error(),
            "trailing characters at line 1 column 50");
  // Within `kind`, the tag of `from` may also be a number: 1 reads as the same value as the name
  // `output`.
  auto nested =
      read_sources_file(head + R"("kind":{"type":"audio","from":{"kind":1,"device":"d"}}}])");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->at(0).kind, SourceKind(source_kind::Audio{audio_from::Output{"d"}}));
}

TEST(SourceEquality, EveryFieldCounts) {
  const SourceConfig base = mic_source();
  // Edits a copy and returns it, so each comparison below sees `base` with one change and no
  // leftovers from the line before.
  auto changed = [&](auto change) {
    SourceConfig c = base;
    change(c);
    return c;
  };
  EXPECT_EQ(base, mic_source());
  EXPECT_NE(base, changed([](SourceConfig& c) { c.name = "mic"; }));
  EXPECT_NE(base, changed([](SourceConfig& c) { c.sync_offset_ms = 0; }));
  // The text `OBS 1` is the same but the alternative is not; comparing names alone would call
  // these equal.
  EXPECT_NE(base,
            changed([](SourceConfig& c) { c.audio_out = audio_output::NewVirtual{"OBS 1"}; }));
  EXPECT_NE(base, changed([](SourceConfig& c) { c.audio_out = audio_output::Device{"obs 1"}; }));
  EXPECT_NE(base, changed([](SourceConfig& c) { c.audio_out.reset(); }));
  EXPECT_NE(base, changed([](SourceConfig& c) { c.audio_out = audio_output::Default{}; }));
  EXPECT_NE(base, changed([](SourceConfig& c) {
              c.kind = source_kind::Audio{audio_from::Input{"Speakers"}};
            }));
  EXPECT_NE(base, changed([](SourceConfig& c) { c.video_out = video_output::Window{}; }));
  EXPECT_EQ(AudioOutput(audio_output::Default{}), AudioOutput(audio_output::Default{}));
  EXPECT_NE(VideoOutput(video_output::VirtualMonitor{true}),
            VideoOutput(video_output::VirtualMonitor{false}));
  EXPECT_NE(VideoOutput(video_output::VirtualMonitor{false}), VideoOutput(video_output::Window{}));
  // The change rule compares with the sync offset set to 0 on both sides.
  SourceConfig a = base, b = changed([](SourceConfig&c) { c.sync_offset_ms = 250; });
  // The offsets were -40 and 250; once both are 0, nothing else may differ.
  a.sync_offset_ms = b.sync_offset_ms = 0;
  EXPECT_EQ(a, b);
}

TEST(SourceEquality, CopiesAreIndependent) {
  SourceConfig original = mic_source();
  SourceConfig copy = original;
  // `std::get` throws on the wrong alternative, so these edits need `mic_source` to hold a
  // `Device` and an `Audio`. They reach into nested values, where shared storage would show up in
  // `original`.
  std::get<audio_output::Device>(*copy.audio_out).name = "other";
  std::get<source_kind::Audio>(copy.kind).from = audio_from::App{"x"};
  EXPECT_EQ(original, mic_source());
  EXPECT_NE(copy, original);
}

TEST(RecordTexts, CodecsLabelsAndGuards) {
  EXPECT_EQ(codec_text(Codec::hevc), "Hevc");
  EXPECT_EQ(codec_text(Codec::h264), "H264");
  EXPECT_EQ(codec_list_text({Codec::hevc}), "[Hevc]");
  EXPECT_EQ(codec_list_text({Codec::hevc, Codec::h264}), "[Hevc, H264]");
  EXPECT_EQ(codec_list_text({}), "[]");
  EXPECT_EQ(write_compact(window_output_kind()),
            R"x({"kind":"window","label":"Window (for Window Capture)","available":true})x");
  quellora_text::set_english(false);
  EXPECT_EQ(window_output_kind().label, "Window (untuk Window Capture)");
  // The language holds for the whole process, so it is put back for the tests that follow. The
  // first label check above runs before any switch and itself needs English to be on.
  quellora_text::set_english(true);
  EXPECT_EQ(receive_row_label, "Diterima di PC ini");
}

// Another module declares its own settings record the same way and gets the
// same writers and the file reader.
namespace settings {
struct Known {
  std::string id;
  std::vector<std::uint8_t> key;
  std::optional<std::string> note;
  std::uint16_t port = 4455;
  bool operator==(const Known&) const = default;
};
// The parameter only carries the type: through it, argument-dependent lookup finds this function
// in the namespace of `Known`, so the two must stay together. The order of the fields here is the
// order of the written keys.
constexpr auto json_spec(std::type_identity<Known>) {
  return record<Known>("Known", field("id", &Known::id), field("key", &Known::key),
                       field("note", &Known::note, Presence::optional),
                       field("port", &Known::port, Presence::defaulted));
}
}  // namespace settings

TEST(RecordTables, UsableForOtherModulesFiles) {
  const std::vector<settings::Known> list = {{"a", {1, 255}, std::nullopt, 1}};
  const std::string text = write_indented(list);
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"a\",\n    \"key\": [\n      1,\n      255\n    ],\n"
            "    \"note\": null,\n    \"port\": 1\n  }\n]");
  EXPECT_EQ(read_file<std::vector<settings::Known>>(text), list);
  // `note` and `port` may both be missing; `port` then keeps its member initializer, 4455. `id`
  // and `key` have no such mark and are required.
  auto defaulted = read_file<settings::Known>(R"({"key":[],"id":"b"})");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->port, 4455);
  // Each element must fit the vector's element type: 255 passes above, 256 does not, and column 20
  // is its last digit.
  EXPECT_EQ(read_file<settings::Known>(R"({"id":"b","key":[256]})").error(),
            "invalid value: integer `256`, expected u8 at line 1 column 20");
  EXPECT_EQ(read_file<settings::Known>("{\"id\":\"b\"\n}").error(),
            "missing field `key` at line 2 column 1");
}

}  // namespace
