#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "net/tcp.hpp"

// The plain-HTTP side door of the control port: a connection's head is peeked
// at without consuming it, then either handed to the WebSocket handshake or
// answered here.
namespace quellora::remote {

struct Head {
  std::string text;       // the peeked bytes as UTF-8, invalid sequences replaced
  std::size_t bytes = 0;  // how many bytes were peeked (what the answer discards)
};

// Peeks at most 4096 bytes every 20 ms until the head's blank line, a full
// buffer, the end of the stream, or 2 s. Errors are the system's text (also a
// read time-out with nothing to peek).
std::expected<Head, std::string> peek_request(int fd);

// A line that reads "upgrade:websocket" once lower-cased and stripped of spaces.
bool is_websocket(std::string_view head);

// One embedded resource by exact path (the query cut off): the body and its
// content type; the 404 answer for every other path.
struct Answer {
  std::string_view status;
  std::string_view content_type;
  std::string_view body;
};
Answer answer_for(std::string_view head);

// Answers one request and closes the socket: the head's peeked bytes are
// discarded, the answer written, the sending side shut down, and what the
// client still sends drained briefly so that the answer is not lost to a reset.
std::expected<void, std::string> serve_http(tcp::Fd fd, const Head& head);

}  // namespace quellora::remote
