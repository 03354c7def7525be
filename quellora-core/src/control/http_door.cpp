/*
 * Looks at the start of a TCP connection without consuming it, tells WebSocket upgrades from plain
 * HTTP requests, and answers the latter from pages embedded in the program. Because the request is
 * only peeked, whoever handles the connection next can still read it from its first byte. The
 * plain answer must therefore consume those bytes itself before it replies and closes down.
 */
#include "control/http_door.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "control/assets.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora::remote {

namespace {
constexpr std::size_t peek_limit = 4096;

// Waits until more than `have` bytes are queued (the peeked ones stay there), the peer ends or
// the time is up: the low-water mark makes the descriptor readable only then.
void wait_for_more(int fd, std::size_t have, std::chrono::steady_clock::duration left) {
  // The peeked bytes still count as queued, so with 100 of them the mark is 101 and a plain POLLIN
  // would otherwise fire at once.
  int mark = static_cast<int>(have) + 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return;
  // Rounded up so that a remainder below one millisecond waits 1 ms instead of polling with a zero
  // timeout.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  (void)::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(ms, 0, 2000)));
  // Back to one byte, or later reads and polls on this socket would still wait for the raised
  // mark.
  mark = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
}
}  // namespace

std::expected<Head, std::string> peek_request(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string buf(peek_limit, '\0');
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(tcp::error_text(errno));
    // The repaired text may differ in length from the input, so the raw count is kept beside it;
    // serve_http needs that number to discard the right amount.
    Head head{
        quellora_text::utf8::repair(std::string_view(buf.data(), static_cast<std::size_t>(n))),
        static_cast<std::size_t>(n)};
    // Done when the peer has closed, the blank line ending the headers is there, or the buffer is
    // full. A head still incomplete at the deadline is returned as it is, not as an error.
    if (n == 0 || head.text.find("\r\n\r\n") != std::string::npos || head.bytes == peek_limit)
      return head;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return head;
    wait_for_more(fd, head.bytes, deadline - now);
  }
}

bool is_websocket(std::string_view head) {
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string squeezed;
    for (char c : line) {
      if (c == ' ') continue;
      squeezed += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Spaces and letter case are gone by now, so "Upgrade: WebSocket" matches. The whole line must
    // be equal: a header listing further protocols does not.
    if (squeezed == "upgrade:websocket") return true;
  }
  return false;
}

Answer answer_for(std::string_view head) {
  // The second whitespace-separated word, or "/".
  using quellora_text::is_space;
  std::string_view path = "/";
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < head.size() && is_space(head[i])) ++i;
    std::size_t start = i;
    while (i < head.size() && !is_space(head[i])) ++i;
    if (start == i) break;
    if (word == 1) path = head.substr(start, i - start);
  }
  // "GET /remote?x=1 HTTP/1.1" yields "/remote". The method is not looked at, and the paths below
  // must match exactly, so "/remote/" gets the 404.
  path = path.substr(0, path.find('?'));
  constexpr std::string_view html = "text/html; charset=utf-8";
  if (path == "/calibrate.webm") return {"200 OK", "video/webm", assets::calibration_clip()};
  if (path == "/calibrate") return {"200 OK", html, assets::calibration_page()};
  if (path == "/remote") return {"200 OK", html, assets::phone_page()};
  return {"404 Not Found", html, "Not found"};
}

std::expected<void, std::string> serve_http(tcp::Fd fd, const Head& head) {
  // Discard exactly the bytes that were peeked; nothing of the body is parsed.
  std::size_t left = head.bytes;
  char sink[4096];
  while (left > 0) {
    // Never asks for more than what is left of the peeked count, so bytes that arrived later stay
    // queued for the drain at the end.
    ssize_t n = ::recv(fd.get(), sink, std::min(left, sizeof sink), 0);
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  Answer a = answer_for(head.text);
  std::string out = "HTTP/1.1 " + std::string(a.status) +
                    "\r\nContent-Type: " + std::string(a.content_type) +
                    "\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\nContent-Length: " +
                    std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  (void)tcp::set_write_timeout(fd.get(), std::chrono::seconds(10));
  auto sent = tcp::send_all(fd.get(), out);
  if (sent) sent = tcp::send_all(fd.get(), a.body);
  if (!sent) return sent;
  // Closing with unread input would reset the connection and could destroy the
  // answer in flight: shut the sending side, then drain briefly.
  ::shutdown(fd.get(), SHUT_WR);
  (void)tcp::set_read_timeout(fd.get(), std::chrono::milliseconds(100));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  // Ends when the peer closes, on a real error, after 500 ms or after 1 MiB. A read timeout shows
  // up as EAGAIN and only leads to another try, so a silent peer is held to the time limit.
  while (std::chrono::steady_clock::now() < until && drained < (1u << 20)) {
    ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quellora::remote
