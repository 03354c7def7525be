/*
 * Tests the WebSocket layer over loopback, mostly with one side played by hand so that it can send
 * bytes a proper client would not. A listener accepts in the background while the test's thread
 * connects and sends the upgrade request; after that, frames go out raw and the server's answers
 * are decoded again. The handshake answer must be read before the first frame, as both arrive on
 * one stream. Other tests join the real client to the real server, or give the client a server
 * that answers wrongly or stays silent.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using quellora::ws::Fault;
using quellora::ws::Kind;
using quellora::ws::WebSocket;
namespace tcp = quellora::tcp;
namespace ws = quellora::ws;

namespace {

// A loopback listener whose next connection is accepted as a WebSocket server side.
struct Listener {
  tcp::Fd fd = *tcp::listen("127.0.0.1", 0);
  std::uint16_t port = tcp::local_port(fd.get());

  tcp::Fd take() { return tcp::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  // Accepting blocks until the client's request has arrived, and the test's own thread plays the
  // client, so it runs on another thread. The task uses this listener, which must outlive the
  // future.
  std::future<std::expected<std::pair<WebSocket, ws::Request>, std::string>> accept_async() {
    return std::async(std::launch::async, [this] {
      tcp::Fd conn = take();
      (void)tcp::set_read_timeout(conn.get(), 2s);
      return WebSocket::accept(std::move(conn));
    });
  }
};

// A raw client: the handshake by hand, then frames written byte by byte.
struct RawClient {
  tcp::Fd fd;
  std::string rest;

  // Sends the request but does not read the answer; call head() before read_frame(). The mixed
  // case in Upgrade and the list in Connection are allowed by HTTP, so the server has to accept
  // both.
  static RawClient open(std::uint16_t port, std::string extra_headers = {},
                        std::string version = "13") {
    RawClient c{*tcp::connect("127.0.0.1", port, 1s), {}};
    (void)tcp::set_read_timeout(c.fd.get(), 2s);
    std::string req =
        "GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
        version + "\r\n" + extra_headers + "\r\n";
    EXPECT_TRUE(tcp::send_all(c.fd.get(), req));
    return c;
  }

  // Reads one byte at a time so that it stops right after the blank line and takes nothing from a
  // frame that follows. A timeout or a closed connection returns what came so far.
  std::string head() {
    std::string buf;
    char ch;
    while (buf.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &ch, 1, 0) == 1) buf += ch;
    return buf;
  }

  // Picks the shortest length form: 5 bytes with a mask give 0x85, 300 give 126 then 01 2C, and
  // 70000 give 127 then eight bytes ending in 01 11 70. The first byte is taken as it is, so a
  // test can build frames that break the protocol.
  static std::string frame(std::uint8_t b0, std::string_view payload, bool mask = true) {
    std::string f;
    f.push_back(static_cast<char>(b0));
    std::uint8_t m = mask ? 0x80 : 0;
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(m | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(m | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size()));
    } else {
      f.push_back(static_cast<char>(m | 127));
      for (int k = 7; k >= 0; --k)
        f.push_back(static_cast<char>(std::uint64_t(payload.size()) >> (8 * k)));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask) f.append(key, 4);
    // Masking XORs each byte with the key, starting over after four bytes. A fixed key is enough,
    // since the receiver gets it in the frame.
    for (std::size_t i = 0; i < payload.size(); ++i)
      f.push_back(mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
    return f;
  }

  void send(std::string_view bytes) { ASSERT_TRUE(tcp::send_all(fd.get(), bytes)); }

  // Reads one unmasked server frame: (first byte, payload).
  std::pair<std::uint8_t, std::string> read_frame() {
    // Reads until n bytes are buffered, and returns false on end of stream, timeout or error. One
    // recv may bring more than the current frame; the surplus stays in rest.
    auto need = [&](std::size_t n) {
      char buf[4096];
      while (rest.size() < n) {
        ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
        if (got <= 0) return false;
        rest.append(buf, static_cast<std::size_t>(got));
      }
      return true;
    };
    if (!need(2)) return {0, "<eof>"};
    std::uint8_t b0 = rest[0];
    // Drops the mask bit and keeps the 7-bit length, where 126 and 127 announce a longer length
    // field.
    std::uint64_t len = static_cast<std::uint8_t>(rest[1]) & 0x7F;
    std::size_t pos = 2;
    if (len == 126) {
      need(4);
      len = (std::uint64_t(static_cast<std::uint8_t>(rest[2])) << 8) |
            static_cast<std::uint8_t>(rest[3]);
      pos = 4;
    } else if (len == 127) {
      need(10);
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<std::uint8_t>(rest[2 + k]);
      pos = 10;
    }
    need(pos + len);
    std::string payload = rest.substr(pos, len);
    // Removes just this frame, so the next call starts at the following one.
    rest.erase(0, pos + len);
    return {b0, payload};
  }

  // 0x88 is a final close frame. Its code comes high byte first: 03 EA is 3 * 256 + 234 = 1002. A
  // payload too short to hold a code gives 0.
  std::uint16_t read_close_code() {
    auto [b0, payload] = read_frame();
    EXPECT_EQ(b0, 0x88);
    if (payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
  }
};

// The accept has to be running before its result is waited for, and the client's request must be
// sent in between. Reading the head here leaves the client's stream at the first frame.
std::pair<WebSocket, RawClient> raw_pair(Listener& l) {
  auto server = l.accept_async();
  auto client = RawClient::open(l.port);
  auto accepted = server.get();
  EXPECT_TRUE(accepted) << accepted.error();
  EXPECT_NE(client.head().find("101 Switching Protocols"), std::string::npos);
  (void)accepted->first.set_read_timeout(1s);
  return {std::move(accepted->first), std::move(client)};
}

}  // namespace

// The key and its answer are the worked example of RFC 6455.
TEST(WebSocketKeys, AcceptKeyOfTheStandardExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, ServerKeepsPathAndHeaders) {
  Listener l;
  auto server = l.accept_async();
  auto client = RawClient::open(l.port, "Origin: quellora://localhost\r\n");
  auto accepted = server.get();
  ASSERT_TRUE(accepted) << accepted.error();
  std::string head = client.head();
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  EXPECT_EQ(accepted->second.path, "/chat");
  // Looked up in two spellings, because header names do not depend on case.
  ASSERT_NE(accepted->second.header("ORIGIN"), nullptr);
  EXPECT_EQ(*accepted->second.header("origin"), "quellora://localhost");
}

TEST(WebSocketHandshake, RefusesBadRequests) {
  struct Case {
    std::string version;
    std::string status;
  } cases[] = {{"12", "426 Upgrade Required"}, {"13", "400 Bad Request"}};
  for (auto& c : cases) {
    Listener l;
    auto server = l.accept_async();
    RawClient client{*tcp::connect("127.0.0.1", l.port, 1s), {}};
    // Just one thing is wrong in each case: version 12 comes with a good key, and the short key
    // with version 13.
    std::string key = c.status.starts_with("400") ? "short" : "dGhlIHNhbXBsZSBub25jZQ==";
    client.send(
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
        "\r\nSec-WebSocket-Version: " + c.version + "\r\n\r\n");
    EXPECT_FALSE(server.get());
    EXPECT_NE(client.head().find(c.status), std::string::npos) << c.version;
  }
}

TEST(WebSocketFrames, FragmentedTextWithPingInBetween) {
  Listener l;
  auto [server, client] = raw_pair(l);
  client.send(RawClient::frame(0x01, "hel"));           // text, not final
  client.send(RawClient::frame(0x89, "are-you"));       // ping in the middle
  client.send(RawClient::frame(0x00, "lo "));           // continuation
  client.send(RawClient::frame(0x80, "w\xc3\xb6rld"));  // final continuation
  // The ping is handed over first although the text began earlier, since control frames may come
  // between fragments. Reading it also sends the pong: 0x8A with the same payload.
  auto ping = server.read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, Kind::ping);
  auto [b0, pong] = client.read_frame();
  EXPECT_EQ(b0, 0x8A);
  EXPECT_EQ(pong, "are-you");
  auto text = server.read();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Kind::text);
  EXPECT_EQ(text->data, "hello w\xc3\xb6rld");
}

TEST(WebSocketFrames, PartialFrameSurvivesTimeouts) {
  Listener l;
  auto [server, client] = raw_pair(l);
  ASSERT_TRUE(server.set_read_timeout(50ms));
  std::string frame = RawClient::frame(0x82, std::string(70000, 'x'));
  // Five bytes end inside the header: two fixed bytes and three of the eight length bytes. The
  // server must keep them over the timeout, or the rest would be read as a new frame.
  client.send(frame.substr(0, 5));
  auto first = server.read();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fault, Fault::timeout);
  client.send(frame.substr(5));
  std::expected<ws::Message, ws::Error> msg;
  for (int i = 0; i < 100; ++i) {
    msg = server.read();
    if (msg || msg.error().fault != Fault::timeout) break;
  }
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->kind, Kind::binary);
  EXPECT_EQ(msg->data.size(), 70000u);
}

TEST(WebSocketFrames, ViolationsCloseWithTheirCode) {
  // Code 1007 stands for text that is not UTF-8, 1002 for a protocol error and 1009 for a message
  // too big. The bytes E2 82 begin a three-byte character that x cannot complete. The last case is
  // a bare header announcing 0x01000001 bytes, one more than 16 MiB, so it must be refused from
  // the length alone; its explicit size of 10 keeps the null bytes.
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"invalid utf-8 text", RawClient::frame(0x81, "bad\xff"), 1007},
      {"invalid utf-8 across fragments",
       RawClient::frame(0x01, "\xe2\x82") + RawClient::frame(0x80, "x"), 1007},
      {"unmasked client frame", RawClient::frame(0x81, "hi", false), 1002},
      {"reserved bit", RawClient::frame(0xC1, "hi"), 1002},
      {"unknown opcode", RawClient::frame(0x83, "hi"), 1002},
      {"continuation without start", RawClient::frame(0x80, "hi"), 1002},
      {"fragmented ping", RawClient::frame(0x09, "hi"), 1002},
      {"frame over 16 MiB", std::string("\x82\xFF\0\0\0\0\x01\0\0\x01", 10), 1009},
  };
  for (auto& c : cases) {
    Listener l;
    auto [server, client] = raw_pair(l);
    client.send(c.bytes);
    auto msg = server.read();
    ASSERT_FALSE(msg) << c.what;
    EXPECT_EQ(msg.error().fault, Fault::failed) << c.what;
    EXPECT_EQ(client.read_close_code(), c.code) << c.what;
  }
}

TEST(WebSocketFrames, MessageOver16MiBAcrossFragmentsIsRefused) {
  Listener l;
  auto [server, client] = raw_pair(l);
  // Writes from its own thread because 17 MiB do not fit in the socket buffers, and the server has
  // to read meanwhile. Each fragment is 1 MiB and within the limit; the first 16 reach it exactly
  // and the 17th goes over.
  std::thread writer([&client] {
    std::string part(1 << 20, 'a');
    client.send(RawClient::frame(0x02, part));
    // Results are ignored here, as a send may fail once the server has refused the message.
    for (int i = 0; i < 16; ++i) (void)tcp::send_all(client.fd.get(), RawClient::frame(0x00, part));
  });
  std::expected<ws::Message, ws::Error> msg;
  do msg = server.read();
  while (!msg && msg.error().fault == Fault::timeout);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().fault, Fault::failed);
  // The writer must be done before this thread uses the client and before the client is destroyed.
  writer.join();
  EXPECT_EQ(client.read_close_code(), 1009);
}

TEST(WebSocketClose, ClientAndServerCompleteTheHandshake) {
  Listener l;
  auto server = l.accept_async();
  auto client = WebSocket::connect("127.0.0.1", l.port);
  ASSERT_TRUE(client) << client.error();
  auto accepted = server.get();
  ASSERT_TRUE(accepted);
  WebSocket& s = accepted->first;
  ASSERT_TRUE(s.set_read_timeout(1s));

  ASSERT_TRUE(client->send_text("hello"));
  auto got = s.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello");
  ASSERT_TRUE(s.send_text(std::string(200000, 'z')));
  ASSERT_TRUE(client->set_read_timeout(1s));
  auto big = client->read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), 200000u);

  // Closing runs on another thread so that the server can read the close frame and answer while
  // the client is still in close().
  auto closer = std::async(std::launch::async, [&] { client->close(4001, "bye"); });
  auto close = s.read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Kind::close);
  EXPECT_EQ(close->code, 4001);
  EXPECT_EQ(close->data, "bye");
  closer.get();
  // The close is delivered as a message once; a read after it reports the closed fault.
  auto after = s.read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().fault, Fault::closed);
}

TEST(WebSocketClose, EndOfStreamIsAnOrderlyEnd) {
  Listener l;
  auto [server, client] = raw_pair(l);
  // Ends the connection without a close frame, which must be told apart from a protocol failure.
  client.fd.reset();
  auto msg = server.read();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().fault, Fault::closed);
}

// The fake server sends the answer that belongs to the sample key, while the client makes its own
// random key, so the two do not match.
TEST(WebSocketClient, RefusesWrongAcceptKey) {
  Listener l;
  std::thread fake([&] {
    tcp::Fd conn = l.take();
    RawClient peer{std::move(conn), {}};
    // Waits for the whole request before answering.
    peer.head();
    peer.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  });
  auto client = WebSocket::connect("127.0.0.1", l.port);
  fake.join();
  EXPECT_FALSE(client);
}

TEST(WebSocketClient, HandshakeTimesOutOnASilentServer) {
  Listener l;  // accepts in the kernel backlog but never answers
  ws::ClientOptions options;
  options.handshake_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto client = WebSocket::connect("127.0.0.1", l.port, options);
  EXPECT_FALSE(client);
  // The 2 s bound leaves ample room above the 300 ms timeout for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
