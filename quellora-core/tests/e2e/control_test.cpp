// `quellora serve` end to end: start lines, greeting, push by class, requests,
// the HTTP door on the same port, the connection limit and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>

#include "control/limits.hpp"
#include "support/node.hpp"

using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

namespace {

// Collects event types for at most t overall: the remaining time is worked out anew for each wait,
// so a steady stream of events cannot stretch it. It returns early when next() yields nothing.
std::vector<std::string> types_within(Client& c, std::chrono::milliseconds t) {
  std::vector<std::string> seen;
  auto until = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto e = c.next(left);
    if (!e) break;
    seen.push_back(Client::type_of(*e));
  }
  return seen;
}

}  // namespace

TEST(ServeControl, StartLinesGreetingAndPushForTheTrustedClient) {
  // A leading plus sign is accepted, and the info event below reports plain 80.
  ServeNode node({.args = {"--audio-buffer", "+80"}});
  // Checked before anything else, because the rest relies on a network of its own.
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  EXPECT_EQ(node.start_line,
            "core   : studio-a (linux), kontrol ws://0.0.0.0:" + std::to_string(node.control_port) +
                ", media UDP " + std::to_string(node.media_port));
  EXPECT_EQ(node.decoder_line, "decoder: [Hevc]");

  auto c = Client::open(node.control_port);
  ASSERT_TRUE(c);
  auto& info = c->info;
  ASSERT_TRUE(info);
  EXPECT_EQ(Client::type_of(*info), "info");
  EXPECT_EQ(Client::text(*info, "id"), "studio-a");
  EXPECT_EQ(Client::text(*info, "name"), "studio-a");
  EXPECT_EQ(Client::text(*info, "os"), "linux");
  EXPECT_EQ(Client::text(*info, "version"), "0.0.0");
  EXPECT_EQ(info->find("audio_buffer_ms")->unsigned_int, 80u);
  EXPECT_EQ(info->find("protocol")->unsigned_int, 3u);

  auto& challenge = c->challenge;
  ASSERT_TRUE(challenge);
  EXPECT_EQ(Client::type_of(*challenge), "challenge");
  std::string nonce = Client::text(*challenge, "nonce");
  // The nonce is written as 32 lowercase hex digits, that is 16 bytes.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;

  std::vector<std::string> first;
  // The first round of pushes follows the greeting without any request, and its order is part of
  // the check.
  for (int i = 0; i < 4; ++i) {
    auto e = c->next();
    ASSERT_TRUE(e);
    first.push_back(Client::type_of(*e));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"routes", "peers", "source_configs", "pairing"}));

  // The next push comes about a second later.
  auto again = c->next_of("pairing", 1600ms);
  EXPECT_TRUE(again);

  // Valid JSON without a type. The error has to name the missing field, and the connection stays
  // usable for the requests that follow.
  auto unknown = c->request("{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Client::type_of(*unknown), "error");
  EXPECT_TRUE(Client::text(*unknown, "message").starts_with("unknown request: "))
      << Client::text(*unknown, "message");
  EXPECT_NE(Client::text(*unknown, "message").find("type"), std::string::npos);

  auto hello = c->request(R"({"type":"hello"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(Client::type_of(*hello), "info");

  auto indonesian = c->request(R"({"type":"set_language","lang":"id"})");
  ASSERT_TRUE(indonesian);
  // Not even complete JSON. It is answered rather than ending the connection, and the prefix shows
  // that the language switched one request earlier already applies to parse errors.
  auto bad = c->request("[");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(Client::text(*bad, "message").starts_with("permintaan tidak dikenal: "));
}

// With local trust switched off, a loopback client is treated like a stranger: it still gets the
// greeting, but no state and no access.
TEST(ServeControl, WithoutLocalTrustNothingIsPushed) {
  ServeNode node({.env = {{"QUELLORA_NO_LOCAL_TRUST", "1"}, {"QUELLORA_NODE_ID", "Rig B"}}});
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto c = Client::open(node.control_port);
  ASSERT_TRUE(c);
  // Longer than the push interval of about a second, so a push would have to show up in this
  // window.
  auto seen = types_within(*c, 1500ms);
  EXPECT_TRUE(c->info && c->challenge);
  // googletest evaluates the streamed part only when the check fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(seen.empty()) << seen.front();
  // The two requests are of different classes and so get different refusals. list_sources is
  // refused for lack of pairing, with the node's name from the environment in the text, and
  // set_remote because it is reserved for the PC itself.
  auto refused = c->request(R"({"type":"list_sources"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Client::text(*refused, "message"),
            "this PC (Rig B) is not paired with that PC yet; pair them from the PC list first");
  auto local = c->request(R"({"type":"set_remote","enabled":true})");
  ASSERT_TRUE(local);
  EXPECT_EQ(Client::text(*local, "message"), "this command only works from this PC itself");
}

TEST(ServeControl, ForeignOriginIsNotTrustedButTheShellIs) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto foreign = Client::open(node.control_port, "https://evil.example");
  auto shell = Client::open(node.control_port, "quellora://localhost");
  ASSERT_TRUE(foreign && shell);
  // Both connections come from loopback and differ in their origin alone, so that decides who gets
  // pushes.
  EXPECT_EQ(types_within(*foreign, 1300ms), std::vector<std::string>{});
  // A short wait is enough, because the shell's events have been arriving while the foreign client
  // was watched. The first of them must still be "routes".
  auto shell_seen = types_within(*shell, 200ms);
  ASSERT_GE(shell_seen.size(), 1u);
  EXPECT_EQ(shell_seen[0], "routes");
}

TEST(ServeControl, PhoneLoginPushAndRevocation) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto local = Client::open(node.control_port);
  ASSERT_TRUE(local);
  auto on = local->request(R"({"type":"set_remote","enabled":true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(Client::type_of(*on), "remote");
  EXPECT_TRUE(on->find("enabled")->boolean);
  // Read from the node's side rather than from the reply, so the addresses below are compared with
  // an independent value.
  std::string token = phone_token(node);
  ASSERT_EQ(token.size(), 32u);
  // The token stands behind the "#", and browsers do not send that part of an address to the
  // server. The page has to pass it on itself, in a remote_auth request.
  for (auto& url : on->find("urls")->array) {
    EXPECT_TRUE(
        url.string.ends_with(":" + std::to_string(node.control_port) + "/remote#k=" + token))
        << url.string;
  }

  // A loopback page from another origin is not the trusted client: it logs in as a phone.
  auto phone =
      Client::open(node.control_port, "http://192.168.1.5:" + std::to_string(node.control_port));
  ASSERT_TRUE(phone);
  auto wrong = phone->request(R"({"type":"remote_auth","token":"0000"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(Client::type_of(*wrong), "auth_failed");
  auto ok = phone->request(R"({"type":"remote_auth","token":")" + token + R"("})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Client::type_of(*ok), "info");
  // The login alone starts the pushes; the phone asks for nothing.
  EXPECT_TRUE(phone->next_of("source_configs", 1600ms));
  // Phone standing does not reach the general class, the same limit that the dispatcher tests
  // check without a network.
  auto refused = phone->request(R"({"type":"list_outputs"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Client::text(*refused, "message"),
            "from a phone you can only turn existing sources on or off and adjust their sync");

  // Leaves out "enabled", so phone control stays on while the token is replaced.
  auto reset = local->request(R"({"type":"set_remote","reset":true})");
  ASSERT_TRUE(reset);
  EXPECT_NE(phone_token(node), token);
  // The wait is longer than one push interval, so a connection that still had its standing would
  // receive something. The phone sends nothing here: losing the pushes must not depend on its next
  // request.
  EXPECT_FALSE(phone->next_of("source_configs", 1600ms)) << "a revoked phone is still pushed to";
}

TEST(ServeControl, HttpDoorOnTheControlPort) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  // A bare TCP connection, so the node itself has to notice that this is no WebSocket client.
  auto fd = quellora_test::connect_when_listening(node.control_port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(quellora::tcp::send_all(fd->get(), "GET /remote HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer;
  char buf[4096];
  // Reads to the end of the connection, which works because the node closes it after the answer.
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_NE(answer.find("<title>Quellora</title>"), std::string::npos);
}

TEST(ServeControl, SecondNodeOnThePortFailsAfterItsStartLines) {
  ServeNode first;
  if (!first.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  // The greeted client proves that the first node owns the port before the second one starts;
  // otherwise either could get it.
  auto c = Client::open(first.control_port);  // the first one is listening
  ASSERT_TRUE(c);
  // The second process shares the configuration directory and both ports, and run() returns once
  // it has ended.
  auto r = quellora_test::run({QUELLORA_BINARY, "serve"},
                              {{"QUELLORA_CONFIG_DIR", first.dir.path()},
                               {"QUELLORA_NODE_ID", "second"},
                               {"QUELLORA_CONTROL_PORT", std::to_string(first.control_port)},
                               {"QUELLORA_MEDIA_PORT", std::to_string(first.media_port)}});
  // The start lines are printed before the port is opened, so a failed start still has them on
  // standard output, with the reason on standard error and exit code 1.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("core   : second (linux), kontrol ws://0.0.0.0:")) << r.out;
  EXPECT_EQ(r.err, "gagal: buka port kontrol " + std::to_string(first.control_port) +
                       ": Address already in use\n");
}

// A TCP connection to the node from a source address of this namespace's own
// (added to lo), which the node sees as a remote host.
std::optional<quellora::tcp::Fd> connect_from(const char* source, std::uint16_t port) {
  quellora::tcp::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  // The port is still zero at this point, so the system picks one and only the source address is
  // fixed.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  // The same structure now serves as the destination: the connection goes from this address to the
  // node's port on that same address, so the node sees it as the peer instead of 127.0.0.1.
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  return fd;
}

// True when the node closes the connection without a byte within a second.
bool closed_at_once(const quellora::tcp::Fd& fd) {
  (void)quellora::tcp::set_read_timeout(fd.get(), 1500ms);
  char b;
  auto start = std::chrono::steady_clock::now();
  // recv() gives 0 for an orderly close and a negative value when the 1500 ms read limit runs out,
  // so a connection left open counts as false. The limit is longer than the second allowed, so it
  // cannot be taken for a quick close.
  return ::recv(fd.get(), &b, 1, 0) == 0 && std::chrono::steady_clock::now() - start < 1000ms;
}

TEST(ServeControl, OneRemoteHostHoldsOnlyAFewConnectionsAndLoopbackIsAlwaysServed) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  // The ip tool is in one of two places, depending on the distribution.
  const char* ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  // A source address can be bound only if the machine has it, so it is added to the loopback
  // interface of this network namespace.
  ASSERT_EQ(quellora_test::run({ip, "addr", "add", "10.77.0.1/32", "dev", "lo"}).code, 0);
  // Waits until the node listens. The connection is a temporary that closes again at once, and it
  // comes from loopback, so it takes none of the remote host's places.
  ASSERT_TRUE(quellora_test::connect_when_listening(node.control_port));
  std::vector<quellora::tcp::Fd> idle;
  for (int i = 0; i < quellora::serve::max_per_address; ++i) {
    auto fd = connect_from("10.77.0.1", node.control_port);
    ASSERT_TRUE(fd);
    // Kept open without sending a byte, as a connection holds its place even before its head has
    // arrived.
    idle.push_back(std::move(*fd));
  }
  std::this_thread::sleep_for(300ms);  // all of them accepted and waiting for a head
  auto extra = connect_from("10.77.0.1", node.control_port);
  // The system completes the handshake before the node decides, so connecting succeeds even for a
  // host over its share. The refusal shows as an immediate close.
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_at_once(*extra)) << "one host beyond its share is served";

  // Many loopback clients at once, and the panel among them, are still served.
  std::vector<quellora::tcp::Fd> local;
  // The remote host's idle connections are still held during all of this.
  for (int i = 0; i < 150; ++i) {
    auto fd = quellora::tcp::connect("127.0.0.1", node.control_port, 2s);
    ASSERT_TRUE(fd);
    local.push_back(std::move(*fd));
  }
  auto panel = Client::open(node.control_port);
  ASSERT_TRUE(panel);
  // Being accepted is not enough: the panel must also receive its pushes.
  EXPECT_TRUE(panel->next_of("routes", 2s));
  idle.clear();
  local.clear();
  // Once they are gone the host is served again.
  std::this_thread::sleep_for(300ms);
  auto again = connect_from("10.77.0.1", node.control_port);
  ASSERT_TRUE(again);
  // A served connection stays open while the node waits for a head, so here the read has to time
  // out.
  EXPECT_FALSE(closed_at_once(*again));
}

TEST(ServeControl, ShutdownEndsTheProcess) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto c = Client::open(node.control_port);
  ASSERT_TRUE(c);
  // The reply has to arrive before the process ends, so the client can tell an accepted shutdown
  // from a crash.
  auto reply = c->request(R"({"type":"shutdown"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Client::type_of(*reply), "info");
  // Waits up to three seconds for the process to end by itself; exit code 0 and the closing line
  // in its output mark an orderly stop.
  auto r = node.child->finish(3s);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("core   : dihentikan lewat permintaan shutdown\n"), std::string::npos);
}
