#include "config/peers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "quellora_protocol/event.hpp"
#include "quellora_text/text.hpp"

namespace quellora::peers {

namespace {

using quellora_text::english;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string endpoint(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             std::string_view text) {
  const auto fail = [&](int err) {
    return std::unexpected("simpan " + path.string() + ": " + tcp::error_text(err));
  };
  const std::filesystem::path tmp =
      path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The rename itself must survive a crash too.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view typed) {
  while (!typed.empty() && space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && space(typed.back())) typed.remove_suffix(1);
  if (typed.empty()) {
    return std::unexpected(std::string(english() ? "the address is empty" : "alamat kosong"));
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
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return std::unexpected((english() ? "invalid port: " : "port tidak sah: ") +
                           std::string(port_text));
  }
  return Address{std::string(typed.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::expected<quellora_protocol::NodeInfo, std::string> probe(const std::string& host,
                                                              std::uint16_t port,
                                                              const ProbeTimeouts& timeouts) {
  auto fd = tcp::connect(host, port, timeouts.connect);
  const std::string where = endpoint(host, port);
  if (!fd) {
    const auto& [fault, why] = fd.error();
    if (fault == tcp::ConnectFault::resolve)
      return std::unexpected((english() ? "address " : "alamat ") + host + ": " + why);
    if (fault == tcp::ConnectFault::no_address)
      return std::unexpected(english() ? "address " + host + " not found"
                                       : "alamat " + host + " tidak ditemukan");
    return std::unexpected(english()
                               ? "cannot connect to " + where + " (" + why +
                                     "). Check that Quellora is running there, and its firewall"
                               : "tidak bisa menyambung ke " + where + " (" + why +
                                     "). Cek Quellora menyala di sana dan firewall-nya");
  }
  if (auto r = tcp::set_read_timeout(fd->get(), timeouts.read); !r) {
    return std::unexpected(r.error());
  }
  ws::ClientOptions options;
  options.handshake_timeout = timeouts.read;
  auto socket = ws::WebSocket::handshake(std::move(*fd), tcp::host_port(host, port), options);
  if (!socket) {
    return std::unexpected(english() ? where + " is not a Quellora core (" + socket.error() + ")"
                                     : where + " bukan core Quellora (" + socket.error() + ")");
  }
  if (auto r = socket->set_read_timeout(timeouts.read); !r) return std::unexpected(r.error());
  for (int i = 0; i < 5; ++i) {
    auto message = socket->read();
    if (!message) return std::unexpected(message.error().text);
    if (message->kind != ws::Kind::text) continue;
    auto event = quellora_protocol::read_event(message->data);
    if (!event) continue;
    if (auto* info = std::get_if<quellora_protocol::event::Info>(&*event)) {
      socket->close(1000, {}, std::chrono::milliseconds(200));
      return static_cast<quellora_protocol::NodeInfo>(*info);
    }
  }
  return std::unexpected(english() ? where + " did not introduce itself"
                                   : where + " tidak memperkenalkan diri");
}

std::vector<quellora_protocol::Peer> merge(const std::vector<Saved>& saved,
                                           std::vector<quellora_protocol::Peer> list) {
  for (const auto& s : saved) {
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
  std::unique_ptr<ManualPeers> peers(new ManualPeers(config_dir / "manual_peers.json"));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(peers->path_, ec)) return peers;
  std::ifstream in(peers->path_, std::ios::binary);
  if (!in) return peers;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (auto list = quellora_protocol::read_file<std::vector<Saved>>(bytes.str())) {
    peers->list_ = std::move(*list);
  } else {
    peers->damaged_ = true;
  }
  return peers;
}

std::expected<void, std::string> ManualPeers::save() {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (damaged_) {
    // A hand-edited file that did not read is kept, not overwritten.
    const auto aside = path_.string() + ".bad";
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
      std::fprintf(stderr, "core   : %s tidak terbaca, disimpan sebagai %s\n", path_.c_str(),
                   aside.c_str());
    }
    damaged_ = false;
  }
  return write_whole(path_, quellora_protocol::write_indented(list_));
}

std::expected<void, std::string> ManualPeers::add(std::string_view address,
                                                  std::string_view own_id) {
  auto parsed = parse_address(address);
  if (!parsed) return std::unexpected(parsed.error());
  auto info = probe(parsed->host, parsed->port, timeouts_);
  if (!info) return std::unexpected(info.error());
  if (info->id == own_id) {
    return std::unexpected(
        std::string(english() ? "that is this PC's own address" : "itu alamat PC ini sendiri"));
  }
  std::lock_guard lock(mutex_);
  std::erase_if(list_, [&](const Saved& s) { return s.id == info->id; });
  list_.push_back({info->id, info->name, info->os, parsed->host, parsed->port});
  return save();
}

std::expected<void, std::string> ManualPeers::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(list_, [&](const Saved& s) { return s.id == id; }) == 0) {
    return std::unexpected(std::string(english() ? "that PC was not added by address"
                                                 : "PC itu tidak ditambah lewat alamat"));
  }
  return save();
}

std::vector<quellora_protocol::Peer> ManualPeers::merge(
    const std::vector<quellora_protocol::Peer>& discovered) const {
  std::lock_guard lock(mutex_);
  return peers::merge(list_, discovered);
}

std::vector<Saved> ManualPeers::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

}  // namespace quellora::peers
