// Our WebSocket layer against independent implementations: node `ws`,
// python3-websockets and headless Chromium.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "quellora_test/process.hpp"

using namespace std::chrono_literals;
using quellora::ws::Fault;
using quellora::ws::Kind;
using quellora::ws::WebSocket;
namespace tcp = quellora::tcp;

namespace {

const std::string source_dir = QUELLORA_SOURCE_DIR;
// Built from source_dir, which must stay above it: globals in one file are initialised from top to
// bottom.
const std::string peers = source_dir + "/quellora-core/tests/e2e/peers/";

// Accepts one connection and echoes every data message; remembers the close.
class EchoServer {
 public:
  // The thread starts in the constructor's body, when all members are initialised, including the
  // mutex and close code declared after it. The handshake gets a read timeout of 5 s; after it,
  // reads wake every 100 ms.
  EchoServer() {
    thread_ = std::thread([this] {
      tcp::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      (void)tcp::set_read_timeout(conn.get(), 5s);
      auto accepted = WebSocket::accept(std::move(conn));
      if (!accepted) return;
      WebSocket& ws = accepted->first;
      (void)ws.set_read_timeout(100ms);
      // Only timeouts count, and the count is never reset: 200 of them at 100 ms allow about 20 s
      // of silence in total before the server gives up. Any other read error ends the loop at
      // once.
      for (int idle = 0; idle < 200;) {
        auto msg = ws.read();
        if (!msg) {
          if (msg.error().fault != Fault::timeout) break;
          ++idle;
          continue;
        }
        // Pings need no branch, because read() answers them itself before handing them over.
        if (msg->kind == Kind::text) (void)ws.send_text(msg->data);
        if (msg->kind == Kind::binary) (void)ws.send_binary(msg->data);
        if (msg->kind == Kind::close) {
          std::lock_guard lock(mutex_);
          close_code_ = msg->code;
          break;
        }
      }
    });
  }
  ~EchoServer() {
    listener_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The server's thread writes the code while the test's thread may read it, hence the lock.
  int close_code() {
    std::lock_guard lock(mutex_);
    return close_code_;
  }

 private:
  // Port 0 lets the system pick a free port. The listener must be declared before port_, which is
  // read from it.
  tcp::Fd listener_ = *tcp::listen("127.0.0.1", 0);
  std::uint16_t port_ = tcp::local_port(listener_.get());
  std::thread thread_;
  std::mutex mutex_;
  // Stays -1 until a close message is read; an end by timeout or error does not change it.
  int close_code_ = -1;
};

// Our client against a peer's server: fragmented greeting, ping, echo, close.
void client_against(std::vector<std::string> argv) {
  // The peer prints its port as its first line, so waiting for that line also waits until it has
  // one.
  quellora_test::Child peer(std::move(argv), {.cwd = source_dir});
  auto port = peer.line();
  ASSERT_TRUE(port) << peer.err_so_far();
  auto ws = WebSocket::connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port)));
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->set_read_timeout(100ms));
  std::vector<std::string> seen;
  bool pinged = false;
  // Timeouts are tolerated, up to 50 of them or about 5 s; another fault fails the test.
  for (int i = 0; i < 50 && seen.size() < 1; ++i) {
    auto msg = ws->read();
    if (!msg) {
      ASSERT_EQ(msg.error().fault, Fault::timeout) << msg.error().text;
      continue;
    }
    if (msg->kind == Kind::ping) pinged = true;
    if (msg->kind == Kind::text) seen.push_back(msg->data);
  }
  ASSERT_EQ(seen, std::vector<std::string>{"fragment"});
  // 2 << 20 is 2097152 bytes, too long for the 16-bit length form, so it exercises the 64-bit one
  // if sent as a single frame.
  ASSERT_TRUE(ws->send_text(std::string(2 << 20, 'q')));
  std::optional<quellora::ws::Message> echo;
  for (int i = 0; i < 50 && !echo; ++i) {
    auto msg = ws->read();
    // The ping may come before or after the greeting, so both loops look for it.
    if (msg && msg->kind == Kind::ping) pinged = true;
    if (msg && msg->kind == Kind::text) echo = *msg;
  }
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data.size(), std::size_t(2 << 20));
  ws->close(4001, "bye");
  // The peer's own report of the pong and the close is complete only once it has ended.
  auto out = peer.finish(10s);
  EXPECT_TRUE(pinged);
  EXPECT_NE(out.out.find("pong alive"), std::string::npos) << out.out << out.err;
  EXPECT_NE(out.out.find("close 4001 bye"), std::string::npos) << out.out << out.err;
}

}  // namespace

TEST(WebSocketInterop, NodeWsClientAgainstOurServer) {
  EchoServer server;
  auto r = quellora_test::run(
      {"/usr/bin/node", peers + "ws_peer.mjs", "client", std::to_string(server.port())});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("pong p1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("text 6,binary 4,text 1048576"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("closed 4002"), std::string::npos) << r.out;
}

// The largest echo is 3145728 bytes, which is 3 MiB.
TEST(WebSocketInterop, PythonClientAgainstOurServer) {
  EchoServer server;
  auto r = quellora_test::run(
      {"/usr/bin/python3", peers + "ws_peer.py", "client", std::to_string(server.port())});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("text 5,binary 6,text 3145728,pong"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("closed 4003"), std::string::npos) << r.out;
}

TEST(WebSocketInterop, ChromiumAgainstOurServer) {
  EchoServer server;
  quellora_test::Child browser(
      {"/usr/bin/node", peers + "browser.mjs", "ws", std::to_string(server.port())},
      {.cwd = source_dir});
  auto r = browser.finish(30s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("text 5,binary 3,text 200000 closed 4004"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(server.close_code(), 4004);
}

TEST(WebSocketInterop, OurClientAgainstNodeWs) {
  client_against({"/usr/bin/node", peers + "ws_peer.mjs", "server"});
}

TEST(WebSocketInterop, OurClientAgainstPython) {
  client_against({"/usr/bin/python3", peers + "ws_peer.py", "server"});
}
