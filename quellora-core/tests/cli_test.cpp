/*
 * Tests the command line at two levels. One table runs the built program as a child process and
 * compares exit code, stderr and stdout in full; the other tests call the usage text, option
 * lookup, number parsing and encode argument parsing directly. The small helpers build the
 * expected messages, so a changed wording is corrected in one place, and the usage text is taken
 * from the program's own function.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include "quellora_test/process.hpp"

namespace {

std::string usage() { return std::string(quellora::usage()); }
// For errors about a required or ambiguous choice of arguments: the message, a blank line, then
// the usage text. Errors about a bad value come without the usage text.
std::string with_usage(const std::string& text) {
  return "gagal: " + text + "\n\n" + usage() + "\n";
}
// For commands that check their options, this message also shows that the options were accepted,
// since a bad one is reported in its place.
const std::string windows = "gagal: perintah ini hanya ada di Windows (sisi PC gaming).\n";
std::string positive(const std::string& option) {
  return "gagal: " + option + " harus bilangan bulat positif.\n";
}

}  // namespace

TEST(CommandLine, UsageTextHasItsThirtyTwoLines) {
  std::string text = usage();
  // The last line has no line break, so 32 lines hold 31 of them. The expected outputs in this
  // file add the final break themselves.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  EXPECT_TRUE(text.starts_with("Pemakaian:\n  quellora list "));
  EXPECT_NE(text.find("\n\n<teks> dicocokkan"), std::string::npos);
  EXPECT_NE(text.find("spasi: --window \"Monster Hunter\"\n"), std::string::npos);
  EXPECT_NE(text.find("boleh \"default\".\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(bawaan 47801)."));
}

TEST(CommandLine, CommandsExitCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    // Rows that leave this out still require an empty stdout.
    std::string out = "";
  } cases[] = {
      {{}, 2, usage() + "\n"},
      {{"bogus"}, 2, usage() + "\n"},
      {{"Serve"}, 2, usage() + "\n"},
      {{"--version"}, 0, "", "quellora 0.0.0\n"},
      {{"list", "--version"}, 1, windows},
      {{"list", "--anything", "x"}, 1, windows},
      {{"capture-test"}, 1, with_usage("butuh --window <nilai>.")},
      {{"capture-test", "--window"}, 1, with_usage("butuh --window <nilai>.")},
      {{"capture-test", "--window", "x", "--seconds", "0"}, 1, positive("--seconds")},
      {{"capture-test", "--window", "x", "--seconds", "18446744073709551615"}, 1, windows},
      {{"capture-test", "--window", "x", "--seconds", "18446744073709551616"},
       1,
       positive("--seconds")},
      {{"encode-test", "--window", "x"}, 1, windows},
      {{"encode-test", "--window", "x", "--codec", "av1"},
       1,
       "gagal: --codec harus hevc atau h264, bukan av1.\n"},
      {{"encode-test", "--window", "x", "--codec"}, 1, windows},
      {{"encode-test", "--window", "x", "--bitrate", "-5"}, 1, positive("--bitrate")},
      {{"encode-test", "--window", "x", "--audio-app", "a", "--audio-mic", "b"},
       1,
       "gagal: pilih paling banyak satu: --audio-app, --audio-device, atau --audio-mic.\n"},
      {{"encode-test", "--seconds", "0"}, 1, with_usage("butuh --window <nilai>.")},
      {{"send", "--window", "w"}, 1, with_usage("butuh --to <nilai>.")},
      {{"send", "--to", "1.2.3.4"}, 1, with_usage("butuh --window <nilai>.")},
      {{"send", "--window", "--to", "1.2.3.4"}, 1, windows},
      {{"send", "--to", "nohost", "--window", "w"},
       1,
       "gagal: invalid destination address: nohost\n"},
      {{"send", "--to", "1.2.3.4:70000", "--window", "w"},
       1,
       "gagal: invalid destination address: 1.2.3.4:70000\n"},
      {{"send", "--to", "[::1]:5000", "--window", "w", "--fps", "+30"}, 1, windows},
      {{"send", "--to", "::1", "--window", "w", "--fps", "++30"}, 1, positive("--fps")},
      {{"audio-test"}, 1, with_usage("pilih tepat satu: --app, --device, atau --mic.")},
      {{"audio-test", "--app"}, 1, with_usage("pilih tepat satu: --app, --device, atau --mic.")},
      {{"audio-test", "--app", "a", "--mic", "b"},
       1,
       with_usage("pilih tepat satu: --app, --device, atau --mic.")},
      {{"audio-test", "--device", "default", "--seconds", "x"}, 1, positive("--seconds")},
      {{"audio-test", "--device", "default"}, 1, windows},
      {{"send-file"}, 1, with_usage("butuh nama file.")},
      {{"send-file", "--to", "1.2.3.4"}, 1, with_usage("butuh nama file.")},
      {{"send-file", "clip.hevc"}, 1, with_usage("butuh --to <nilai>.")},
      {{"send-file", "clip.hevc", "--to", "host.local"},
       1,
       "gagal: invalid destination address: host.local\n"},
      {{"send-file", "clip.hevc", "--to", "1.2.3.4", "--fps", "0"}, 1, positive("--fps")},
      {{"serve", "--audio-buffer", "0"}, 1, positive("--audio-buffer")},
      {{"serve", "--audio-buffer", "-5"}, 1, positive("--audio-buffer")},
      {{"serve", "--audio-buffer", "4294967296"}, 1, positive("--audio-buffer")},
      {{"serve", "--audio-buffer", "++80"}, 1, positive("--audio-buffer")},
      {{"serve", "--audio-buffer", " 80"}, 1, positive("--audio-buffer")},
      {{"recv", "--port", "0"}, 1, positive("--port")},
      {{"recv", "--port", "70000"}, 1, positive("--port")},
      {{"recv", "--port", "47801", "--audio-buffer", "x"}, 1, positive("--audio-buffer")},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{QUELLORA_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The config directory is set to a path that should not exist, so that settings on the test
    // machine do not affect the results.
    auto r = quellora_test::run(argv, {{"QUELLORA_CONFIG_DIR", "/nonexistent/quellora-cli-test"}});
    // Names the failing row: the EXPECT checks do not stop the loop, so several rows can fail in
    // one run.
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
  }
}

TEST(CommandLine, OptionMatching) {
  // The value is whatever argument comes next, even one that looks like an option. --to is first
  // found at index 2, so its value is the "--to" at index 3, not "5".
  quellora::Args args{"file", "--window", "--to", "--to", "5", "--loop"};
  EXPECT_EQ(quellora::flag(args, "--window"), "--to");
  EXPECT_EQ(quellora::flag(args, "--to"), "--to");          // the first match counts
  EXPECT_EQ(quellora::flag(args, "--loop"), std::nullopt);  // last: absent
  EXPECT_EQ(quellora::flag(args, "--Window"), std::nullopt);
  EXPECT_EQ(quellora::flag(args, "--win"), std::nullopt);
  // --loop stands last: it has no value for `flag` but still counts as present for `has_flag`.
  EXPECT_TRUE(quellora::has_flag(args, "--loop"));
  EXPECT_FALSE(quellora::has_flag(args, "--fps"));
}

// Accepted are decimal digits with at most one plus sign in front and a value from 1 to 4294967295
// (2^32 - 1); leading zeros do not make a number octal, so "080" is 80. Zero, spaces, exponents
// and hex are refused.
TEST(CommandLine, Numbers) {
  struct Case {
    std::string text;
    // Empty means that the text must be refused.
    std::optional<std::uint32_t> value;
  } cases[] = {{"120", 120},       {"+80", 80}, {"080", 80}, {"4294967295", 4294967295u},
               {"4294967296", {}}, {"0", {}},   {"-5", {}},  {"++80", {}},
               {"", {}},           {"8 0", {}}, {"80 ", {}}, {"1e3", {}},
               {"0x10", {}},       {"+", {}}};
  for (auto& c : cases) {
    // The fallback 60 is not an expected value in the table, so a result that wrongly came from
    // the fallback would fail.
    auto n = quellora::number({"--fps", c.text}, "--fps", 60);
    if (c.value) {
      // ASSERT, not EXPECT: the next line reads the value, which must not happen when there is
      // none.
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, *c.value) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error(), "--fps harus bilangan bulat positif.");
    }
  }
  // An option at the very end has no value, so the fallback is returned and no error is raised.
  EXPECT_EQ(quellora::number({"--fps"}, "--fps", 60), 60u);
  EXPECT_EQ(quellora::number64({"--seconds", "18446744073709551615"}, "--seconds", 1),
            18446744073709551615ull);
}

// The first call gives only the window, so the other fields checked must hold their defaults. The
// second shows that --codec replaces hevc and that --audio-mic sets both the kind of audio source
// and its text.
TEST(CommandLine, ParseEncodeFillsItsDefaults) {
  auto e = quellora::parse_encode({"--window", "Game"}, {std::filesystem::path("x.hevc")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->window, "Game");
  EXPECT_EQ(e->seconds, 15u);
  EXPECT_EQ(e->bitrate_mbps, 80u);
  EXPECT_EQ(e->fps, 60u);
  EXPECT_EQ(e->codec, quellora_protocol::Codec::hevc);
  EXPECT_EQ(e->audio, quellora::EncodeArgs::Audio::none);
  auto h = quellora::parse_encode({"--window", "G", "--codec", "h264", "--audio-mic", "default"},
                                  {std::filesystem::path("x")});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codec, quellora_protocol::Codec::h264);
  EXPECT_EQ(h->audio, quellora::EncodeArgs::Audio::input_device);
  EXPECT_EQ(h->audio_text, "default");
}
