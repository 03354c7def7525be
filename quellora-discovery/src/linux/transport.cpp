// The multicast DNS socket on Linux: one UDP socket on port 5353 shared with
// other responders (SO_REUSEADDR + SO_REUSEPORT), the arrival interface taken
// from IP_PKTINFO, the outgoing interface chosen per send.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "../engine.hpp"

namespace quellora_discovery::mdns {

namespace {

// In host byte order, so it goes through htonl() wherever it is put into an address.
constexpr in_addr_t kGroup = 0xE00000FB;  // 224.0.0.251

// Reads errno, so it must be called before anything else can overwrite it.
std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns the UDP socket and an eventfd. receive() polls both, so wake() can end a wait from another
// thread without touching the socket.
class LinuxTransport final : public Transport {
 public:
  LinuxTransport(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~LinuxTransport() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  // getifaddrs() lists one entry per address, so entries are gathered by interface name first.
  // Interfaces are then ordered by index and their addresses by value, which lets Engine::rescan()
  // compare two scans directly without seeing a mere change of order as news.
  std::vector<Interface> interfaces() override {
    std::map<std::string, Interface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, which must be tested before the
      // family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      // Loopback counts only where multicast was switched on for it (test namespaces).
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      dns::Ipv4 a;
      std::memcpy(a.data(), &sin->sin_addr, 4);
      auto& itf = found[i->ifa_name];
      itf.name = i->ifa_name;
      itf.addrs.push_back(a);
    }
    ::freeifaddrs(list);
    std::vector<Interface> out;
    for (auto& [name, itf] : found) {
      itf.index = static_cast<int>(::if_nametoindex(name.c_str()));
      // Zero means the name no longer exists: the interface went away after the list was taken.
      if (itf.index == 0) continue;
      std::sort(itf.addrs.begin(), itf.addrs.end());
      out.push_back(std::move(itf));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.index < b.index; });
    return out;
  }

  void join(const Interface& itf) override { membership(itf, IP_ADD_MEMBERSHIP); }
  void leave(const Interface& itf) override { membership(itf, IP_DROP_MEMBERSHIP); }

  void send(int interface, const std::optional<Endpoint>& to,
            std::span<const std::uint8_t> bytes) override {
    ip_mreqn m{};
    // The choice stays with the socket, so it is set anew before each send. It steers multicast
    // only; a reply to a single endpoint follows the routing table.
    m.imr_ifindex = interface;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    if (to) {
      std::memcpy(&dst.sin_addr, to->addr.data(), 4);
      dst.sin_port = htons(to->port);
    } else {
      dst.sin_addr.s_addr = htonl(kGroup);
      dst.sin_port = htons(kPort);
    }
    // A lost datagram is like one lost on the wire; the protocol repeats itself.
    (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
  }

  std::optional<Datagram> receive(Clock::time_point until) override {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast drops fractions, so one is added: with 0.4 ms left the timeout is 1, not 0, and the
    // caller does not spin until the moment comes. A time already past clamps to 0, a poll without
    // waiting, and the upper bound of one hour keeps the value within int.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 3'600'000));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A timeout and an interrupted poll look the same to the caller, whose loop simply goes round
    // again.
    if (::poll(fds, 2, timeout) <= 0) return std::nullopt;
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter to zero; otherwise each later poll would return at once.
      std::uint64_t v;
      (void)::read(wake_fd_, &v, sizeof v);
    }
    if (!(fds[0].revents & POLLIN)) return std::nullopt;

    Datagram d;
    // A datagram longer than this buffer arrives with MSG_TRUNC set and is dropped below rather
    // than parsed in part.
    d.bytes.resize(9000);
    sockaddr_in from{};
    // The CMSG macros treat the buffer as cmsghdr structures, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{d.bytes.data(), d.bytes.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Linux can report a socket readable and then discard the datagram, for example over a bad
    // checksum. Without MSG_DONTWAIT the call could then block where wake() cannot reach it.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0 || (msg.msg_flags & MSG_TRUNC)) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because the control data need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.interface = info.ipi_ifindex;
      }
    }
    std::memcpy(d.from.addr.data(), &from.sin_addr, 4);
    d.from.port = ntohs(from.sin_port);
    return d;
  }

  void wake() override {
    // The eventfd keeps its count, so a wake sent before the other thread reaches poll() still
    // ends that wait.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

 private:
  void membership(const Interface& itf, int option) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kGroup);
    m.imr_ifindex = itf.index;
    // Already joined, or the interface just went away: either way nothing to do.
    (void)::setsockopt(fd_, IPPROTO_IP, option, &m, sizeof m);
  }

  int fd_;
  int wake_fd_;
};

}  // namespace

// Opens, configures and binds the socket, then adds the eventfd. Each failure after socket() goes
// through fail(), which closes the socket; on success the transport owns both descriptors.
std::expected<std::unique_ptr<Transport>, std::string> open_transport(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_text("socket"));
  const int on = 1;
  const int ttl = 255;
  // Lets other programs on this host hear what is sent; it also means our own multicasts can come
  // back to us.
  const unsigned char loop = 1;
  const unsigned char mttl = 255;
  const auto fail = [&](const char* what) {
    // The text is built before close(), which may change errno.
    auto text = error_text(what);
    ::close(fd);
    return std::unexpected(text);
  };
  // Both reuse options must be set before bind(), or binding a port another responder holds would
  // fail.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("SO_REUSEADDR");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail("SO_REUSEPORT");
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail("IP_PKTINFO");
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail("IP_TTL");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) != 0) {
    return fail("IP_MULTICAST_TTL");
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail("IP_MULTICAST_LOOP");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Bound to any address so that the socket gets datagrams sent to the group as well as those sent
  // to one of the host's own addresses.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("eventfd");
  return std::make_unique<LinuxTransport>(fd, wake_fd);
}

}  // namespace quellora_discovery::mdns
