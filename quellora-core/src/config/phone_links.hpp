#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Phone links: one per local IPv4 address, and the QR code of the first one.
namespace quellora::remote {

// The interface list's IPv4 addresses without loopback (127/8) and link-local
// (169.254/16), private ranges first (each group in list order), an address
// equal to the one right before it dropped.
std::vector<in_addr> order_addresses(const std::vector<in_addr>& interfaces);
// `order_addresses` of this machine's interfaces (none when the list fails).
std::vector<in_addr> lan_addresses();

// "http://{ip}:{port}/remote#k={token}" per address, in order.
std::vector<std::string> phone_links(const std::vector<in_addr>& addresses, std::uint16_t port,
                                     std::string_view token);

// The QR code (level M, smallest version, no level boost) of `text` as SVG:
// black modules on white with a 4-module quiet zone, at least 220 units wide.
// Nothing when the text does not fit.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace quellora::remote
