/*
 * Tests the control client in three layers: apply(), which turns one event into state changes and
 * requests to send; Replies, which works out the request an event answers; and a whole PeerClient
 * talking to a scripted WebSocket server on loopback. The first two need no thread or socket and
 * get their time and events from the test. The session tests run a client thread and a server
 * thread at once, so they read the shared state only under its mutex and wait with eventually().
 * Their time limits come from quick(), which keeps each session short.
 */
#include "sources/peer_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"
#include "sources/fakes.hpp"

namespace sources_test {
namespace {

namespace ev = quellora_protocol::event;
using std::chrono::seconds;

ev::Info info_of(std::string id, std::string name) {
  ev::Info i;
  i.id = std::move(id);
  i.name = std::move(name);
  return i;
}

// The state lives on between calls, so a test plays out a session as a series of events. Time
// stands still unless the test adds to `now`.
struct ApplyTest : testing::Test {
  PeerState state;
  FakePairing pairing;
  Instant now = Instant{} + std::chrono::hours(1);
  // By default the event is a push that answers no request. That matters most for errors, whose
  // meaning depends on the request they answer.
  Applied on(const proto::Event& e, bool local = false,
             const std::optional<Sent>& answered = std::nullopt) {
    return apply(state, e, pairing, local, now, answered);
  }
  // The event as the answer to `request`, queued under `ticket`.
  Applied answer(const proto::Event& e, proto::Request request, Ticket ticket = 1) {
    return on(e, false, Sent{ticket, std::move(request)});
  }
  // Login and pairing look up the remote by the id from its greeting, so most sequences have to
  // begin with this.
  void introduce() { on(info_of("send-b", "Sender B")); }
};

TEST_F(ApplyTest, LoginFollowsChallengeAndServerProof) {
  // Without a greeting there is no id to look up a pairing key for, so the login fails at once.
  on(ev::Challenge{"00ff"});
  EXPECT_EQ(state.auth, Auth{auth::Failed{"that core did not introduce itself"}});

  state = {};
  state.auth = auth::Ok{};
  on(ev::Challenge{"00ff"}, true);  // the local server needs no login
  EXPECT_EQ(state.auth, Auth{auth::Ok{}});

  state = {};
  introduce();
  on(ev::Challenge{"00ff"});
  EXPECT_EQ(state.auth, Auth{auth::NotPaired{}});

  pairing.put_key("send-b", key_of(1));
  on(ev::AuthOk{"good"});  // not challenged: ignored
  EXPECT_EQ(state.auth, Auth{auth::NotPaired{}});
  auto out = on(ev::Challenge{"00ff"});
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(std::get<rq::Auth>(out.send[0]), (rq::Auth{"recv-a", "00112233", "mac-of-00ff"}));
  EXPECT_EQ(state.auth, (Auth{auth::Challenged{"00ff", "00112233"}}));
  // The key used for the login is remembered, so that unpaired_until_now() can later tell a new
  // key from the one already refused.
  ASSERT_TRUE(state.login_key);
  EXPECT_TRUE(*state.login_key == key_of(1));

  // Saved so that several endings can be tried from the same point of the login.
  auto challenged = state.auth;
  // Login works both ways: the remote must prove the key too, so an AuthOk with a wrong proof ends
  // in failure.
  on(ev::AuthOk{"bad"});
  EXPECT_EQ(state.auth, Auth{auth::Failed{"that PC failed to prove its pairing key"}});
  state.auth = challenged;
  on(ev::AuthOk{"good"});
  EXPECT_EQ(state.auth, Auth{auth::Ok{}});

  quellora_text::set_english(false);
  // The text sent by the remote is dropped in favour of a local one, in the user's language and
  // with the remote's name.
  on(ev::AuthFailed{"ignored text"});
  quellora_text::set_english(true);
  EXPECT_EQ(state.auth, Auth{auth::Failed{"kunci pairing dengan Sender B tidak cocok lagi; "
                                          "pasangkan ulang dari daftar PC"}});
  state.auth = challenged;
  answer(ev::Error{"not now"}, rq::StartSend{});  // another request's refusal
  EXPECT_EQ(state.auth, challenged);
  answer(ev::Error{"login refused"}, rq::Auth{});
  EXPECT_EQ(state.auth, Auth{auth::Failed{"login refused"}});
}

// Both requests carry the tag s1, so only the ticket can tell the accepted start from the refused
// one. A ticket without an answer gives an empty StartAnswer.
TEST_F(ApplyTest, StartAnswersAreKeptByTicketForThirtySeconds) {
  rq::StartSend start;
  start.tag = "s1";
  answer(ev::Started{4, std::string("s1")}, start, 1);
  answer(ev::Error{"refused"}, start, 2);
  on(ev::Started{5, std::string("s1")});  // answers nothing: not kept
  EXPECT_EQ(find_start_answer(state, 1), StartAnswer{std::uint32_t{4}});
  EXPECT_EQ(find_start_answer(state, 2), StartAnswer{std::string("refused")});
  EXPECT_EQ(find_start_answer(state, 3), StartAnswer{});
  EXPECT_EQ(state.start_replies.size(), 2u);
  // At exactly 30 s the answers are still there; one millisecond later they are gone. Old answers
  // are cleared while an event is applied, so an unrelated empty route list is enough to trigger
  // it.
  now += seconds(30);
  on(ev::Routes{});
  EXPECT_EQ(state.start_replies.size(), 2u);
  now += milliseconds(1);
  on(ev::Routes{});
  EXPECT_TRUE(state.start_replies.empty());
}

// One session's events in arrival order, each with the ticket of the request
// it answers (0: a push, the greeting, or nothing pending).
TEST(Replies, EachAnswerGoesToItsRequest) {
  rq::StartSend s1, s2;
  s1.tag = "s1";
  s2.tag = "s2";
  const proto::Event routes = ev::Routes{}, peers = ev::Peers{}, error = ev::Error{"no"};
  struct Case {
    const char* name;
    std::vector<proto::Request> sent;  // tickets 1, 2, ...
    std::vector<std::pair<proto::Event, Ticket>> events;
  };
  // A route list may be an answer or a push, and the peer list that follows marks it as a push. So
  // in "a push ahead of a stop's refusal" ticket 1 gets the routes, peers puts it back to waiting,
  // and the error goes to 1 again. In "a stop's answer, then a push" the second list finds nothing
  // else waiting for routes, so ticket 1 stays answered. An answer to a later request drops the
  // earlier ones still open, as the unreadable ListSources row shows.
  const std::vector<Case> cases = {
      {"a pairing error before the start answer",
       {rq::PairRequest{}, s1},
       {{error, 1}, {ev::Started{7, std::string("s1")}, 2}}},
      {"the start refused while pairing",
       {s1, rq::PairRequest{}},
       {{error, 1}, {ev::PairStarted{}, 2}}},
      {"greeting and push while a start waits",
       {s1},
       {{ev::Info{}, 0},
        {ev::Challenge{}, 0},
        {routes, 0},
        {peers, 0},
        {ev::SourceConfigs{}, 0},
        {ev::Pairing{}, 0},
        {ev::Started{7, std::string("s1")}, 1}}},
      {"a push ahead of a stop's refusal",
       {rq::StopRoute{3}, s1},
       {{routes, 1}, {peers, 0}, {error, 1}, {error, 2}}},
      {"a stop's answer, then a push",
       {rq::StopRoute{3}, s1},
       {{routes, 1}, {routes, 0}, {peers, 0}, {ev::Started{9, std::string("s1")}, 2}}},
      {"two stops around a push",
       {rq::StopRoute{3}, rq::RequestKeyframe{4}, s1},
       {{routes, 1}, {routes, 2}, {peers, 0}, {routes, 2}, {error, 3}}},
      {"a start of another tag answers nothing",
       {s1, s2},
       {{ev::Started{1, std::string("s3")}, 0},
        {ev::Started{2, std::string("s1")}, 1},
        {ev::Started{3, std::string("s2")}, 2}}},
      {"an answer that never arrived readable is skipped",
       {rq::ListSources{}, s2, rq::Auth{}},
       {{ev::Started{2, std::string("s2")}, 2}, {ev::AuthOk{}, 3}, {ev::Sources{}, 0}}},
      {"nothing pending", {}, {{error, 0}, {routes, 0}, {ev::Started{}, 0}}},
  };
  for (const auto& c : cases) {
    Replies replies;
    Ticket t = 0;
    for (const auto& r : c.sent) replies.sent(++t, r);
    int i = 0;
    for (const auto& [event, want] : c.events) {
      auto got = replies.answer(event);
      EXPECT_EQ(got ? got->ticket : 0, want) << c.name << ", event " << i++;
    }
    // Nothing may be left waiting after a row, since a leftover request would catch an answer
    // meant for a later one.
    EXPECT_EQ(replies.pending(), 0u) << c.name;
  }
}

TEST_F(ApplyTest, PairingRepliesDriveTheOutgoingRecord) {
  using Out = proto::PairOutgoingState;
  introduce();
  on(ev::PairStarted{});
  EXPECT_EQ(pairing.outgoing.at("send-b").first, Out::need_pin);
  // A reply that fits no pairing in progress is ignored: nothing is sent, no key is stored and the
  // session goes on.
  EXPECT_TRUE(on(ev::PairReply{"0102", "ff"}).send.empty());  // no exchange
  EXPECT_FALSE(on(ev::Paired{"recv-a"}).end);                 // no pending key
  EXPECT_TRUE(pairing.stored_names.empty());

  state.exchange = std::make_unique<FakeExchange>();
  // The first part has to be valid hex. If it is not, the attempt fails and the exchange is
  // dropped, so it cannot be continued with a later reply.
  on(ev::PairReply{"zz", "ff"});
  EXPECT_EQ(pairing.outgoing.at("send-b"),
            (std::pair{Out::failed, std::optional<std::string>("invalid pairing reply")}));
  EXPECT_FALSE(state.exchange);

  state.exchange = std::make_unique<FakeExchange>();
  on(ev::PairReply{"0102", "not hex"});  // an unreadable confirmation counts as empty
  EXPECT_EQ(pairing.outgoing.at("send-b").second, "PIN salah");

  state.exchange = std::make_unique<FakeExchange>();
  // A good reply yields a confirmation to send and a key that is only pending. The key is stored
  // under the remote's name once the remote answers with Paired, and the session is then told to
  // end.
  auto out = on(ev::PairReply{"0102", "ff"});
  ASSERT_EQ(out.send.size(), 1u);
  EXPECT_EQ(std::get<rq::PairConfirm>(out.send[0]), (rq::PairConfirm{"recv-a", "abcd"}));
  ASSERT_TRUE(state.pending_key);
  auto end = on(ev::Paired{"recv-a"});
  EXPECT_TRUE(end.end);
  EXPECT_EQ(pairing.outgoing.at("send-b").first, Out::done);
  EXPECT_TRUE(pairing.key("send-b"));
  EXPECT_EQ(pairing.stored_names.at("send-b"), "Sender B");

  pairing.set_outgoing("send-b", Out::checking, std::nullopt);
  state.pending_key = key_of(2);
  answer(ev::Error{"not now"}, rq::StartSend{});  // another request's refusal
  EXPECT_EQ(pairing.outgoing.at("send-b").first, Out::checking);
  answer(ev::Error{"PIN salah"}, rq::PairStep{});
  EXPECT_EQ(pairing.outgoing.at("send-b").second, "PIN salah");
  // With the pending key gone, a late Paired can no longer store it, as the check near the start
  // of this test shows.
  EXPECT_FALSE(state.pending_key);
}

// Logging in again is worthwhile only if the login was refused or impossible and the stored key
// differs from the one last tried. Without the comparison, a client refused with a key would
// reconnect endlessly with that same key.
TEST_F(ApplyTest, RelogsOnlyWhenANewKeyAppearsAfterARefusal) {
  EXPECT_FALSE(unpaired_until_now(state, pairing));
  introduce();
  state.auth = auth::NotPaired{};
  EXPECT_FALSE(unpaired_until_now(state, pairing));
  pairing.put_key("send-b", key_of(1));
  EXPECT_TRUE(unpaired_until_now(state, pairing));
  state.login_key = key_of(1);
  state.auth = auth::Failed{"x"};
  EXPECT_FALSE(unpaired_until_now(state, pairing));  // refused with this very key
  pairing.put_key("send-b", key_of(2));
  EXPECT_TRUE(unpaired_until_now(state, pairing));
  state.auth = auth::Ok{};
  // A session that is logged in is left alone, even though the stored key is by now another than
  // login_key.
  EXPECT_FALSE(unpaired_until_now(state, pairing));
}

// A control server of our own on loopback, one scripted connection at a time.
class FakeServer {
 public:
  using Script = std::function<void(quellora::ws::WebSocket&)>;
  // Port 0 lets the system pick a free port, which is then read back for address(). The thread
  // starts last, when the listener it accepts on is ready.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    listener_ = std::move(*quellora::tcp::listen("127.0.0.1", 0));
    port_ = quellora::tcp::local_port(listener_.get());
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_.get(), nullptr, nullptr);
        if (fd < 0 || done_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        // Counted on accept, before the WebSocket handshake, so attempts that fail in the
        // handshake are included.
        ++connections;
        quellora::tcp::set_read_timeout(fd, milliseconds(1000));
        auto ws = quellora::ws::WebSocket::accept(quellora::tcp::Fd(fd));
        if (!ws) continue;
        // The handshake gets a full second; afterwards reads give up after 20 ms, so serve_for()
        // can check its end time often.
        ws->first.set_read_timeout(milliseconds(20));
        // Runs in the server thread, so the next connection is accepted only after the script
        // returns. The socket closes when ws goes out of scope at the end of this round.
        script_(ws->first);
      }
    });
  }
  ~FakeServer() {
    // Set before the shutdown, so the thread sees it when accept() wakes up. join() then waits for
    // a script that is still running, which makes a script's length part of the test's running
    // time.
    done_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> connections{0};
  std::atomic<bool> done_{false};

 private:
  Script script_;
  quellora::tcp::Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void send_event(quellora::ws::WebSocket& ws, const proto::Event& e) {
  ws.send_text(proto::write_event(e));
}

// Reads (answering pings) until `until` or the peer leaves; returns the text frames.
std::vector<std::string> serve_for(quellora::ws::WebSocket& ws, milliseconds until,
                                   const std::function<void(const std::string&)>& on_text = {}) {
  std::vector<std::string> texts;
  auto end = std::chrono::steady_clock::now() + until;
  while (std::chrono::steady_clock::now() < end) {
    auto m = ws.read();
    if (!m) {
      // A timeout only means that nothing came within the short read limit; another fault means
      // the peer has left.
      if (m.error().fault != quellora::ws::Fault::timeout) break;
      continue;
    }
    if (m->kind == quellora::ws::Kind::text) {
      texts.push_back(m->data);
      if (on_text) on_text(m->data);
    }
  }
  return texts;
}

// The limits depend on each other: reads (20 ms) must return well before a ping is due (150 ms),
// and several pings must fit into the silence limit (500 ms), or a healthy session would be cut.
ClientTimings quick() {
  ClientTimings t;
  t.connect = milliseconds(1000);
  t.handshake = milliseconds(1000);
  t.read = milliseconds(20);
  t.ping = milliseconds(150);
  t.silence = milliseconds(500);
  t.reconnect = milliseconds(100);
  return t;
}

TEST(PeerClientSession, LogsInAndStaysUpOnPongsAlone) {
  auto pairing = std::make_shared<FakePairing>();
  pairing->put_key("send-b", key_of(1));
  // Declared before the server, so it outlives the server thread whose script writes to it.
  std::atomic<bool> got_auth{false};
  FakeServer server([&](quellora::ws::WebSocket& ws) {
    send_event(ws, info_of("send-b", "Sender B"));
    send_event(ws, ev::Challenge{"00ff"});
    // Reading for the whole time is what answers the client's pings. After the login the server
    // sends no further events, so the pongs alone have to keep the session up.
    serve_for(ws, milliseconds(3000), [&](const std::string& text) {
      auto r = proto::read_request(text);
      if (r && std::holds_alternative<rq::Auth>(*r)) {
        got_auth = true;
        send_event(ws, ev::AuthOk{"good"});
      }
    });
  });
  auto client = PeerClient::spawn(server.address(), false, pairing, steady_clock(), quick());
  auto& shared = client->shared();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared.mutex);
    return std::holds_alternative<auth::Ok>(shared.state.auth);
  }));
  EXPECT_TRUE(got_auth);
  auto names = quellora_thread::running_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "kontrol-ke"), names.end());
  // Three silence limits later the session still stands: pongs count as frames.
  std::this_thread::sleep_for(milliseconds(1200));
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_TRUE(shared.state.connected);
    EXPECT_TRUE(shared.state.rtt_ms);
    EXPECT_FALSE(shared.state.last_error);
  }
  // Still the first connection: the session was not silently replaced by a reconnect.
  EXPECT_EQ(server.connections, 1);
  client->stop();
}

TEST(PeerClientSession, SilentServerEndsTheSessionAndTheClientComesBack) {
  auto pairing = std::make_shared<FakePairing>();
  FakeServer server([&](quellora::ws::WebSocket&) {
    // Longer than the 500 ms silence limit, so the client gives up while the server still sleeps.
    // The next connection is accepted only after these 900 ms.
    std::this_thread::sleep_for(milliseconds(900));  // never reads: no pongs
  });
  testing::internal::CaptureStderr();
  auto client = PeerClient::spawn(server.address(), false, pairing, steady_clock(), quick());
  auto& shared = client->shared();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared.mutex);
    return shared.state.last_error.has_value();
  }));
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(*shared.state.last_error, "no word from " + server.address() + " for 5 seconds");
    EXPECT_FALSE(shared.state.connected);
  }
  EXPECT_TRUE(eventually([&] { return server.connections >= 2; }));
  client->stop();
  // Read after stop(), when the client has finished its session.
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kontrol ke " + server.address() + ": no word from"), std::string::npos);
}

// The first session ends up NotPaired because there is no key. Storing one makes the client drop
// that session and connect again, which gives two connections but only one login request.
TEST(PeerClientSession, NewPairKeyBringsARelogin) {
  auto pairing = std::make_shared<FakePairing>();
  std::atomic<int> auths{0};
  FakeServer server([&](quellora::ws::WebSocket& ws) {
    send_event(ws, info_of("send-b", "Sender B"));
    send_event(ws, ev::Challenge{"00ff"});
    serve_for(ws, milliseconds(2000), [&](const std::string& text) {
      auto r = proto::read_request(text);
      if (r && std::holds_alternative<rq::Auth>(*r)) {
        ++auths;
        send_event(ws, ev::AuthOk{"good"});
      }
    });
  });
  auto client = PeerClient::spawn(server.address(), false, pairing, steady_clock(), quick());
  auto& shared = client->shared();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared.mutex);
    return std::holds_alternative<auth::NotPaired>(shared.state.auth);
  }));
  pairing->put_key("send-b", key_of(4));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared.mutex);
    return std::holds_alternative<auth::Ok>(shared.state.auth);
  }));
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(auths, 1);
  client->stop();
}

TEST(PeerClientSession, QueuedRequestsGoOutAndACloseLeavesNoError) {
  auto pairing = std::make_shared<FakePairing>();
  std::atomic<bool> saw_list{false};
  FakeServer server([&](quellora::ws::WebSocket& ws) {
    send_event(ws, info_of("recv-a", "Receiver A"));
    serve_for(ws, milliseconds(300), [&](const std::string& text) {
      auto r = proto::read_request(text);
      if (r && std::holds_alternative<rq::ListSources>(*r)) {
        saw_list = true;
        send_event(ws, ev::Sources{});
      }
    });
    // An orderly close: the client connects again as usual but records no error, unlike after a
    // lost connection.
    ws.close(1000, {}, milliseconds(200));
  });
  auto client = PeerClient::spawn(server.address(), true, pairing, steady_clock(), quick());
  // Sent right after spawn(), possibly before the connection is up, so the request has to wait in
  // the queue until the session can send it.
  client->handle().send(rq::ListSources{});
  auto& shared = client->shared();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared.mutex);
    return shared.state.sources.has_value();
  }));
  EXPECT_TRUE(saw_list);
  EXPECT_TRUE(eventually([&] { return server.connections >= 2; }));
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_FALSE(shared.state.last_error);
    // A client spawned as local counts as logged in without any challenge.
    EXPECT_EQ(shared.state.auth, Auth{auth::Ok{}});
  }
  client->stop();
}

TEST(PeerClientSession, AConnectionLostWithoutACloseFrameIsAFailure) {
  // The sender's end vanishes: an end of stream, or a reset (SO_LINGER 0).
  for (const bool reset : {false, true}) {
    auto pairing = std::make_shared<FakePairing>();
    FakeServer server([&](quellora::ws::WebSocket& ws) {
      send_event(ws, info_of("recv-a", "Receiver A"));
      serve_for(ws, milliseconds(100));
      if (reset) {
        // Closing the socket (when the script ends) now sends a reset.
        const linger hard{1, 0};
        ::setsockopt(ws.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        ::shutdown(ws.fd(), SHUT_RDWR);
      }
    });
    testing::internal::CaptureStderr();
    auto client = PeerClient::spawn(server.address(), true, pairing, steady_clock(), quick());
    auto& shared = client->shared();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(shared.mutex);
      return shared.state.last_error.has_value();
    })) << "reset "
        << reset;
    // Stopped before the comparison, so that last_error cannot be changed by a later attempt
    // between reading the log and reading the state.
    client->stop();
    const auto err = testing::internal::GetCapturedStderr();
    std::lock_guard lock(shared.mutex);
    // The wording differs between an end of stream and a reset, so the test asks only for some
    // text and for the same text in the log.
    EXPECT_FALSE(shared.state.last_error->empty());
    EXPECT_NE(err.find("kontrol ke " + server.address() + ": " + *shared.state.last_error),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace sources_test

namespace sources_test {
namespace {

// A real clock whose sleeps are counted: a waiter's polls can be told apart.
class CountingClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_us() override { return 0; }
  void sleep(milliseconds d) override {
    ++sleeps;
    std::this_thread::sleep_for(d);
  }
  // Atomic because the waiting test thread counts up while the server thread reads.
  std::atomic<int> sleeps{0};
};

TEST(PeerClientSession, APairingErrorIsNotTakenForTheStartAnswer) {
  auto pairing = std::make_shared<FakePairing>();
  // Starts as asking, so the change to failed shows the server thread that the client has handled
  // the pairing error.
  pairing->set_outgoing("send-b", proto::PairOutgoingState::asking, std::nullopt);
  CountingClock waiter;
  FakeServer server([&](quellora::ws::WebSocket& ws) {
    send_event(ws, info_of("send-b", "Sender B"));
    int asked = 0;
    serve_for(ws, milliseconds(3000), [&](const std::string& text) {
      auto r = proto::read_request(text);
      // Nothing is sent until both requests have arrived, so the error comes while the pairing
      // request and the start are both waiting.
      if (!r || ++asked < 2) return;  // pair_request, then start_send
      send_event(ws, ev::Error{"PC itu sedang memasangkan dengan PC lain"});
      // Answer the start only once the waiter has looked at the state after the error.
      auto until = std::chrono::steady_clock::now() + seconds(5);
      while (pairing->outgoing_for("send-b") != proto::PairOutgoingState::failed &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
      const int seen = waiter.sleeps;
      // One more sleep might follow a look at the state from before the error. The second can only
      // begin after the waiter has looked again, so a wait() that took the error for its answer
      // would have returned by then.
      while (waiter.sleeps < seen + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
      send_event(ws, ev::Started{7, std::string("s1")});
    });
  });
  auto client = PeerClient::spawn(server.address(), true, pairing, steady_clock(), quick());
  auto handle = client->handle();
  handle.send(rq::PairRequest{"recv-a", "Receiver A"});
  rq::StartSend start;
  start.tag = "s1";
  // wait() goes by the ticket that send() returned, so it passes over the error and returns route
  // id 7 from the later Started.
  EXPECT_EQ(handle.wait(handle.send(start), waiter), StartAnswer{std::uint32_t{7}});
  EXPECT_EQ(pairing->outgoing.at("send-b"),
            (std::pair{proto::PairOutgoingState::failed,
                       std::optional<std::string>("PC itu sedang memasangkan dengan PC lain")}));
  client->stop();
}

}  // namespace
}  // namespace sources_test
