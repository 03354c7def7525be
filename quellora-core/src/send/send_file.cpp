/*
 * Turns a destination text into a socket address and plays an HEVC file to it as timed UDP video
 * frames. The sender reads the whole file, cuts it into access units, then sends them one by one,
 * each carrying the parameter sets it needs, a timestamp and a keyframe flag. One running frame
 * count drives the timestamps, the progress lines and the pacing, and it carries on across loop
 * rounds. A failure at any stage ends the run with a text naming that stage.
 */
#include "send/send_file.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "quellora_codec/annexb.hpp"
#include "quellora_text/text.hpp"
#include "quellora_transport/header.hpp"

namespace quellora::net {
namespace {

namespace annexb = quellora_codec::annexb;

constexpr std::uint16_t kDefaultPort = 47801;

}  // namespace

// Tries the forms from most to least specific: an address with its own port first, then bare IPv4,
// then bare IPv6. Only the bare forms get the default port.
std::expected<SocketAddress, std::string> parse_dest(std::string_view text) {
  if (auto full = SocketAddress::parse(text)) return *full;
  // inet_pton needs a terminated C string, which a string_view does not guarantee.
  const std::string s(text);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(kDefaultPort);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(kDefaultPort);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::unexpected(
      quellora_text::pick("invalid destination address: " + s, "alamat tujuan tidak sah: " + s));
}

std::expected<void, std::string> send_file(const std::string& path, const SocketAddress& dest,
                                           std::uint32_t fps, bool loop) {
  return send_file(path, dest, fps, loop, {});
}

std::expected<void, std::string> send_file(const std::string& path, const SocketAddress& dest,
                                           std::uint32_t fps, bool loop,
                                           const SendFileHooks& hooks) {
  // Zero becomes 1, because fps is a divisor in the interval, the timestamp and the progress test
  // below.
  fps = std::max<std::uint32_t>(fps, 1);
  std::ostream& out = hooks.out ? *hooks.out : std::cout;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("baca " + path + ": " + std::strerror(errno));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected("baca " + path + ": " + std::strerror(errno));
  const std::vector<annexb::View> units = annexb::access_units(bytes);
  if (units.empty()) return std::unexpected(path + " bukan HEVC Annex B");

  const std::string to = dest.to_string();
  out << "file   : " << path << ", " << units.size() << " frame, kirim ke " << to << " @ " << fps
      << " fps" << (loop ? ", berulang" : "") << "\n"
      << std::flush;

  auto make = hooks.sender ? hooks.sender : send::real_parts().sender;
  auto sender = make(dest, 1);
  if (!sender) return std::unexpected("socket ke " + to + ": " + sender.error());
  auto sleep_until =
      hooks.sleep_until ? hooks.sleep_until : [](std::chrono::steady_clock::time_point t) {
        std::this_thread::sleep_until(t);
      };

  annexb::ParamSets params;
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::duration<double> interval(1.0 / fps);
  std::uint64_t count = 0, packets = 0;
  do {
    for (const annexb::View unit : units) {
      // The unit is observed before the prepend, so sets it brings itself are already known.
      // params lives outside both loops, so later rounds still have what the first one collected.
      params.observe(unit);
      const annexb::Bytes data = params.prepend_if_missing(unit);
      bool key = false;
      for (const annexb::View nal : annexb::nal_units(data)) {
        key = key || annexb::is_irap(annexb::nal_type(nal));
      }
      // Microseconds from the frame count: at 30 fps, frame 3 gets 3 * 1e6 / 30 = 100000. The
      // count is not reset between rounds, so time never jumps back when the file repeats.
      const auto ts = static_cast<std::uint64_t>(static_cast<double>(count) * 1e6 / fps);
      auto sent = (*sender)->send_frame(quellora_transport::kKindVideo, data, ts,
                                        key ? quellora_transport::kFlagKeyframe : 0);
      if (!sent) return std::unexpected("kirim UDP: " + sent.error());
      packets += *sent;
      ++count;
      // One progress line per second of video: at 30 fps after frames 30, 60, 90.
      if (count % fps == 0)
        out << "terkirim " << count << " frame, " << packets << " paket\n" << std::flush;
      // Each frame has its own moment from the start, so the schedule never drifts.
      sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              interval * static_cast<double>(count)));
    }
  } while (loop);
  out << "selesai: " << count << " frame, " << packets << " paket\n" << std::flush;
  return {};
}

}  // namespace quellora::net
