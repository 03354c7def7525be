/*
 * Checks how the control port tells a WebSocket upgrade from a plain HTTP request and what it
 * answers to the latter. Most tests go through exchange(), which plays both ends of a real
 * loopback connection: a second thread accepts it, peeks at the head and hands the socket to
 * serve_http(), while the calling thread writes the request and reads until the connection closes.
 * Content, elapsed time and the manner of closing are therefore all observable. The server half
 * gives up reading after two seconds, and the time limits in the tests are built around that
 * value.
 */
#include "control/http_door.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "control/assets.hpp"

using namespace std::chrono_literals;
namespace tcp = quellora::tcp;
namespace remote = quellora::remote;

namespace {

struct Reply {
  std::string text;  // the whole answer, head and body
  std::chrono::milliseconds took{};
  // The 4 is the length of the blank-line separator, which stays with the head. Both functions
  // expect an answer that contains it.
  std::string head() const { return text.substr(0, text.find("\r\n\r\n") + 4); }
  std::string body() const { return text.substr(text.find("\r\n\r\n") + 4); }
};

// One connection: the client writes `pieces` (sleeping `gap` between them) and
// reads the answer to its end; the server side peeks and answers as the
// control server does for a connection that is not a WebSocket upgrade.
Reply exchange(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms) {
  // Port 0 lets the system pick a free port, which is then read back, so parallel exchanges do not
  // collide.
  tcp::Fd listener = *tcp::listen("127.0.0.1", 0);
  auto port = tcp::local_port(listener.get());
  // Needs its own thread, because accept and peek block until the client below connects and
  // writes.
  auto server = std::async(std::launch::async, [&] {
    tcp::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    (void)tcp::set_read_timeout(conn.get(), 2s);
    auto head = remote::peek_request(conn.get());
    // No head within the time limit becomes an empty one, which is then answered like an unknown
    // path with 404.
    remote::Head h = head ? *head : remote::Head{};
    EXPECT_FALSE(remote::is_websocket(h.text));
    return remote::serve_http(std::move(conn), h);
  });
  tcp::Fd client = *tcp::connect("127.0.0.1", port, 1s);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No pause before the first piece, so n pieces take at least n - 1 gaps.
    if (i) std::this_thread::sleep_for(gap);
    EXPECT_TRUE(tcp::send_all(client.get(), pieces[i]));
  }
  Reply r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    // Zero means the server closed in order after its last byte, a negative value that the
    // connection broke. The client never closes its own side first, so the end is the server's
    // doing.
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the answer ended with a reset";
      break;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  // Waits for the server thread, which uses this function's local variables, and checks that
  // serve_http() reported success.
  EXPECT_TRUE(server.get());
  return r;
}

// Spells out header order and wording, so any change to the answer's head shows up. The length
// counts the bytes of the body.
std::string expected_head(std::string_view status, std::string_view type, std::size_t length) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

// Header name and value are matched without regard to case, spaces around the colon are skipped
// and bare line feeds are accepted. A tab is not skipped, and the value has to be "websocket"
// alone, so a list such as "websocket, h2c" does not count.
TEST(HttpDoor, WebSocketUpgradeLine) {
  struct Case {
    std::string head;
    bool upgrade;
  } cases[] = {
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUpgrade:   WebSocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUPGRADE : WEBSOCKET\r\n\r\n", true},
      {"GET / HTTP/1.1\nupgrade:websocket\n\n", true},
      {"GET / HTTP/1.1\r\nUpgrade:\twebsocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(remote::is_websocket(c.head), c.upgrade) << c.head;
}

// The path is compared exactly once the query is cut off: "/remote?x=1" is found, "/remote/" and
// "/Remote" are not. The method plays no part, as the POST row shows, and a request line without a
// path gets 404.
TEST(HttpDoor, PathsAndAnswers) {
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string request;
    std::string status;
    std::string type;
    std::string_view body;
  } cases[] = {
      {"GET /remote HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", html, quellora::assets::phone_page()},
      {"GET /remote?x=1 HTTP/1.1\r\n\r\n", "200 OK", html, quellora::assets::phone_page()},
      {"GET /remote/ HTTP/1.1\r\n\r\n", "404 Not Found", html, "Not found"},
      {"GET /Remote HTTP/1.1\r\n\r\n", "404 Not Found", html, "Not found"},
      {"GET /remote.html HTTP/1.1\r\n\r\n", "404 Not Found", html, "Not found"},
      {"POST /calibrate HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "200 OK", html,
       quellora::assets::calibration_page()},
      {"GET /calibrate.webm HTTP/1.1\r\n\r\n", "200 OK", "video/webm",
       quellora::assets::calibration_clip()},
      {"GET\r\n\r\n", "404 Not Found", html, "Not found"},
      {"GET / HTTP/1.1\r\nUpgrade:\twebsocket\r\n\r\n", "404 Not Found", html, "Not found"},
  };
  for (auto& c : cases) {
    auto r = exchange({c.request});
    EXPECT_EQ(r.head(), expected_head(c.status, c.type, c.body.size())) << c.request;
    // A plain truth check keeps whole pages and the video out of the failure message.
    EXPECT_TRUE(r.body() == c.body) << c.request;
    // Less than the two-second read limit, so a complete head must be answered without waiting for
    // more.
    EXPECT_LT(r.took, 1500ms) << c.request;
  }
}

TEST(HttpDoor, EmbeddedResourcesAreThere) {
  // Looks for text inside the pages, so an empty or swapped resource fails here.
  EXPECT_NE(quellora::assets::phone_page().find("<title>Quellora</title>"), std::string::npos);
  EXPECT_NE(quellora::assets::calibration_page().find("/calibrate.webm"), std::string::npos);
  EXPECT_TRUE(quellora::assets::calibration_clip().starts_with("\x1A\x45\xDF\xA3"));  // EBML
  EXPECT_GT(quellora::assets::calibration_clip().size(), 10000u);
}

TEST(HttpDoor, IncompleteHeadsWaitTwoSeconds) {
  // Both cases run side by side: nothing at all, and "GET" without a blank line.
  auto silent = std::async(std::launch::async, [] { return exchange({}); });
  auto partial = std::async(std::launch::async, [] { return exchange({"GET"}); });
  for (auto* f : {&silent, &partial}) {
    auto r = f->get();
    EXPECT_TRUE(r.text.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.text;
    // Just under two seconds, as the client's clock and the server's read limit do not start at
    // the same moment.
    EXPECT_GE(r.took, 1900ms);
    EXPECT_LT(r.took, 4000ms);
  }
}

TEST(HttpDoor, HeadInPiecesIsClassifiedOnceComplete) {
  // Three gaps of 150 ms make about 450 ms. An answer based on the first piece would see the path
  // "/remo" and give 404 too early.
  auto r = exchange({"GET /remo", "te HTTP/1.1\r\nUpgr", "ade: x\r\n", "\r\n"}, 150ms);
  EXPECT_TRUE(r.text.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_GE(r.took, 400ms);
}

TEST(HttpDoor, LongHeadIsJudgedByItsFirst4096Bytes) {
  // The blank line lies more than 6000 bytes in, beyond the part that is looked at, yet the
  // request line at the front is enough to pick the page.
  std::string head = "GET /remote HTTP/1.1\r\nX-Pad: " + std::string(6000, 'a') + "\r\n\r\n";
  auto r = exchange({head});
  EXPECT_TRUE(r.text.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpDoor, AnswerSurvivesUnreadRequestBody) {
  // A request body the door never reads must not turn the close into a reset.
  std::string body(300000, 'b');
  // Closing a TCP socket with unread data can send a reset that discards an answer still in
  // transit. exchange() reports such a reset, and the comparison below catches a page cut short.
  auto r = exchange({"POST /calibrate HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body});
  EXPECT_TRUE(r.body() == quellora::assets::calibration_page());
}
