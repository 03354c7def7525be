/*
 * Parses the command line and runs one command. main() prints the usage and returns 2 for an empty
 * or unknown command; otherwise run() checks the options and hands over to the platform, send,
 * serve or receive code. Errors travel up as text in std::expected to main(), which prints them
 * and returns 1. Options are looked up by name in the argument list, so their order does not
 * matter and unknown ones are not reported.
 */
#include "cli.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/platform.hpp"
#include "quellora_text/text.hpp"
#include "recv/recv.hpp"
#include "send/send_file.hpp"
#include "serve.hpp"
#include "version.hpp"

namespace quellora {

namespace {

// The defaults named here, 120 ms and port 47801, are repeated as numbers in run(), so a change
// has to be made in both places.
constexpr std::string_view usage_text =
    "Pemakaian:\n"
    "  quellora list                          daftar window dan proses audio\n"
    "  quellora capture-test --window <teks> [--seconds <n>]\n"
    "                                         tangkap satu window, hitung fps\n"
    "  quellora encode-test --window <teks> [--seconds <n>] [--bitrate <mbps>]\n"
    "                       [--fps <n>] [--out <file>]\n"
    "                                         tangkap dan encode HEVC di GPU,\n"
    "                                         ukur fps, bitrate, dan latency\n"
    "  quellora send --window <teks> --to <ip> [--seconds <n>] [--bitrate <mbps>]\n"
    "                [--fps <n>] [--codec hevc|h264]\n"
    "                [--audio-app <teks> | --audio-device <teks> |\n"
    "                --audio-mic <teks>]      seperti encode-test, tapi dikirim\n"
    "                                         lewat UDP ke PC streaming, dengan\n"
    "                                         audio kalau dipilih\n"
    "  quellora audio-test (--app <teks> | --device <teks> | --mic <teks>)\n"
    "                     [--seconds <n>] [--out <file.wav>]\n"
    "                                         tangkap audio dari aplikasi, device\n"
    "                                         output, atau mic, simpan ke WAV\n"
    "  quellora send-file <file.hevc> --to <ip> [--fps <n>] [--loop]\n"
    "                                         kirim file HEVC lewat UDP (uji)\n"
    "  quellora serve [--audio-buffer <ms>]  core sebagai daemon untuk UI: kontrol\n"
    "                                         WebSocket port 47800, penerima UDP\n"
    "                                         47801, discovery mDNS\n"
    "  quellora recv [--port <n>] [--audio-buffer <ms>]\n"
    "                                         terima dan tampilkan di window (Mac);\n"
    "                                         audio ditahan <ms> (bawaan 120) supaya\n"
    "                                         pas dengan gambar\n"
    "\n"
    "<teks> dicocokkan ke judul window atau nama exe, tanpa membedakan huruf\n"
    "besar kecil. Pakai tanda kutip kalau ada spasi: --window \"Monster Hunter\"\n"
    "Untuk --device dan --mic, <teks> boleh \"default\".\n"
    "<ip> boleh dengan port, misalnya 169.254.10.20:47801 (bawaan 47801).";

std::string with_usage(std::string_view text) {
  return std::string(text) + "\n\n" + std::string(usage_text);
}

std::string missing(std::string_view option) {
  return with_usage("butuh " + std::string(option) + " <nilai>.");
}

// A positive decimal of at most `max`, one leading "+" allowed.
std::optional<std::uint64_t> positive(std::string_view text, std::uint64_t max) {
  // A second plus sign fails the digit test below, as does a minus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so value cannot pass max or wrap. With max 65535 and the
    // text 65536, value is 6553 at the last digit and (65535 - 6) / 10 is 6552, so it is refused;
    // for 65535 the bound is 6553 and it passes. max must be at least 9, or max - digit can wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Catches 0 and also forms such as 000.
  if (value == 0) return std::nullopt;
  return value;
}

// When flag() finds no value, fallback is returned as it is, without being held to max. Malformed,
// zero and too large numbers share one message.
std::expected<std::uint64_t, std::string> bounded(const Args& args, std::string_view name,
                                                  std::uint64_t fallback, std::uint64_t max) {
  auto value = flag(args, name);
  if (!value) return fallback;
  if (auto n = positive(*value, max)) return *n;
  return std::unexpected(std::string(name) + " harus bilangan bulat positif.");
}

// Puts the address into an Output, the type that holds a file path for encode-test, so
// parse_encode() can take either.
std::expected<Output, std::string> required_destination(const Args& args) {
  auto to = flag(args, "--to");
  if (!to) return std::unexpected(missing("--to"));
  auto dest = net::parse_dest(*to);
  if (!dest) return std::unexpected(dest.error());
  return Output{*dest};
}

// Options are checked before the platform call, so a bad option is reported ahead of any platform
// error. main() lets through only the names in its known table; a name listed there without a
// branch here would reach the last return and count as success.
std::expected<void, std::string> run(const std::string& command, const Args& args) {
  if (command == "list") return std::unexpected(platform::windows_only());
  if (command == "capture-test") {
    if (!flag(args, "--window")) return std::unexpected(missing("--window"));
    if (auto s = number64(args, "--seconds", 10); !s) return std::unexpected(s.error());
    return platform::capture_test();
  }
  if (command == "encode-test") {
    Output out{std::filesystem::path(flag(args, "--out").value_or("quellora-test.hevc"))};
    if (auto e = parse_encode(args, out); !e) return std::unexpected(e.error());
    return platform::encode();
  }
  if (command == "send") {
    // Checked ahead of the encode options, so a missing --to is the error shown when --window is
    // missing too.
    auto to = required_destination(args);
    if (!to) return std::unexpected(to.error());
    if (auto e = parse_encode(args, *to); !e) return std::unexpected(e.error());
    return platform::encode();
  }
  if (command == "audio-test") {
    // Counts the options that have a value, so that none and more than one are both refused.
    int sources = (flag(args, "--app") ? 1 : 0) + (flag(args, "--device") ? 1 : 0) +
                  (flag(args, "--mic") ? 1 : 0);
    if (sources != 1)
      return std::unexpected(with_usage("pilih tepat satu: --app, --device, atau --mic."));
    if (auto s = number64(args, "--seconds", 10); !s) return std::unexpected(s.error());
    (void)flag(args, "--out").value_or("quellora-audio.wav");
    return platform::audio_test();
  }
  if (command == "send-file") {
    // The file name is taken by position and has to come before the options. The test for empty
    // stands first because args[0] needs an element.
    if (args.empty() || args[0].starts_with("--"))
      return std::unexpected(with_usage("butuh nama file."));
    auto to = required_destination(args);
    if (!to) return std::unexpected(to.error());
    auto fps = number(args, "--fps", 60);
    if (!fps) return std::unexpected(fps.error());
    // std::get throws if where holds a path; here it holds the address put there by
    // required_destination().
    return net::send_file(args[0], std::get<quellora_transport::SocketAddress>(to->where), *fps,
                          has_flag(args, "--loop"));
  }
  if (command == "serve") {
    auto buffer = number(args, "--audio-buffer", 120);
    if (!buffer) return std::unexpected(buffer.error());
    // Whatever serve() returns is passed on as an error, so coming back from it at all ends the
    // program with 1.
    return std::unexpected(serve::serve(*buffer));
  }
  if (command == "recv") {
    // The limit of 65535 is what makes the cast to 16 bits below lossless.
    auto port = bounded(args, "--port", 47801, 65535);
    if (!port) return std::unexpected(port.error());
    auto buffer = number(args, "--audio-buffer", 120);
    if (!buffer) return std::unexpected(buffer.error());
    return recv::recv(static_cast<std::uint16_t>(*port), *buffer);
  }
  return {};
}

}  // namespace

std::string_view usage() { return usage_text; }

// The first match wins: --fps 30 --fps 60 gives 30. The next argument is the value whatever it
// looks like, even if it begins with two dashes. A name at the very end reads as absent, so
// bounded() then uses its fallback.
std::optional<std::string> flag(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

// Serves options without a value, such as --loop, which flag() could not see at the end of the
// line.
bool has_flag(const Args& args, std::string_view name) {
  for (auto& a : args)
    if (a == name) return true;
  return false;
}

// Passes the 32-bit maximum as the limit, so the cast below loses nothing.
std::expected<std::uint32_t, std::string> number(const Args& args, std::string_view name,
                                                 std::uint32_t fallback) {
  auto v = bounded(args, name, fallback, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, std::string> number64(const Args& args, std::string_view name,
                                                   std::uint64_t fallback) {
  return bounded(args, name, fallback, std::numeric_limits<std::uint64_t>::max());
}

// Shared by encode-test and send. The checks stop at the first error. Without --codec or an audio
// option, e keeps the values that EncodeArgs starts with.
std::expected<EncodeArgs, std::string> parse_encode(const Args& args, Output output) {
  EncodeArgs e;
  e.output = std::move(output);
  auto window = flag(args, "--window");
  if (!window) return std::unexpected(missing("--window"));
  e.window = *window;
  auto seconds = number64(args, "--seconds", 15);
  if (!seconds) return std::unexpected(seconds.error());
  e.seconds = *seconds;
  auto bitrate = number(args, "--bitrate", 80);
  if (!bitrate) return std::unexpected(bitrate.error());
  e.bitrate_mbps = *bitrate;
  auto fps = number(args, "--fps", 60);
  if (!fps) return std::unexpected(fps.error());
  e.fps = *fps;
  if (auto codec = flag(args, "--codec")) {
    if (*codec == "hevc")
      e.codec = quellora_protocol::Codec::hevc;
    else if (*codec == "h264")
      e.codec = quellora_protocol::Codec::h264;
    else
      return std::unexpected("--codec harus hevc atau h264, bukan " + *codec + ".");
  }
  struct Choice {
    const char* name;
    EncodeArgs::Audio kind;
  };
  int chosen = 0;
  // Each option present overwrites the one before, so the count is checked after the loop: with
  // more than one, e is dropped and an error returned.
  for (auto [name, kind] : {Choice{"--audio-app", EncodeArgs::Audio::app},
                            Choice{"--audio-device", EncodeArgs::Audio::output_device},
                            Choice{"--audio-mic", EncodeArgs::Audio::input_device}}) {
    if (auto v = flag(args, name)) {
      ++chosen;
      e.audio = kind;
      e.audio_text = *v;
    }
  }
  if (chosen > 1)
    return std::unexpected(
        std::string("pilih paling banyak satu: --audio-app, --audio-device, atau --audio-mic."));
  return e;
}

// argv starts with the command, not with the program's name.
int main(const Args& argv) {
  if (argv.empty()) {
    // A string_view need not end in a zero byte, so its length goes along as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(usage_text.size()), usage_text.data());
    return 2;
  }
  const std::string& command = argv[0];
  Args args(argv.begin() + 1, argv.end());
  if (command == "--version") {
    std::printf("quellora %s\n", version);
    return 0;
  }
  // Keep this in step with the branches in run(): a command missing here gets the usage text and
  // never reaches its branch.
  static constexpr std::string_view known[] = {"list",       "capture-test", "encode-test", "send",
                                               "audio-test", "send-file",    "serve",       "recv"};
  bool found = false;
  for (auto k : known) found = found || command == k;
  if (!found) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(usage_text.size()), usage_text.data());
    return 2;
  }
  auto result = run(command, args);
  if (!result) {
    std::fprintf(stderr, "gagal: %s\n", result.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace quellora
