/*
 * Keeps the list of peers that were added by typed address. Adding one parses the address, opens a
 * WebSocket to it and waits for the node to name itself; the reported id, not the address, then
 * identifies the entry. The list is guarded by one mutex and written to disk after each change,
 * while network work stays outside the lock. Merging folds the stored entries into a list of
 * discovered peers by id.
 */
#include "config/peers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/text.hpp"

namespace quellora::peers {

namespace {

namespace stored_file = quellora_protocol::stored_file;
using quellora_text::pick;

std::string endpoint(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// The line for a file that did not read and was moved aside; a failed move gives its reason.
std::string aside_line(const stored_file::Unreadable& u) {
  // A failed move has no new file name to report, so the shared wording is used instead.
  if (!u.move_error.empty()) return stored_file::tagged("core   :")(u);
  return "core   : " + u.path.string() + " tidak terbaca, disimpan sebagai " + u.bad.string();
}

}  // namespace

// Returns host and port without any lookup: "desk.lan:+9000" gives "desk.lan" and 9000, "desk.lan"
// gives port 47800, and "desk.lan:" is an error because a colon demands digits.
std::expected<Address, std::string> parse_address(std::string_view typed) {
  typed = quellora_text::trim(typed);
  if (typed.empty()) {
    return std::unexpected(pick("the address is empty", "alamat kosong"));
  }
  const auto colon = typed.rfind(':');
  if (colon == std::string_view::npos) return Address{std::string(typed), 47800};
  const std::string_view port_text = typed.substr(colon + 1);
  std::string_view digits = port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t port = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping here keeps port within 32 bits for digit strings of any length.
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    const std::string text(port_text);
    return std::unexpected(pick("invalid port: " + text, "port tidak sah: " + text));
  }
  return Address{std::string(typed.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

namespace {

// How long the connection has received no byte, as the kernel counts it; a
// connection it cannot tell counts as quiet for ever.
std::chrono::milliseconds quiet_for(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    // The size check catches a kernel whose structure ends before this field. The largest duration
    // is never below the read limit, so the probe gives up rather than waiting on an unknown
    // state.
    return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

// Works in stages, each with its own error text: connect, handshake, then reading until an info
// event arrives. Messages that are not text or do not parse are skipped but still count towards
// the limit.
std::expected<quellora_protocol::NodeInfo, std::string> probe(const std::string& host,
                                                              std::uint16_t port,
                                                              const ProbeTimeouts& timeouts) {
  auto fd = tcp::connect(host, port, timeouts.connect);
  const std::string where = endpoint(host, port);
  if (!fd) {
    const auto& [fault, why] = fd.error();
    if (fault == tcp::ConnectFault::resolve)
      return std::unexpected(pick("address " + host + ": " + why, "alamat " + host + ": " + why));
    if (fault == tcp::ConnectFault::no_address)
      return std::unexpected(
          pick("address " + host + " not found", "alamat " + host + " tidak ditemukan"));
    return std::unexpected(pick("cannot connect to " + where + " (" + why +
                                    "). Check that Quellora is running there, and its firewall",
                                "tidak bisa menyambung ke " + where + " (" + why +
                                    "). Cek Quellora menyala di sana dan firewall-nya"));
  }
  if (auto r = tcp::set_read_timeout(fd->get(), timeouts.read); !r) {
    return std::unexpected(r.error());
  }
  ws::ClientOptions options;
  options.handshake_timeout = timeouts.read;
  auto socket = ws::WebSocket::handshake(std::move(*fd), tcp::host_port(host, port), options);
  if (!socket) {
    return std::unexpected(pick(where + " is not a Quellora core (" + socket.error() + ")",
                                where + " bukan core Quellora (" + socket.error() + ")"));
  }
  // Set again on the WebSocket, since the socket was moved into the handshake and the loop below
  // relies on this limit to regain control.
  if (auto r = socket->set_read_timeout(timeouts.read); !r) return std::unexpected(r.error());
  // The counter moves only when a whole message has arrived, so timeouts during a slow transfer do
  // not use up the five.
  for (int messages = 0; messages < 5;) {
    auto message = socket->read();
    if (!message) {
      // A slow peer whose bytes still flow is waited for; only a whole read
      // limit without any byte ends the probe.
      const bool flowing =
          message.error().fault == ws::Fault::timeout && quiet_for(socket->fd()) < timeouts.read;
      // With a 3000 ms limit, a timeout 400 ms after the last byte reads on; one after 3000 ms of
      // silence ends the probe.
      if (flowing) continue;
      return std::unexpected(message.error().text);
    }
    ++messages;
    if (message->kind != ws::Kind::text) continue;
    auto event = quellora_protocol::read_event(message->data);
    if (!event) continue;
    if (auto* info = std::get_if<quellora_protocol::event::Info>(&*event)) {
      socket->close(1000, {}, std::chrono::milliseconds(200));
      // Keeps just the NodeInfo part of the event.
      return static_cast<quellora_protocol::NodeInfo>(*info);
    }
  }
  return std::unexpected(
      pick(where + " did not introduce itself", where + " tidak memperkenalkan diri"));
}

// Takes the discovered list by value and edits that copy. For a known id the discovered name, os
// and port stay, and the typed host is appended after the discovered addresses.
std::vector<quellora_protocol::Peer> merge(const std::vector<Saved>& saved,
                                           std::vector<quellora_protocol::Peer> list) {
  for (const auto& s : saved) {
    // The search also covers entries appended earlier in this loop, so two saved records with one
    // id become a single peer with both hosts.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == s.id; });
    if (it != list.end()) {
      it->manual = true;
      if (std::find(it->addrs.begin(), it->addrs.end(), s.host) == it->addrs.end()) {
        it->addrs.push_back(s.host);
      }
    } else {
      list.push_back({s.id, s.name, s.os, {s.host}, s.port, true});
    }
  }
  return list;
}

std::unique_ptr<ManualPeers> ManualPeers::load(const std::filesystem::path& config_dir) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<ManualPeers> peers(new ManualPeers(config_dir / "manual_peers.json"));
  // When nothing loads, list_ keeps its empty default.
  if (auto list = stored_file::load(peers->path_, quellora_protocol::read_file<std::vector<Saved>>,
                                    aside_line))
    peers->list_ = std::move(*list);
  return peers;
}

std::expected<void, std::string> ManualPeers::save() {
  auto written =
      stored_file::write(path_, quellora_protocol::write_indented(list_), stored_file::plain_mode);
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> ManualPeers::add(std::string_view address,
                                                  std::string_view own_id) {
  auto parsed = parse_address(address);
  if (!parsed) return std::unexpected(parsed.error());
  // Probing can take seconds, so it happens before the mutex is taken; merge and list stay
  // responsive meanwhile.
  auto info = probe(parsed->host, parsed->port, timeouts_);
  if (!info) return std::unexpected(info.error());
  // Compared by reported id, so the node recognises itself under whichever address or host name
  // was typed.
  if (info->id == own_id) {
    return std::unexpected(pick("that is this PC's own address", "itu alamat PC ini sendiri"));
  }
  std::lock_guard lock(mutex_);
  // Adding a known id again replaces its record, host and port included, and moves it to the end.
  std::erase_if(list_, [&](const Saved& s) { return s.id == info->id; });
  list_.push_back({info->id, info->name, info->os, parsed->host, parsed->port});
  return save();
}

std::expected<void, std::string> ManualPeers::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  // An unknown id returns before save, leaving the file untouched.
  if (std::erase_if(list_, [&](const Saved& s) { return s.id == id; }) == 0) {
    return std::unexpected(
        pick("that PC was not added by address", "PC itu tidak ditambah lewat alamat"));
  }
  return save();
}

std::vector<quellora_protocol::Peer> ManualPeers::merge(
    const std::vector<quellora_protocol::Peer>& discovered) const {
  std::lock_guard lock(mutex_);
  // The qualifier selects the free function; plain merge would find this member.
  return peers::merge(list_, discovered);
}

std::vector<Saved> ManualPeers::list() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so callers can walk it while others add or remove.
  return list_;
}

}  // namespace quellora::peers
