/*
 * Tests how send routes are admitted, started, stopped, sampled and reported, with no real encoder
 * or capture. The fixture fills SendParts with lambdas, so start_send runs against a small window
 * table and a fake pipeline factory. Each successful start appends its settings to started and a
 * shared State to pipes, which makes the same index describe one route in both. Tests then check
 * the returned event, the entries in routes.list and the recorded State. Expected messages depend
 * on a process-wide language setting, so a test that changes it must put it back.
 */
#include "send/routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>

#include "quellora_text/text.hpp"
#include "send/send_file.hpp"
#include "sources/fakes.hpp"

namespace {

using namespace quellora::serve;
namespace proto = quellora_protocol;
namespace ev = quellora_protocol::event;
using StartSend = proto::request::StartSend;
using std::chrono::milliseconds;

// Owned by the route entry through a unique_ptr, so it may be destroyed when the route stops. The
// State is shared with the fixture and outlives it, which lets a test read halted afterwards and
// script counters or error beforehand.
struct FakePipeline final : RoutePipeline {
  struct State {
    PipelineCounters counters;
    std::optional<std::string> error;
    bool halted = false;
    int keyframes = 0;
  };
  explicit FakePipeline(std::shared_ptr<State> s) : s(std::move(s)) {}
  PipelineCounters counters() const override { return s->counters; }
  std::optional<std::string> error() const override { return s->error; }
  void request_keyframe() override { ++s->keyframes; }
  void halt() override { s->halted = true; }
  std::shared_ptr<State> s;
};

// The port stays 0 because the storage is zeroed and just the family and address are filled in. A
// port in a completed destination therefore comes from the request text.
sockaddr_storage ipv4(const char* ip) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

// Repeats the nonce until 32 bytes are filled: with 16 bytes, b[16] is nonce[0] again. The nonce
// must not be empty, since its size is the divisor.
MediaKey key_from(std::span<const std::uint8_t> nonce) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = nonce[i % nonce.size()];
  return MediaKey(std::span<const std::uint8_t, 32>(b));
}

// 32 hex digits, so 16 bytes. Dropping two digits leaves 15 bytes, and putting "zz" in their place
// keeps the length but breaks the hex; the key rule cases use both.
const std::string nonce16 = "000102030405060708090a0b0c0d0e0f";

struct RoutesTest : testing::Test {
  Routes routes;
  SendParts parts;
  std::vector<quellora::send::SendSettings> started;
  std::vector<std::shared_ptr<FakePipeline::State>> pipes;
  // While set, the start lambda fails before it records anything, so started and pipes stay
  // unchanged.
  std::optional<std::string> start_error;
  // Window 7 is the one that request() asks for; other ids, such as 8 and 99 below, count as
  // closed windows.
  std::map<std::uint64_t, std::string> windows = {{7, "Editor"}};
  std::set<std::string> keyed_peers = {"recv-a"};

  void SetUp() override {
    parts.window_title = [this](std::uint64_t id) -> std::optional<std::string> {
      auto it = windows.find(id);
      if (it == windows.end()) return std::nullopt;
      return it->second;
    };
    parts.parse_dest = [](std::string_view t) { return quellora::net::parse_dest(t); };
    parts.start = [this](quellora::send::SendSettings s)
        -> std::expected<std::unique_ptr<RoutePipeline>, std::string> {
      if (start_error) return std::unexpected(*start_error);
      started.push_back(std::move(s));
      pipes.push_back(std::make_shared<FakePipeline::State>());
      return std::make_unique<FakePipeline>(pipes.back());
    };
  }
  // Stands for the pair key lookup: a peer outside keyed_peers gets no key however good its nonce
  // is. The lambda holds this, so it must not outlive the fixture.
  StreamKeyFn keys() {
    return [this](const std::string& peer,
                  std::span<const std::uint8_t> nonce) -> std::optional<MediaKey> {
      if (!keyed_peers.contains(peer)) return std::nullopt;
      return key_from(nonce);
    };
  }
  // The third value is the client number that ends up as the route's owner; the sampler later asks
  // when that client was last heard.
  static Requester local() { return Requester{true, std::nullopt, 1, ipv4("127.0.0.1")}; }
  static Requester peer() { return Requester{false, "recv-a", 2, ipv4("10.0.0.5")}; }
  // Valid as it stands for a local client: known window, no audio source, no tag and no nonce. The
  // two route numbers differ because an encrypted stream is refused when they are equal.
  static StartSend request(std::string to = "127.0.0.1:47801") {
    StartSend r;
    r.window = 7;
    r.to = std::move(to);
    r.bitrate_mbps = 20;
    r.fps = 60;
    r.video_route = 10;
    r.audio_route = 11;
    return r;
  }
  proto::Event start(const StartSend& r, const Requester& from = local()) {
    return start_send(routes, parts, r, from, keys());
  }
  // Gives an empty string for an event that is not an error, so a non-empty result proves a
  // refusal.
  static std::string error_of(const proto::Event& e) {
    auto* err = std::get_if<ev::Error>(&e);
    return err ? err->message : "";
  }
};

// A plain stream passes just for a requester that is local and has no peer id; a keyed one needs a
// peer id, a pair key, a 16-byte hex nonce and two different routes.
TEST_F(RoutesTest, KeyRuleAdmitsPlainStreamsOnlyForTheLocalClient) {
  struct Case {
    const char* name;
    Requester from;
    std::optional<std::string> nonce;
    std::uint16_t audio_route;
    std::string error;  // empty: admitted
  };
  const std::string must = "streams to another PC must be encrypted; update Quellora on both PCs";
  const std::string no_key = "could not create the media key";
  Requester stranger{false, std::nullopt, 3, ipv4("10.0.0.9")};
  // Local flag and loopback address, yet it carries a peer id. That alone must be enough to refuse
  // a plain stream.
  Requester trusted_peer{true, "recv-a", 4, ipv4("127.0.0.1")};
  Requester unkeyed{false, "other", 5, ipv4("10.0.0.6")};
  std::vector<Case> cases = {
      {"local plain", local(), std::nullopt, 11, ""},
      {"peer plain", peer(), std::nullopt, 11, must},
      {"trusted peer plain", trusted_peer, std::nullopt, 11, must},
      {"stranger plain", stranger, std::nullopt, 11, must},
      {"local keyed without login", local(), nonce16, 11, must},
      {"peer keyed", peer(), nonce16, 11, ""},
      {"peer without pair key", unkeyed, nonce16, 11, no_key},
      {"nonce not hex", peer(), std::string("zz") + nonce16.substr(2), 11, no_key},
      {"nonce of 15 bytes", peer(), nonce16.substr(2), 11, no_key},
      {"one route for both", peer(), nonce16, 10,
       "an encrypted stream needs two different routes for video and audio"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(":47801");
    r.key_nonce = c.nonce;
    r.audio_route = c.audio_route;
    auto k = key_rule(r, c.from, keys());
    if (c.error.empty()) {
      ASSERT_TRUE(k);
      // Success wraps an optional key: empty for a plain stream, filled for a keyed one. Checking
      // success alone would miss a keyed request that was admitted without its key.
      EXPECT_EQ(k->has_value(), c.nonce.has_value());
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(), c.error);
    }
  }
  // The switch affects the whole process, so it is turned back at the end for the tests that
  // compare English messages.
  quellora_text::set_english(false);
  auto r = request();
  EXPECT_EQ(key_rule(r, peer(), keys()).error(),
            "stream ke PC lain wajib terenkripsi; perbarui Quellora di kedua PC");
  quellora_text::set_english(true);
}

// The requester's address is filled in when the text is a colon and a port from 0 to 65535.
// Anything else comes back unchanged, which leaves a bad text such as ":abc" for the later parsing
// to refuse.
TEST_F(RoutesTest, ColonPortDestinationsGoToTheRequester) {
  auto v4 = ipv4("10.0.0.5");
  EXPECT_EQ(complete_dest(":47801", v4), "10.0.0.5:47801");
  // The sign is accepted but not carried over: "+0" becomes port 0.
  EXPECT_EQ(complete_dest(":+0", v4), "10.0.0.5:0");
  EXPECT_EQ(complete_dest(":abc", v4), ":abc");
  EXPECT_EQ(complete_dest(":65536", v4), ":65536");
  EXPECT_EQ(complete_dest(":47801", std::nullopt), ":47801");
  EXPECT_EQ(complete_dest("1.2.3.4:5", v4), "1.2.3.4:5");
  sockaddr_storage v6{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  // An IPv6 host needs brackets, or its own colons could not be told from the one before the port.
  EXPECT_EQ(complete_dest(":9", v6), "[fe80::1]:9");

  auto r = request(":47801");
  r.key_nonce = nonce16;
  auto e = start(r, peer());
  ASSERT_TRUE(std::holds_alternative<ev::Started>(e)) << error_of(e);
  EXPECT_EQ(
      started[0].output,
      (quellora::send::Destination{*quellora_transport::SocketAddress::parse("10.0.0.5:47801")}));
  EXPECT_TRUE(started[0].key);
  EXPECT_EQ(routes.list[0].peer, "10.0.0.5");
  EXPECT_EQ(routes.list[0].owner, 2u);

  // The nonce is still set, so the key rule is met and the refusal has to come from the
  // destination.
  r.to = ":abc";
  EXPECT_FALSE(error_of(start(r, peer())).empty());
  // A paired computer may not aim a stream at a third host.
  r.to = "10.0.0.77:47801";
  EXPECT_EQ(error_of(start(r, peer())), "a stream for another PC may only go to that PC itself");
  // Still the one start from above: neither refused request reached the pipeline factory.
  EXPECT_EQ(started.size(), 1u);
}

// Out-of-range values are clamped, not refused: bitrate 0 becomes 1 and 900 becomes 500, fps 1000
// becomes 240 and 0 becomes 1.
TEST_F(RoutesTest, StartSendBoundsLabelsAndCountsIds) {
  auto r = request();
  r.bitrate_mbps = 0;
  r.fps = 1000;
  r.tag = "s1";
  auto e = start(r);
  ASSERT_EQ(std::get<ev::Started>(e), (ev::Started{1, std::string("s1")}));
  EXPECT_EQ(started[0].bitrate_mbps, 1u);
  EXPECT_EQ(started[0].fps, 240u);
  EXPECT_FALSE(started[0].key);
  EXPECT_EQ(routes.list[0].label, "Editor");
  EXPECT_EQ(routes.list[0].state, proto::RouteState::running);

  // Without this the second start would carry tag "s1" again and replace the first route, and
  // list[1] would not exist.
  r.tag.reset();
  r.bitrate_mbps = 900;
  r.fps = 0;
  r.audio = proto::AudioSelect{proto::audio_select::App{42}};
  ASSERT_EQ(std::get<ev::Started>(start(r)).route_id, 2u);
  EXPECT_EQ(started[1].bitrate_mbps, 500u);
  EXPECT_EQ(started[1].fps, 1u);
  EXPECT_EQ(routes.list[1].label, "Editor + audio PID 42");
  EXPECT_EQ(started[1].audio, quellora_capture::mac::audio::Source::app(42));

  // With no window the label comes from the kind of audio source instead of a window title.
  r.window.reset();
  r.audio = proto::AudioSelect{proto::audio_select::Input{"mic-1"}};
  start(r);
  EXPECT_EQ(routes.list[2].label, "mic");
  r.audio = proto::AudioSelect{proto::audio_select::Output{"out-1"}};
  start(r);
  EXPECT_EQ(routes.list[3].label, "audio device");

  ASSERT_TRUE(stop_route(routes, 1));
  EXPECT_TRUE(pipes[0]->halted);
  EXPECT_EQ(stop_route(routes, 1).error(), "route 1 does not exist");
  // Three routes remain after the stop, but ids 1 to 4 have been handed out. An id taken from the
  // list size would be 4 and clash with a live route.
  r.audio.reset();
  r.window = 7;
  EXPECT_EQ(std::get<ev::Started>(start(r)).route_id, 5u);  // never reused

  request_keyframe(routes, 5);
  // An unknown id is ignored. Route 5 is the fifth start, so its State is pipes.back().
  request_keyframe(routes, 99);
  EXPECT_EQ(pipes.back()->keyframes, 1);
}

// Covers an unknown window, a request with no source at all and a pipeline that fails to start,
// whose text reaches the client unchanged.
TEST_F(RoutesTest, RefusalsRegisterNothing) {
  auto r = request();
  r.window = 8;
  EXPECT_EQ(error_of(start(r)), "that window no longer exists; reload the source list");
  r.window.reset();
  EXPECT_EQ(error_of(start(r)), "the source has neither video nor audio");
  r.window = 7;
  start_error = "encoder tidak ada";
  EXPECT_EQ(error_of(start(r)), "encoder tidak ada");
  EXPECT_TRUE(routes.list.empty());
  start_error.reset();
  // Id 1 shows that the three refusals did not use up an id.
  EXPECT_EQ(std::get<ev::Started>(start(r)).route_id, 1u);
}

// The old route with the tag is stopped before the new request is known to be good, so a refusal
// leaves neither of them. A route with another tag is untouched.
TEST_F(RoutesTest, SameTagReplacesTheEarlierRouteEvenWhenTheNewOneFails) {
  auto r = request();
  r.tag = "s1";
  start(r);
  auto other = request();
  other.tag = "s2";
  start(other);
  testing::internal::CaptureStdout();
  r.window = 99;  // the new request is refused
  EXPECT_FALSE(error_of(start(r)).empty());
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "route  : 1 (Editor) dihentikan: diganti permintaan baru\n");
  EXPECT_TRUE(pipes[0]->halted);
  ASSERT_EQ(routes.list.size(), 1u);
  EXPECT_EQ(routes.list[0].tag, "s2");
}

// Time and the last-heard lookup are passed in, so the silence limit is tested to the millisecond
// without waiting: 14999 ms is kept, 15000 ms is stopped, and an owner with no record counts as
// gone.
TEST_F(RoutesTest, SamplerStopsSilentOwnersAndMeasuresRates) {
  start(request());            // owner 1
  auto r = request(":47801");  // owner 2
  r.key_nonce = nonce16;
  start(r, peer());
  auto third = request();
  start(third, Requester{true, std::nullopt, 9, ipv4("127.0.0.1")});  // owner 9: gone
  Instant now = Instant{} + std::chrono::hours(2);
  std::map<std::uint64_t, Instant> heard = {{1, now - milliseconds(14999)},
                                            {2, now - milliseconds(15000)}};
  // Totals counted from zero over the 0.5 s passed below: 60 frames give 120 fps, 1,250,000 bytes
  // give 10 Mbit and so 20 Mbit/s, and 100 audio chunks give 200 per second.
  pipes[0]->counters = {60, 1'250'000, 100, 270'000, 60, 7};
  pipes[0]->error = "capture berhenti";
  testing::internal::CaptureStdout();
  sample_once(
      routes,
      [&](std::uint64_t c) -> std::optional<Instant> {
        auto it = heard.find(c);
        if (it == heard.end()) return std::nullopt;
        return it->second;
      },
      now, 0.5);
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("route  : 2 (Editor) dihentikan: PC tujuan tidak terdengar"),
            std::string::npos);
  EXPECT_NE(out.find("route  : 3 (Editor) dihentikan: PC tujuan tidak terdengar"),
            std::string::npos);
  ASSERT_EQ(routes.list.size(), 1u);
  auto& kept = routes.list[0];
  EXPECT_EQ(kept.id, 1u);
  // A pipeline error marks the route failed but keeps it listed, so its owner can still read the
  // error.
  EXPECT_EQ(kept.state, proto::RouteState::failed);
  EXPECT_EQ(kept.error, "capture berhenti");
  EXPECT_FLOAT_EQ(kept.stats.video_fps, 120);
  EXPECT_FLOAT_EQ(kept.stats.video_mbps, 20);
  EXPECT_FLOAT_EQ(kept.stats.audio_chunks_per_s, 200);
  EXPECT_FLOAT_EQ(kept.stats.encode_ms, 4.5);  // 270 ms over 60 frames
  EXPECT_EQ(kept.stats.frames_dropped, 7u);
  EXPECT_FALSE(kept.stats.rtt_ms);
  EXPECT_TRUE(pipes[1]->halted && pipes[2]->halted);
}

TEST_F(RoutesTest, RoutesEventAddsTheReceiveRowOnlyWhenSomethingArrives) {
  start(request());
  // Has no snapshots yet and returns default ones, which must not produce a receive row.
  sources_test::FakeReceive rx;
  auto rows = std::get<ev::Routes>(quellora::serve::routes(routes, &rx)).routes;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].direction, proto::Direction::send);
  // Route 1 is read as video and route 2 as audio, and both merge into one row. References into a
  // std::map stay valid, so v can be changed again further down.
  auto& v = rx.snaps[1];
  auto& a = rx.snaps[2];
  // Set on the audio side alone: the row must take its peer, and below its error, from there when
  // video has none.
  a.source = "10.0.0.8:5000";
  v.offset_us = 30000;
  a.offset_us = 10000;
  v.frames_dropped = 3;
  v.packets_lost = 1;
  a.packets_lost = 2;
  v.video_mbps = 8;
  a.video_mbps = 1;
  a.audio_underruns = 4;
  a.error = "audio rusak";
  rows = std::get<ev::Routes>(quellora::serve::routes(routes, &rx)).routes;
  ASSERT_EQ(rows.size(), 2u);
  auto& row = rows[1];
  // Send routes count from 1, so 0 cannot clash with one of them.
  EXPECT_EQ(row.id, 0u);
  EXPECT_EQ(row.direction, proto::Direction::receive);
  EXPECT_EQ(row.label, "Diterima di PC ini");
  EXPECT_EQ(row.peer, "10.0.0.8:5000");
  EXPECT_EQ(row.state, proto::RouteState::stopped);
  EXPECT_EQ(row.error, "audio rusak");
  EXPECT_FALSE(row.tag);
  // Video offset minus audio offset: 30000 - 10000 us is 20 ms. Lost packets (1 + 2) and bitrate
  // (8 + 1) are summed over both routes.
  EXPECT_FLOAT_EQ(*row.stats.video_late_ms, 20);
  EXPECT_EQ(row.stats.frames_lost, 3u);
  EXPECT_EQ(row.stats.packets_lost, 3u);
  EXPECT_FLOAT_EQ(row.stats.video_mbps, 9);
  EXPECT_EQ(row.stats.audio_underruns, 4u);
  // One active route is enough for running, even though the audio error is still set.
  v.active = true;
  rows = std::get<ev::Routes>(quellora::serve::routes(routes, &rx)).routes;
  EXPECT_EQ(rows[1].state, proto::RouteState::running);
}

}  // namespace
