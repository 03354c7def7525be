/*
 * Speaks the WebSocket protocol over a TCP socket, as server through `accept` and as client
 * through `connect` and `handshake`. Both sides read the HTTP head, check its headers, and pass
 * bytes that arrived behind it into the new object's buffer `in_`. From then on `read` cuts frames
 * out of that buffer, joins fragments in `message_`, answers pings and close frames by itself, and
 * returns one message per call. Outgoing frames pass through `send_frame`, one at a time under a
 * mutex. The flags `close_sent_`, `close_received_` and `broken_` limit this side to one close
 * frame and stop further reading.
 */
#include "net/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quellora_text/utf8.hpp"

namespace quellora::ws {

namespace {

// Tested before each receive, so the buffer can pass this by one chunk: at most 8192 + 2048 bytes.
constexpr std::size_t max_head = 8192;
// Fixed by the WebSocket standard: server and client both append it to the key, so a change here
// breaks the handshake with other implementations.
constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::uint8_t op_continuation = 0x0, op_text = 0x1, op_binary = 0x2, op_close = 0x8,
                       op_ping = 0x9, op_pong = 0xA;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // `token` must be given in lower case, as the value alone is lowered. `keep-alive, Upgrade`
  // splits into `keep-alive` and `upgrade`, and the second matches the token `upgrade`.
  std::string v = lower(value);
  std::string_view rest = v;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (trim(rest.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Every 3 bytes, or part of 3, become 4 characters: 16 bytes give 4 * 6 = 24. The encoder also
  // writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Decoded length of a canonical base64 text, or nothing when it is not one.
std::optional<std::size_t> base64_length(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size(), '\0');
  int len =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  // The decoder counts padding as zero bytes, so they are subtracted: 24 characters ending in `==`
  // decode to 18, less 2 is 16.
  std::size_t pad = (s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  return static_cast<std::size_t>(len) - pad;
}

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

// Reads until the blank line that ends an HTTP head. Bytes after it are
// returned in `rest`. Uses the socket's read time-out for each receive and
// gives up at `deadline` when one is given.
std::expected<std::string, std::string> read_head(
    int fd, std::string& rest,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  std::string buf;
  char chunk[2048];
  for (;;) {
    // Searches the whole buffer each time, because the blank line may be split across two
    // receives.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > max_head) return std::unexpected(std::string("kepala HTTP terlalu panjang"));
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(tcp::error_text(ETIMEDOUT));
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return std::unexpected(std::string("sambungan ditutup sebelum jabat tangan"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // With a deadline, a receive time-out merely leads back to the clock test above. The
        // socket therefore needs a read time-out, or a silent peer would hold `recv` past the
        // deadline.
        if (deadline) continue;
        return std::unexpected(tcp::error_text(ETIMEDOUT));
      }
      return std::unexpected(tcp::error_text(errno));
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> headers;
};

Head parse_head(std::string_view text) {
  Head head;
  bool first = true;
  while (!text.empty()) {
    auto eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
    if (first) {
      head.first_line = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(lower(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

// Returns the first match among repeated headers, as a pointer into `headers` that lasts as long
// as the vector is left alone.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
  std::string key = lower(name);
  for (auto& [k, v] : headers)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

// SHA-1 over the key and the fixed suffix gives 20 bytes, hence 28 base64 characters. The server
// sends the result and the client computes it again to compare.
std::string accept_key(std::string_view key) {
  std::string input = std::string(key) + std::string(guid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

// `pending` is what the peer sent right behind the HTTP head; dropping it would lose the first
// frames.
WebSocket::WebSocket(tcp::Fd fd, Role role, std::string pending)
    : fd_(std::move(fd)), role_(role), in_(std::move(pending)) {}

WebSocket::~WebSocket() = default;

std::expected<std::pair<WebSocket, Request>, std::string> WebSocket::accept(tcp::Fd fd) {
  // A whole head within a few seconds, however slowly its bytes trickle in.
  std::string rest;
  auto text = read_head(fd.get(), rest, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (!text) return std::unexpected(text.error());
  Head head = parse_head(*text);

  // Sends an HTTP error to the client and returns `why` as the error for the caller; a failed send
  // is ignored, since the connection ends anyway.
  auto refuse = [&](std::string_view status, std::string why,
                    std::string_view extra = {}) -> std::unexpected<std::string> {
    std::string answer = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)tcp::send_all(fd.get(), answer);
    return std::unexpected(std::move(why));
  };

  Request req;
  {
    // For `GET /a HTTP/1.1` the spaces are at 3 and 6, so the path is the 2 characters from index
    // 4.
    std::string_view line = head.first_line;
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        line.substr(0, sp1) != "GET" || !line.substr(sp2 + 1).starts_with("HTTP/1."))
      return refuse("400 Bad Request", "permintaan jabat tangan bukan GET HTTP/1.1");
    req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  // The headers move before the look-ups, so the pointers below stay good until `req` itself is
  // moved in the return.
  req.headers = std::move(head.headers);

  const std::string* upgrade = req.header("upgrade");
  const std::string* connection = req.header("connection");
  const std::string* version = req.header("sec-websocket-version");
  const std::string* key = req.header("sec-websocket-key");
  if (!upgrade || !has_token(*upgrade, "websocket"))
    return refuse("400 Bad Request", "header Upgrade bukan websocket");
  if (!connection || !has_token(*connection, "upgrade"))
    return refuse("400 Bad Request", "header Connection tanpa upgrade");
  if (!version || *version != "13")
    return refuse("426 Upgrade Required", "versi WebSocket bukan 13",
                  "Sec-WebSocket-Version: 13\r\n");
  // An undecodable key yields no length, which also differs from 16 and is refused.
  if (!key || base64_length(*key) != 16u)
    return refuse("400 Bad Request", "Sec-WebSocket-Key tidak sah");

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(*key) + "\r\n\r\n";
  if (auto sent = tcp::send_all(fd.get(), answer); !sent) return std::unexpected(sent.error());
  return std::pair{WebSocket(std::move(fd), Role::server, std::move(rest)), std::move(req)};
}

std::expected<WebSocket, std::string> WebSocket::connect(const std::string& host,
                                                         std::uint16_t port,
                                                         const ClientOptions& options) {
  auto fd = tcp::connect(host, port, options.connect_timeout);
  if (!fd) return std::unexpected(fd.error().text);
  return handshake(std::move(*fd), tcp::host_port(host, port), options);
}

// Sends the upgrade request with a fresh random key and checks that the reply answers that very
// key. The time-outs set here, 100 ms for reads and the handshake time-out for writes, stay on the
// socket afterwards.
std::expected<WebSocket, std::string> WebSocket::handshake(tcp::Fd fd, const std::string& host,
                                                           const ClientOptions& options) {
  unsigned char nonce[16];
  random_bytes(nonce, sizeof nonce);
  std::string key = base64(nonce, sizeof nonce);
  std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.origin) request += "Origin: " + *options.origin + "\r\n";
  request += "\r\n";

  auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  if (auto r = tcp::set_read_timeout(fd.get(), std::chrono::milliseconds(100)); !r)
    return std::unexpected(r.error());
  if (auto r = tcp::set_write_timeout(fd.get(), options.handshake_timeout); !r)
    return std::unexpected(r.error());
  if (auto r = tcp::send_all(fd.get(), request); !r) return std::unexpected(r.error());

  std::string rest;
  auto text = read_head(fd.get(), rest, deadline);
  if (!text) return std::unexpected(text.error());
  Head head = parse_head(*text);
  if (!head.first_line.starts_with("HTTP/1.1 101"))
    return std::unexpected("jawaban jabat tangan: " + head.first_line);
  const std::string* upgrade = find_header(head.headers, "upgrade");
  const std::string* connection = find_header(head.headers, "connection");
  const std::string* accept = find_header(head.headers, "sec-websocket-accept");
  if (!upgrade || !has_token(*upgrade, "websocket") || !connection ||
      !has_token(*connection, "upgrade"))
    return std::unexpected(std::string("jawaban jabat tangan tanpa upgrade websocket"));
  if (!accept || *accept != accept_key(key))
    return std::unexpected(std::string("Sec-WebSocket-Accept salah"));
  // The request offered neither, so a server that picks one would send frames this class does not
  // expect.
  if (find_header(head.headers, "sec-websocket-extensions") ||
      find_header(head.headers, "sec-websocket-protocol"))
    return std::unexpected(
        std::string("server memilih ekstensi atau subprotokol yang tidak diminta"));
  return WebSocket(std::move(fd), Role::client, std::move(rest));
}

std::expected<void, std::string> WebSocket::set_read_timeout(std::chrono::milliseconds t) {
  return tcp::set_read_timeout(fd_.get(), t);
}

// Ends the connection on a protocol error: sends a close frame with `code` if none went out yet,
// shuts both directions down and marks the object broken, so later reads fail at once. The code
// goes high byte first, 1002 as 03 EA.
Error WebSocket::fail(std::uint16_t code, std::string text) {
  if (!close_sent_ && !broken_) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    (void)send_frame(op_close, payload);
    close_sent_ = true;
  }
  broken_ = true;
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  return Error{Fault::failed, std::move(text)};
}

// Returns the next message, control messages included, or a fault. A time-out is not final:
// partial frames stay in `in_` and fragments in `message_`, so the next call picks up where this
// one stopped. Once the connection is marked broken or closed, each later call fails at once.
std::expected<Message, Error> WebSocket::read() {
  if (broken_) return std::unexpected(Error{Fault::failed, "sambungan WebSocket sudah rusak"});
  if (close_received_) return std::unexpected(Error{Fault::closed, "sambungan WebSocket ditutup"});
  // Keep receiving while bytes flow, but give the caller its turn after about a
  // second even when a peer trickles a frame in.
  auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    // Take every complete frame already buffered.
    while (in_.size() >= 2) {
      // Nothing is removed from `in_` until a frame is whole, so each `break` below leaves it to
      // be parsed again from its first byte.
      auto b0 = static_cast<std::uint8_t>(in_[0]);
      auto b1 = static_cast<std::uint8_t>(in_[1]);
      bool fin = b0 & 0x80;
      std::uint8_t opcode = b0 & 0x0F;
      bool masked = b1 & 0x80;
      std::uint64_t len = b1 & 0x7F;
      std::size_t pos = 2;
      if (b0 & 0x70) return std::unexpected(fail(1002, "bit RSV WebSocket tanpa ekstensi"));
      if (opcode > op_binary && opcode < op_close)
        return std::unexpected(fail(1002, "opcode WebSocket tidak dikenal"));
      if (opcode > op_pong) return std::unexpected(fail(1002, "opcode WebSocket tidak dikenal"));
      // Clients must mask their frames and servers must not, so the expected bit depends on which
      // side this is.
      if (masked != (role_ == Role::server))
        return std::unexpected(fail(
            1002, role_ == Role::server ? "frame klien tanpa mask" : "frame server dengan mask"));
      // Lengths up to 125 stand in the second byte; 126 means two more bytes follow and 127 means
      // eight, high byte first. A length of 300 arrives as 126, 01, 2C, since 1 * 256 + 44 = 300.
      if (len == 126) {
        if (in_.size() < 4) break;
        len = (std::uint64_t(static_cast<std::uint8_t>(in_[2])) << 8) |
              static_cast<std::uint8_t>(in_[3]);
        pos = 4;
      } else if (len == 127) {
        if (in_.size() < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<std::uint8_t>(in_[2 + k]);
        pos = 10;
        if (len >> 63) return std::unexpected(fail(1002, "panjang frame WebSocket tidak sah"));
      }
      bool control = opcode >= op_close;
      // Control frames may come between the fragments of a message, so they must be whole and
      // short.
      if (control && (!fin || len > 125))
        return std::unexpected(fail(1002, "frame kontrol WebSocket tidak sah"));
      // Judged on the announced length, so an oversized frame is refused before its payload is
      // collected. Testing `len` alone first also keeps the sum from overflowing.
      if (len > max_message || (!control && message_.size() + len > max_message))
        return std::unexpected(fail(1009, "pesan WebSocket lebih dari 16 MiB"));
      std::size_t mask_at = pos;
      if (masked) pos += 4;
      if (in_.size() < pos + len) break;

      std::string payload = in_.substr(pos, static_cast<std::size_t>(len));
      // `k & 3` repeats the four mask bytes over the payload; they are still in `in_`, which is
      // why the erase comes after.
      if (masked)
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] ^= in_[mask_at + (k & 3)];
      in_.erase(0, pos + static_cast<std::size_t>(len));

      // The pong echoes the ping's payload. None is sent once our close frame is out, as no frame
      // may follow it.
      if (opcode == op_ping) {
        if (!close_sent_) {
          if (auto r = send_frame(op_pong, payload); !r)
            return std::unexpected(Error{Fault::failed, r.error()});
        }
        return Message{Kind::ping, std::move(payload), 0};
      }
      if (opcode == op_pong) return Message{Kind::pong, std::move(payload), 0};
      if (opcode == op_close) {
        // 1005 stands for a close frame without a code; it is reported to the caller, and the echo
        // below then stays empty.
        std::uint16_t code = 1005;
        std::string reason;
        if (payload.size() == 1) return std::unexpected(fail(1002, "frame close WebSocket rusak"));
        if (payload.size() >= 2) {
          code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                            static_cast<std::uint8_t>(payload[1]));
          reason = payload.substr(2);
          // Lets through the codes a peer may send; 1004 to 1006 are reserved, and 1012 to 2999
          // fall outside the accepted ranges.
          bool known = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                       (code >= 3000 && code <= 4999);
          if (!known) return std::unexpected(fail(1002, "kode close WebSocket tidak sah"));
          if (!quellora_text::utf8::valid(reason))
            return std::unexpected(fail(1007, "alasan close WebSocket bukan UTF-8"));
        }
        close_received_ = true;
        if (!close_sent_) {
          std::string echo;
          if (code != 1005) {
            echo.push_back(static_cast<char>(code >> 8));
            echo.push_back(static_cast<char>(code & 0xFF));
          }
          (void)send_frame(op_close, echo);
          close_sent_ = true;
        }
        // The server ends its sending side here, as the standard has the server close TCP first; a
        // client leaves its side open.
        if (role_ == Role::server) ::shutdown(fd_.get(), SHUT_WR);
        return Message{Kind::close, std::move(reason), code};
      }
      // Data frames.
      if (opcode == op_continuation) {
        // `fragments_` holds the kind of the message in progress, so a continuation needs it set
        // and a new text or binary frame needs it unset.
        if (!fragments_) return std::unexpected(fail(1002, "frame lanjutan tanpa awal pesan"));
      } else {
        if (fragments_) return std::unexpected(fail(1002, "pesan baru sebelum pesan lama selesai"));
        fragments_ = opcode == op_text ? Kind::text : Kind::binary;
      }
      message_ += payload;
      if (!fin) continue;
      Kind kind = *fragments_;
      fragments_.reset();
      std::string data = std::move(message_);
      // A moved-from string has no guaranteed content, and the size test above counts on
      // `message_` being empty.
      message_.clear();
      // Checked on the joined text, since a character may be split between two fragments.
      if (kind == Kind::text && !quellora_text::utf8::valid(data))
        return std::unexpected(fail(1007, "teks WebSocket bukan UTF-8 yang sah"));
      return Message{kind, std::move(data), 0};
    }
    // Reached when no whole frame is left in the buffer, so complete frames are delivered even
    // when the budget is spent.
    if (std::chrono::steady_clock::now() >= budget)
      return std::unexpected(Error{Fault::timeout, tcp::error_text(EAGAIN)});

    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    // An end of stream without a close frame counts as closed, as does a reset below, not as a
    // failure.
    if (n == 0) {
      close_received_ = true;
      return std::unexpected(Error{Fault::closed, "sambungan WebSocket ditutup"});
    }
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK)
        return std::unexpected(Error{Fault::timeout, tcp::error_text(err)});
      if (err == ECONNRESET || err == EPIPE || err == ENOTCONN) {
        close_received_ = true;
        return std::unexpected(Error{Fault::closed, tcp::error_text(err)});
      }
      broken_ = true;
      return std::unexpected(Error{Fault::failed, tcp::error_text(err)});
    }
    in_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Builds and sends one unfragmented frame: the top bit of the first byte marks it as final. Client
// frames are masked with four fresh random bytes.
std::expected<void, std::string> WebSocket::send_frame(std::uint8_t opcode,
                                                       std::string_view payload) {
  std::string frame;
  // 14 is the longest header: 2 bytes, 8 of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode));
  std::uint8_t mask_bit = role_ == Role::client ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int k = 7; k >= 0; --k)
      frame.push_back(static_cast<char>((std::uint64_t(payload.size()) >> (8 * k)) & 0xFF));
  }
  if (role_ == Role::client) {
    unsigned char mask[4];
    random_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<char*>(mask), 4);
    std::size_t start = frame.size();
    frame += payload;
    for (std::size_t k = 0; k < payload.size(); ++k)
      frame[start + k] = static_cast<char>(frame[start + k] ^ mask[k & 3]);
  } else {
    frame += payload;
  }
  // Held for the whole write, so that frames from different threads cannot mix on the wire.
  std::lock_guard lock(*write_mutex_);
  return tcp::send_all(fd_.get(), frame);
}

std::expected<void, std::string> WebSocket::send_text(std::string_view text) {
  if (text.size() > max_message)
    return std::unexpected(std::string("pesan WebSocket lebih dari 16 MiB"));
  return send_frame(op_text, text);
}

std::expected<void, std::string> WebSocket::send_binary(std::string_view bytes) {
  if (bytes.size() > max_message)
    return std::unexpected(std::string("pesan WebSocket lebih dari 16 MiB"));
  return send_frame(op_binary, bytes);
}

std::expected<void, std::string> WebSocket::ping(std::string_view payload) {
  return send_frame(op_ping, payload.substr(0, 125));
}

// Sends the close frame once and waits for about `wait` for the peer's, discarding messages that
// arrive meanwhile. The 50 ms read time-out lets the loop look at the clock often, and it stays
// set afterwards.
void WebSocket::close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  if (broken_ || !fd_) return;
  if (!close_sent_) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    // The code takes 2 of the 125 bytes a control frame may carry, which leaves 123.
    payload += reason.substr(0, 123);
    (void)send_frame(op_close, payload);
    close_sent_ = true;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  (void)tcp::set_read_timeout(fd_.get(), std::chrono::milliseconds(50));
  while (!close_received_ && !broken_ && std::chrono::steady_clock::now() < deadline) {
    auto msg = read();
    if (!msg && msg.error().fault != Fault::timeout) break;
  }
  ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace quellora::ws
