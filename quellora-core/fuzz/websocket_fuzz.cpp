// Feeds arbitrary bytes after a valid upgrade request to the server side of the
// WebSocket layer and reads messages until the connection ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  constexpr std::string_view head =
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)quellora::tcp::send_all(sv[1], head);
  (void)quellora::tcp::send_all(sv[1], std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(sv[1], SHUT_WR);
  quellora::tcp::Fd server(sv[0]);
  (void)quellora::tcp::set_read_timeout(server.get(), std::chrono::milliseconds(50));
  (void)quellora::tcp::set_write_timeout(server.get(), std::chrono::milliseconds(50));
  if (auto accepted = quellora::ws::WebSocket::accept(std::move(server))) {
    for (int i = 0; i < 10000; ++i) {
      auto msg = accepted->first.read();
      if (!msg && msg.error().fault != quellora::ws::Fault::timeout) break;
      if (!msg) break;  // nothing more will come: the writer is done
    }
  }
  ::close(sv[1]);
  return 0;
}
