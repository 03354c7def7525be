/*
 * Runs one background thread that accepts WebSocket clients on a loopback port and talks to them
 * one at a time. For each client, converse() sends the opening message, waits for Identify through
 * next(), then loops over requests, building each reply with answer() and logging the request
 * afterwards. The test thread steers it through atomic flags and the table of forced failures, and
 * reads copies of the logs taken under the mutex. The waits are short so that the flags are
 * noticed soon, and the destructor relies on that when it joins the thread.
 */
#pragma once

// An obs-websocket 5 server for tests: Hello (with or without a password
// challenge), Identify, and answers to the bridge's requests from a small
// scene and output model. It records what the bridge sent.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "obs/obs.hpp"
#include "quellora_protocol/json.hpp"

namespace quellora_test {

// Stands outside FakeObs because a nested struct with member initialisers cannot be used for the
// constructor's `= {}` default while the enclosing class is still incomplete. With the defaults
// the handshake completes without a password.
struct FakeObsOptions {
  std::optional<std::string> password = {};  // set: Hello asks for it
  bool hello = true;                         // false: the first message is an event
  bool identified = true;                    // false: Identify is answered with an event
  bool stall = false;  // true: after the handshake only pings, twice a second, for ever
  bool held = false;   // true: Hello waits for release()
  // Each pair is a scene name and its sceneIndex, sent in this order. The first entry is the
  // current scene at the start; an empty list makes that name empty.
  std::vector<std::pair<std::string, int>> scenes = {{"A", 0}, {"B", 1}, {"C", 2}};
};

class FakeObs {
 public:
  using Options = FakeObsOptions;
  // Salt and challenge are constants, so the expected authentication string depends on the
  // password alone.
  static constexpr const char* salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
  static constexpr const char* challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

  explicit FakeObs(Options options = {}) : options_(std::move(options)) {
    // Port 0 lets the system pick a free port, which is read back into `port` for the test to
    // connect to.
    listener_ = std::move(*quellora::tcp::listen("127.0.0.1", 0));
    port = quellora::tcp::local_port(listener_.get());
    current_ = options_.scenes.empty() ? "" : options_.scenes.front().first;
    // Started last: the thread uses the listener, current_ and the flags, and by now all of them
    // are set up.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeObs() {
    // The thread looks at stop_ between short waits, so the join is normally quick. A client that
    // connects but does not finish the WebSocket upgrade can hold it up longer, as that step runs
    // under the 3000 ms read limit.
    stop_ = true;
    thread_.join();
  }

  struct Seen {
    std::string id, type, data;  // data: the requestData as JSON text
    int connection = 0;          // which connection it came on, from 1
  };
  std::uint16_t port = 0;

  int connections() const { return connections_.load(); }
  // True from the moment the reply to Identify has gone out until converse() returns. With
  // `identified = false` it turns true as well, since the event sent in its place also counts as
  // that reply.
  bool connected() const { return open_.load(); }
  std::vector<std::string> identifies() const {
    std::lock_guard lock(m_);
    return identifies_;
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Types sent after the first `skip` requests.
  std::vector<std::string> types_from(std::size_t skip) const {
    // Works on one snapshot of the log. With five requests logged and skip = 3 it returns the
    // types of the fourth and fifth; a skip past the end gives an empty list.
    std::vector<std::string> out;
    auto all = requests();
    for (std::size_t i = skip; i < all.size(); ++i) out.push_back(all[i].type);
    return out;
  }
  // Makes requests of this type fail with `comment`.
  void fail(const std::string& type, const std::string& comment) {
    std::lock_guard lock(m_);
    // The entry stays for the server's lifetime, and a second call for the same type replaces the
    // comment. The text is pasted into the JSON reply as it is, so it must need no escaping.
    fail_[type] = comment;
  }
  // Closes the open connection (as OBS does when it quits).
  void drop() { drop_ = true; }
  // Lets a held Hello go out.
  void release() { released_ = true; }

 private:
  using Value = quellora_protocol::json::Value;

  // A second client waits in the listen queue until the conversation with the first has ended.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // Waits at most 20 ms so that stop_ is looked at again; a timeout and a poll error both just
      // go round.
      if (::poll(&p, 1, 20) <= 0) continue;
      quellora::tcp::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) continue;
      // Counted before the upgrade, so a connection whose handshake fails also uses up a number.
      ++connections_;
      (void)quellora::tcp::set_read_timeout(fd.get(), std::chrono::milliseconds(3000));
      // The upgrade gets the long read limit set above. Afterwards reads time out after 20 ms,
      // which lets the loops in converse() and next() see stop_ and drop_ while the client is
      // silent.
      auto accepted = quellora::ws::WebSocket::accept(std::move(fd));
      if (!accepted) continue;
      auto& ws = accepted->first;
      (void)ws.set_read_timeout(std::chrono::milliseconds(20));
      converse(ws);
      open_ = false;
    }
  }

  // Returns the next text message that parses as JSON. Timeouts, other message kinds and malformed
  // text each use up one try; a close, a read error, stop_ or running out of tries gives nullopt.
  std::optional<Value> next(quellora::ws::WebSocket& ws, int tries) {
    for (int i = 0; i < tries && !stop_; ++i) {
      auto msg = ws.read();
      if (!msg) {
        if (msg.error().fault == quellora::ws::Fault::timeout) continue;
        return std::nullopt;
      }
      if (msg->kind == quellora::ws::Kind::close) return std::nullopt;
      if (msg->kind != quellora::ws::Kind::text) continue;
      if (auto v = quellora_protocol::json::parse(msg->data)) return *v;
    }
    return std::nullopt;
  }

  void converse(quellora::ws::WebSocket& ws) {
    if (options_.stall) {
      for (int tick = 0; !stop_; ++tick) {
        // A silent client makes each read take about 20 ms, so 25 ticks are about 500 ms. Tick 0
        // pings at once. Messages from the client end a read early and so bring the next ping
        // forward.
        if (tick % 25 == 0 && !ws.ping()) return;
        auto msg = ws.read();
        if (!msg && msg.error().fault != quellora::ws::Fault::timeout) return;
        if (msg && msg->kind == quellora::ws::Kind::close) return;
      }
      return;
    }
    std::string hello = R"({"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1)";
    if (options_.password)
      hello += std::string(R"(,"authentication":{"challenge":")") + challenge + R"(","salt":")" +
               salt + R"("})";
    // Closes "d", which was left open above so that the authentication object could be added
    // inside it.
    hello += R"(},"op":0})";
    if (!options_.hello) hello = R"({"d":{"eventType":"ExitStarted"},"op":5})";
    // released_ is not reset, so after one release() later connections get their Hello without
    // waiting.
    while (options_.held && !released_ && !stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ws.send_text(hello)) return;
    // 150 tries of 20 ms give a silent client about 3 seconds to identify itself.
    auto identify = next(ws, 150);
    if (!identify) return;
    {
      // Logged before the password check, so identifies() also shows attempts that are then turned
      // away. The inner block frees the mutex before any further socket work.
      std::lock_guard lock(m_);
      identifies_.push_back(quellora_protocol::json::write(*identify));
    }
    if (options_.password) {
      const Value* d = identify->find("d");
      const Value* a = d ? d->find("authentication") : nullptr;
      // A missing "authentication" is treated like a wrong one.
      if (!a || a->string != quellora::obs::auth_string(*options_.password, salt, challenge)) {
        ws.close(4009, "Authentication failed.", std::chrono::milliseconds(100));
        return;
      }
    }
    if (!ws.send_text(options_.identified ? R"({"d":{"negotiatedRpcVersion":1},"op":2})"
                                          : R"({"d":{"eventType":"X"},"op":5})"))
      return;
    open_ = true;
    // Events are sent unasked; the bridge ignores them.
    (void)ws.send_text(R"({"d":{"eventType":"CurrentProgramSceneChanged","eventData":{}},"op":5})");
    while (!stop_) {
      // The exchange uses up the flag, so one drop() closes one connection. If none is open, the
      // flag waits and closes the next one once its handshake is done.
      if (drop_.exchange(false)) {
        ws.close(1001, "", std::chrono::milliseconds(100));
        return;
      }
      auto msg = ws.read();
      if (!msg) {
        if (msg.error().fault == quellora::ws::Fault::timeout) continue;
        return;
      }
      if (msg->kind == quellora::ws::Kind::close) return;
      if (msg->kind != quellora::ws::Kind::text) continue;
      auto v = quellora_protocol::json::parse(msg->data);
      if (!v) continue;
      const Value* d = v->find("d");
      if (!d || !d->find("requestType")) continue;
      Seen seen{d->find("requestId")->string, d->find("requestType")->string,
                quellora_protocol::json::write(*d->find("requestData")), connections_.load()};
      // The reply goes out before the request is logged: a request seen in requests() has been
      // answered and its effect applied, but a client may hold the answer slightly before the log
      // shows it. answer() takes m_ itself, and the mutex is not recursive, so the lock here must
      // come after that call.
      if (!ws.send_text(answer(seen, *d->find("requestData")))) return;
      std::lock_guard lock(m_);
      requests_.push_back(std::move(seen));
    }
  }

  std::string answer(const Seen& r, const Value& data) {
    std::lock_guard lock(m_);
    std::string out = R"({"d":{"requestId":")" + r.id + R"(","requestStatus":{)";
    // Returns before the model is touched, so a StartStream made to fail leaves streaming_ as it
    // was.
    if (auto f = fail_.find(r.type); f != fail_.end()) {
      out += R"("code":600,"comment":")" + f->second + R"(","result":false},"requestType":")" +
             r.type + R"("},"op":7})";
      return out;
    }
    out += R"("code":100,"result":true},"requestType":")" + r.type + R"(","responseData":)";
    if (r.type == "GetSceneList") {
      out += R"({"currentProgramSceneName":")" + current_ + R"(","scenes":[)";
      for (std::size_t i = 0; i < options_.scenes.size(); ++i)
        out += std::string(i ? "," : "") + R"({"sceneIndex":)" +
               std::to_string(options_.scenes[i].second) + R"(,"sceneName":")" +
               options_.scenes[i].first + R"("})";
      out += "]}";
    } else if (r.type == "GetStreamStatus") {
      out += std::string(R"({"outputActive":)") + (streaming_ ? "true" : "false") +
             R"(,"outputDuration":)" + (streaming_ ? "61000" : "0") +
             R"(,"outputReconnecting":false})";
    } else if (r.type == "GetRecordStatus") {
      out += std::string(R"({"outputActive":)") + (recording_ ? "true" : "false") +
             R"(,"outputDuration":)" + (recording_ ? "2000" : "0") + "}";
    } else {
      // Types not named here also succeed with empty response data. The scene name is taken over
      // without checking it against the scene list.
      if (r.type == "StartStream") streaming_ = true;
      if (r.type == "StopStream") streaming_ = false;
      if (r.type == "StartRecord") recording_ = true;
      if (r.type == "StopRecord") recording_ = false;
      if (r.type == "SetCurrentProgramScene") current_ = data.find("sceneName")->string;
      out += "{}";
    }
    return out + R"(},"op":7})";
  }

  Options options_;
  quellora::tcp::Fd listener_;
  std::thread thread_;
  // These flags cross between the test thread and the server thread without the mutex.
  std::atomic<bool> stop_{false}, drop_{false}, open_{false}, released_{false};
  std::atomic<int> connections_{0};
  // Guards the logs, fail_ and the scene and output model; mutable so that the const getters can
  // lock it.
  mutable std::mutex m_;
  std::vector<std::string> identifies_;
  std::vector<Seen> requests_;
  std::map<std::string, std::string> fail_;
  std::string current_;
  bool streaming_ = false, recording_ = false;
};

}  // namespace quellora_test
