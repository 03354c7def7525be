/*
 * Turns this machine's network interfaces into links a phone can open, and a text into a QR code
 * drawn as SVG. The interface addresses pass through the filter and ordering first, and links are
 * then formatted in that order, so the front link belongs to the preferred address. Nothing is
 * kept between calls; failures come back as an empty list or as nullopt.
 */
#include "config/phone_links.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <qrcodegen/qrcodegen.hpp>

namespace quellora::remote {

namespace {

bool is_private(in_addr a) {
  std::uint32_t h = ntohl(a.s_addr);
  return (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1u) || (h >> 16) == ((192u << 8) | 168u);
}

}  // namespace

std::vector<in_addr> order_addresses(const std::vector<in_addr>& interfaces) {
  std::vector<in_addr> kept;
  for (auto a : interfaces) {
    std::uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127 || (h >> 16) == ((169u << 8) | 254u)) continue;
    kept.push_back(a);
  }
  std::stable_partition(kept.begin(), kept.end(), is_private);
  std::vector<in_addr> out;
  for (auto a : kept)
    if (out.empty() || out.back().s_addr != a.s_addr) out.push_back(a);
  return out;
}

std::vector<in_addr> lan_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<in_addr> found;
  for (auto* p = list; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET)
      found.push_back(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr);
  ::freeifaddrs(list);
  return order_addresses(found);
}

std::vector<std::string> phone_links(const std::vector<in_addr>& addresses, std::uint16_t port,
                                     std::string_view token) {
  std::vector<std::string> links;
  for (auto a : addresses) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, ip, sizeof ip);
    // The token sits after '#', in the fragment, which browsers do not send in the HTTP request.
    links.push_back("http://" + std::string(ip) + ":" + std::to_string(port) +
                    "/remote#k=" + std::string(token));
  }
  return links;
}

std::optional<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> code;
  try {
    auto segments = QrSegment::makeSegments(std::string(text).c_str());
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
  const int n = code->getSize();
  const int border = 4;
  // Division rounded up, so the side never falls below 220. With n = 29 the full width is 37
  // modules, (220 + 36) / 37 gives 6, and the side is 222.
  const int unit = std::max(1, (220 + n + 2 * border - 1) / (n + 2 * border));
  const std::string dim = std::to_string((n + 2 * border) * unit);
  const std::string u = std::to_string(unit);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + dim +
         "\" height=\"" + dim + "\" viewBox=\"0 0 " + dim + " " + dim +
         "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + dim + "\" height=\"" + dim + "\" fill=\"#fff\"/><path d=\"";
  bool first = true;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!code->getModule(x, y)) continue;
      if (!first) svg += ' ';
      first = false;
      // One closed square per dark module, shifted by the quiet zone: at unit 6, module (0,0)
      // becomes "M24,24h6v6h-6z".
      svg += "M" + std::to_string((x + border) * unit) + "," + std::to_string((y + border) * unit) +
             "h" + u + "v" + u + "h-" + u + "z";
    }
  }
  svg += "\" fill=\"#000\"/></svg>\n";
  return svg;
}

}  // namespace quellora::remote
