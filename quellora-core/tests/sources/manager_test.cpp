/*
 * Drives a Manager by hand, one reconcile() at a time, against fake senders, a fake receive side,
 * fake pairing and a fake clock, then checks what it asked of them and what it reports. Bench
 * wires these parts together through Deps. Time moves only when something sleeps on the fake
 * clock, and that same sleep is when the fake senders answer, so most tests run in one thread with
 * exact times. Results are read back through runtime(), snapshot(), the requests each sender
 * received and the registrations on the receive side. The last test differs: it uses
 * Manager::start() and watches real named threads end.
 */
#include "sources/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"
#include "sources/fakes.hpp"

namespace sources_test {
namespace {

using proto::RouteState;
using std::chrono::seconds;

// Matches the one window that Bench::open() gives send-b, so a saved copy can start without
// further setup. Tests change single fields to reach the other outcomes.
proto::SourceConfig app_source(std::string id = "s1", std::string from = "send-b") {
  proto::SourceConfig s;
  s.id = std::move(id);
  s.name = "Notes";
  s.enabled = true;
  s.from = std::move(from);
  s.kind = proto::source_kind::App{"notepad.exe", "Doc", true};
  s.bitrate_mbps = 20;
  s.fps = 60;
  return s;
}

// The default pid matters: app_source() leads to a start request whose audio selection is App{42},
// taken from the window found here.
proto::WindowSource window(std::uint64_t id, std::string title, std::string process,
                           bool fullscreen = false, std::uint32_t pid = 42) {
  return proto::WindowSource{id, std::move(title), std::move(process), pid, fullscreen};
}

// Kept apart from the gtest fixture so that a test can build a second, fresh bench in its own
// body. Such a bench needs open() before use and close() after it, because no constructor or
// destructor does that work.
struct Bench {
  void open() {
    // mkdtemp() writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quellora-sources-XXXXXX";
    dir = ::mkdtemp(tmpl);
    peers.push_back(proto::Peer{"send-b", "Sender B", "linux", {"10.0.0.2"}, 47800, false});
    senders["send-b"].inventory.windows = {window(5, "Doc - Notepad", "notepad.exe")};
    senders["send-b"].online = true;
    // reconcile() waits for answers by sleeping on this clock, in the same thread as the test.
    // Serving the senders inside the sleep is what lets an answer arrive during such a wait;
    // without it each wait would run to its limit. The hook holds `this`, so a Bench must stay
    // where it is once opened.
    clock->on_sleep = [this] {
      for (auto& [key, s] : senders)
        if (s.client) s.serve(clock->t);
    };
  }
  void close() {
    // The language is a global setting, so it is put back here for the next test even if a failed
    // ASSERT left a test early.
    quellora_text::set_english(true);
    std::filesystem::remove_all(dir);
  }

  // Created on first use, not in open(), so a test can first change the fakes or write a
  // sources.json for the manager to load. Later calls return the same instance.
  Manager& manager() {
    if (!m) m = Manager::create(deps());
    return *m;
  }
  // The callbacks hold `this` and read peers, virtual_ok, answering and the senders at the time of
  // each call, so a test may change those at any point. decoders is handed over once, so it has to
  // be set before the first manager() call.
  Deps deps() {
    Deps d;
    d.path = dir / "sources.json";
    d.own_id = "recv-a";
    d.receive = rx;
    d.pairing = pairing;
    d.peers = [this] {
      // Counted so that a test can prove the peer list was not consulted at all, as for a local
      // source or a malformed PIN.
      ++peer_calls;
      return peers;
    };
    d.decoders = decoders;
    d.control_port = [] { return std::uint16_t{47900}; };
    d.media_port = [] { return std::uint16_t{47901}; };
    d.ensure_device = [this](const std::string& name) -> std::expected<void, std::string> {
      if (!virtual_ok) return std::unexpected(std::string("driver missing"));
      made_devices.push_back(name);
      return {};
    };
    d.clock = clock;
    // The client goes into senders first, because the clock hook skips a sender that has no
    // client. Only an online sender is connected straight away; for the others a test calls
    // connect() itself or leaves the client unconnected.
    d.make_client = [this](const std::string& key, const std::string& address, bool) {
      auto c = PeerClient::detached(address);
      senders[key].client = c;
      addresses.push_back(address);
      if (senders[key].online) senders[key].connect();
      return c;
    };
    d.probe = [this](const std::string& a) {
      probes.push_back(a);
      return answering.contains(a);
    };
    return d;
  }
  // The sleep after reconcile() does two jobs: it delivers requests the turn queued without
  // waiting for them, such as a StopRoute, and it moves time on by one second. Tests that need the
  // exact time of a decision call reconcile() directly instead.
  void turn() {
    manager().reconcile();
    clock->sleep(milliseconds(1000));
  }
  // value() throws when the source has no runtime, which is the case between save() and the next
  // reconcile(), and again once a removed source has been cleared by a turn.
  Runtime rt(const std::string& id = "s1") { return manager().runtime(id).value(); }
  FakeSender& b() { return senders["send-b"]; }

  std::filesystem::path dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeReceive> rx = std::make_shared<FakeReceive>();
  std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
  // References into a std::map survive later insertions, so the result of b() stays valid when a
  // test adds another sender.
  std::map<std::string, FakeSender> senders;
  std::vector<proto::Peer> peers;
  std::vector<std::string> addresses, probes, made_devices;
  std::set<std::string> answering;
  int peer_calls = 0;
  std::vector<proto::Codec> decoders = {proto::Codec::hevc};
  bool virtual_ok = true;
  // Declared last and therefore destroyed first, while the members that its callbacks reach
  // through `this` still exist.
  std::shared_ptr<Manager> m;
};

// Inheriting from Bench lets the test bodies use its members without a prefix; gtest then calls
// open() and close() around each test.
struct ManagerTest : testing::Test, Bench {
  void SetUp() override { open(); }
  void TearDown() override { close(); }
};

// Each source takes an even video number and the odd audio number after it: a gets 10 and 11, b
// gets 12 and 13. After a is removed, c gets 14 and 15 and not the freed pair, so late packets or
// registrations for 10 and 11 cannot be taken for c.
TEST_F(ManagerTest, RouteNumbersCountUpByTwoAndAreNeverReused) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  ASSERT_TRUE(manager().save(app_source("a")));
  ASSERT_TRUE(manager().save(app_source("b")));
  turn();
  EXPECT_EQ(rt("a").video_route, 10);
  EXPECT_EQ(rt("a").audio_route, 11);
  EXPECT_EQ(rt("b").video_route, 12);
  ASSERT_TRUE(manager().remove("a"));
  ASSERT_TRUE(manager().save(app_source("c")));
  turn();
  EXPECT_FALSE(manager().runtime("a"));
  EXPECT_EQ(rt("c").video_route, 14);
  EXPECT_EQ(rt("c").audio_route, 15);
  // The removed source's routes are gone from the receive side and released.
  EXPECT_FALSE(rx->video.contains(10));
  EXPECT_FALSE(rx->sync.contains(11));
  // The comparison is exact, so it also fixes the order, video before audio, and shows that
  // nothing of b was released.
  EXPECT_EQ(rx->released, (std::vector<std::uint16_t>{10, 11}));
  // One stop covers both of a's routes, and b's stream is left alone.
  EXPECT_EQ(b().requests<rq::StopRoute>().size(), 1u);
}

TEST_F(ManagerTest, RemoteAttemptAsksForAnEncryptedStreamToItsOwnMediaPort) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  auto s = app_source();
  s.audio_out = proto::AudioOutput{proto::audio_output::Device{"Speakers"}};
  s.sync_offset_ms = 40;
  ASSERT_TRUE(manager().save(s));
  turn();
  auto r = rt();
  EXPECT_EQ(r.state, RouteState::running);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.current_stream);
  EXPECT_EQ(r.current_stream->key, "send-b");
  auto starts = b().requests<rq::StartSend>();
  ASSERT_EQ(starts.size(), 1u);
  auto& st = starts[0];
  // The host part is empty: the request names only the media port, which deps() gives as 47901.
  EXPECT_EQ(st.to, ":47901");
  EXPECT_EQ(st.window, 5u);
  EXPECT_EQ(st.audio, proto::AudioSelect{proto::audio_select::App{42}});
  EXPECT_EQ(st.video_route, 10);
  EXPECT_EQ(st.audio_route, 11);
  EXPECT_EQ(st.tag, "s1");
  EXPECT_EQ(st.bitrate_mbps, 20u);
  ASSERT_TRUE(st.key_nonce);
  EXPECT_EQ(st.key_nonce->size(), 32u);
  // The key is derived from the pairing key and the nonce carried in the request. Computing it
  // again from those two shows that the receive side holds the key the sender would reach with the
  // same inputs.
  auto expected = pairing->media_key(key_of(3), *st.key_nonce);
  ASSERT_TRUE(rx->keys.contains(10) && rx->keys.contains(11));
  EXPECT_TRUE(rx->keys.at(10) == *expected);
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.2:47800"}));
  // Registrations of every turn.
  EXPECT_EQ(rx->video.at(10).title, "Quellora: Notes");
  EXPECT_EQ(rx->audio.at(11), "Speakers");
  // Sync is registered under the audio route and holds the offset and the video route it belongs
  // to: 40 ms and route 10.
  EXPECT_EQ(rx->sync.at(11), (std::pair<std::int32_t, std::uint16_t>{40, 10}));
}

TEST_F(ManagerTest, LocalSourceRunsUnencryptedOverLoopbackAndClearsKeys) {
  senders["recv-a"].online = true;
  senders["recv-a"].inventory = b().inventory;
  // A leftover key on route 10, the number this source is about to get. It has to be gone after
  // the turn, since the stream now arrives unencrypted.
  rx->keys.insert_or_assign(10, MediaKey(key_of(9)));
  ASSERT_TRUE(manager().save(app_source("s1", "recv-a")));
  turn();
  EXPECT_EQ(rt().state, RouteState::running);
  auto starts = senders["recv-a"].requests<rq::StartSend>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].to, "127.0.0.1:47901");
  EXPECT_FALSE(starts[0].key_nonce);
  EXPECT_TRUE(rx->keys.empty());
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1:47900"}));
  EXPECT_EQ(peer_calls, 0);
}

TEST_F(ManagerTest, FirstAttemptIsConnectingAndRetriedOneSecondLater) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  // Offline means the client is made but not connected, so the first attempt finds a connection
  // still being set up, which is reported as starting and not as failed.
  b().online = false;
  ASSERT_TRUE(manager().save(app_source()));
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::starting);
  EXPECT_EQ(rt().error, "connecting to the source PC");
  EXPECT_EQ(rt().retry_at, clock->t + seconds(1));
  // From here on an attempt would succeed, so only the retry time can hold it back. At 500 ms
  // nothing may be asked; at exactly 1000 ms the retry is due.
  b().connect();
  clock->sleep(milliseconds(500));
  manager().reconcile();  // not due yet
  EXPECT_TRUE(b().requests<rq::ListSources>().empty());
  clock->sleep(milliseconds(500));
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::running);
}

// The delay depends on the kind of failure: 1 s while the connection is still coming up, 2 s while
// no game is there, 5 s for the rest. The first two are expected waits and stay in the starting
// state; the others show as failed.
TEST_F(ManagerTest, RetryDelayFollowsTheFailureKindInEitherLanguage) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    RouteState state;
    int delay_s;
    std::string error;
  };
  std::vector<Case> cases = {
      {"login pending", [](Bench& t) { t.b().online = false; }, RouteState::starting, 1,
       "menyambung ke PC sumber"},
      {"no game",
       [](Bench& t) { t.b().inventory.windows = {window(8, "Browser", "CHROME.EXE", true)}; },
       RouteState::starting, 2, "menunggu game fullscreen atau borderless di PC sumber"},
      {"sender error", [](Bench& t) { t.b().start_error = "window itu sudah tidak ada"; },
       RouteState::failed, 5, "window itu sudah tidak ada"},
      {"not paired", [](Bench& t) { t.pairing->keys.clear(); }, RouteState::failed, 5,
       "PC sumber belum dipasangkan dengan PC ini"},
      {"not visible", [](Bench& t) { t.peers.clear(); }, RouteState::failed, 5,
       "PC sumber send-b tidak terlihat di jaringan"},
      {"no answer", [](Bench& t) { t.b().answers = false; }, RouteState::failed, 5,
       "PC sumber tidak menjawab daftar sumber"},
      {"no start answer", [](Bench& t) { t.b().answers_start = false; }, RouteState::failed, 5,
       "PC sumber tidak menjawab permintaan mulai"},
      {"no decoder", [](Bench& t) { t.decoders.clear(); }, RouteState::failed, 5,
       "PC ini tidak punya decoder video"},
      {"no such window", [](Bench& t) { t.b().inventory.windows.clear(); }, RouteState::failed, 5,
       "window notepad.exe tidak ditemukan; aplikasinya sudah dibuka?"},
      {"media key refused", [](Bench& t) { t.pairing->refuse_media_key = true; },
       RouteState::failed, 5, "kunci media tidak bisa dibuat"},
  };
  // Each case gets its own bench, because the setups damage the fakes in ways that would carry
  // over to the next case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    t.open();
    t.pairing->keys.insert_or_assign("send-b", key_of(3));
    auto s = app_source();
    if (std::string(c.name) == "no game") s.kind = proto::source_kind::Game{false};
    // Has to run before manager() is first called on this bench, since the decoder list is passed
    // on when the manager is created.
    c.setup(t);
    ASSERT_TRUE(t.manager().save(s));
    // Indonesian is on only during reconcile(). The texts compared afterwards, with English back
    // on, are still Indonesian, so the message is worded when the failure happens and not when it
    // is read.
    quellora_text::set_english(false);
    const Instant turn_at = t.clock->t;
    t.manager().reconcile();
    quellora_text::set_english(true);
    EXPECT_EQ(t.rt().state, c.state);
    EXPECT_EQ(t.rt().error, c.error);
    // The delay counts from the start of the turn and not from the end of the waiting. An attempt
    // that waited longer than 5 s for an answer would therefore find its retry already due.
    EXPECT_EQ(t.rt().retry_at, turn_at + seconds(c.delay_s));
    EXPECT_LE(t.clock->t - turn_at, seconds(12));  // inventory 3 s and start 8 s at most
    t.close();
  }
}

// The sync offset is applied on the receive side alone, so changing it needs no word to the
// sender. Changing the name restarts the stream: one stop and one new start within the same turn,
// on the same route numbers.
TEST_F(ManagerTest, SyncOnlyEditKeepsTheStreamAndARenameRestartsItAtOnce) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  auto s = app_source();
  ASSERT_TRUE(manager().save(s));
  turn();
  ASSERT_EQ(rt().state, RouteState::running);
  s.sync_offset_ms = 120;
  ASSERT_TRUE(manager().save(s));
  turn();
  EXPECT_EQ(rx->sync.at(11).first, 120);
  EXPECT_TRUE(b().requests<rq::StopRoute>().empty());
  EXPECT_EQ(b().requests<rq::StartSend>().size(), 1u);

  s.name = "Renamed";
  ASSERT_TRUE(manager().save(s));
  turn();
  EXPECT_EQ(b().requests<rq::StopRoute>().size(), 1u);
  auto starts = b().requests<rq::StartSend>();
  ASSERT_EQ(starts.size(), 2u);
  // A restart keeps the source's routes. New numbers are given to new sources only.
  EXPECT_EQ(starts[1].video_route, 10);
  EXPECT_EQ(rt().state, RouteState::running);
  EXPECT_EQ(rx->video.at(10).title, "Quellora: Renamed");
}

TEST_F(ManagerTest, LostAndFailedRoutesRetryAfterTwoAndFiveSeconds) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  ASSERT_TRUE(manager().save(app_source()));
  turn();
  b().lose_routes();
  Instant at = clock->t;
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::starting);
  EXPECT_EQ(rt().error, "the stream stopped on the source PC, retrying");
  EXPECT_EQ(rt().retry_at, at + seconds(2));
  // A route that is already gone from the sender needs no stop, so none is sent.
  EXPECT_TRUE(b().requests<rq::StopRoute>().empty());
  clock->sleep(seconds(2));
  manager().reconcile();
  ASSERT_EQ(rt().state, RouteState::running);

  b().set_route_state(rt().current_stream->route_id, RouteState::failed, "encoder gagal");
  at = clock->t;
  manager().reconcile();
  // Lets the stop that reconcile() queued reach the fake sender. Without this sleep the request
  // count below would still be zero.
  clock->sleep(milliseconds(10));
  EXPECT_EQ(rt().state, RouteState::failed);
  EXPECT_EQ(rt().error, "encoder gagal");
  EXPECT_EQ(rt().retry_at, at + seconds(5));
  // This one stop belongs to the failed route, which the sender still lists, unlike the lost one
  // before it.
  EXPECT_EQ(b().requests<rq::StopRoute>().size(), 1u);

  // A dropped connection counts like a lost route.
  clock->sleep(seconds(5));
  manager().reconcile();
  ASSERT_EQ(rt().state, RouteState::running);
  b().drop();
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::starting);
}

// The `routes` list the client holds when the start is answered was pushed before the
// route existed: only a later list can show the route gone, so the source keeps running
// and is never started again (which would replace its route on the sender).
TEST_F(ManagerTest, ARouteMissingFromAListOlderThanItsStartIsNotLost) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  // The fake now holds back its route list until deliver_routes(), so the client keeps the old
  // list that lacks the new route.
  b().routes_lag = true;
  ASSERT_TRUE(manager().save(app_source()));
  turn();
  ASSERT_EQ(rt().state, RouteState::running);
  for (int i = 0; i < 3; ++i) {
    clock->sleep(seconds(1));
    manager().reconcile();
    EXPECT_EQ(rt().state, RouteState::running) << i;
    EXPECT_FALSE(rt().error) << i;
  }
  EXPECT_EQ(b().requests<rq::StartSend>().size(), 1u);
  // Once a list that includes the route has arrived, its absence from the next one is a real loss,
  // which lose_routes() then shows.
  b().deliver_routes();
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::running);
  b().lose_routes();
  manager().reconcile();
  EXPECT_EQ(rt().error, "the stream stopped on the source PC, retrying");
}

TEST_F(ManagerTest, DisablingStopsOnceAndClearsTheError) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  auto s = app_source();
  ASSERT_TRUE(manager().save(s));
  turn();
  s.enabled = false;
  ASSERT_TRUE(manager().save(s));
  turn();
  // The second turn checks that the stop is not sent again while the source stays disabled.
  turn();
  EXPECT_EQ(rt().state, RouteState::stopped);
  EXPECT_FALSE(rt().error);
  EXPECT_EQ(b().requests<rq::StopRoute>().size(), 1u);
  // Disabled sources are still registered every turn.
  rx->video.clear();
  turn();
  EXPECT_TRUE(rx->video.contains(10));
}

// A short look at another fullscreen window must not restart the stream. A new foreground game is
// first only noted as pending_game, forgotten if the old one returns, and taken over once it has
// been seen again at least 3 s later.
TEST_F(ManagerTest, GameSwitchesOnlyAfterTwoSightingsThreeSecondsApart) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  auto s = app_source();
  s.kind = proto::source_kind::Game{true};
  b().inventory.windows = {window(1, "A", "a.exe", true), window(2, "B", "b.exe", true)};
  b().inventory.foreground = 1;
  ASSERT_TRUE(manager().save(s));
  turn();
  ASSERT_EQ(rt().current_game, (Game{1, "a.exe"}));
  auto status = manager().snapshot().second;
  EXPECT_EQ(status[0].current, "a.exe");

  // B in front at one check, then A again: forgotten, no restart.
  b().inventory.foreground = 2;
  clock->sleep(seconds(1));
  turn();  // the first check after 2 s sees B
  ASSERT_TRUE(rt().pending_game);
  b().inventory.foreground = 1;
  // Two turns, because the foreground is not checked on every one-second turn; the pair is sure to
  // include a check that sees A in front again.
  turn();
  turn();
  EXPECT_FALSE(rt().pending_game);
  EXPECT_EQ(b().requests<rq::StartSend>().size(), 1u);

  // B stays in front: the switch comes at the first check at least 3 s after the first sighting.
  b().inventory.foreground = 2;
  int turns = 0;
  // Limited to 10 turns so that a switch that never comes fails the next assertion instead of
  // hanging the test.
  while (b().requests<rq::StopRoute>().empty() && turns < 10) {
    turn();
    ++turns;
  }
  ASSERT_EQ(b().requests<rq::StopRoute>().size(), 1u);
  // If the first turn already sees B, the fourth runs exactly 3 s later, so a switch in fewer
  // turns would be too early.
  EXPECT_GE(turns, 4);
  // The turn that decides on the switch only stops the old stream. The new start with window 2
  // comes in the turn after it.
  EXPECT_EQ(rt().state, RouteState::starting);
  turn();
  auto starts = b().requests<rq::StartSend>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].window, 2u);
  EXPECT_EQ(rt().current_game, (Game{2, "b.exe"}));
}

TEST_F(ManagerTest, KeyframeWishesAreForwardedAtMostTwiceASecond) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  ASSERT_TRUE(manager().save(app_source()));
  turn();
  // The caller owns this record of the last forwarded time per route, so it has to outlive the
  // single calls for the limit to work.
  std::map<std::uint16_t, Instant> last;
  // The rounds run at 0, 100 and so on up to 900 ms. With at most one request per 500 ms, those at
  // 0 and 500 ms go out, which makes two.
  for (int i = 0; i < 10; ++i) {
    // Only 10 is a video route of a source here. Audio route 11 and the unknown 99 must add
    // nothing; if 11 were forwarded as well, the count would be four.
    rx->wants = {10, 11, 99};
    manager().forward_keyframe_requests(last);
    clock->sleep(milliseconds(100));
  }
  auto kf = b().requests<rq::RequestKeyframe>();
  ASSERT_EQ(kf.size(), 2u);
  // The sender knows the stream by the id it gave when starting it, not by the receive side's
  // route number 10.
  EXPECT_EQ(kf[0].id, rt().current_stream->route_id);
}

TEST_F(ManagerTest, ResolvePicksWindowsAudioAndGamesByTheRules) {
  proto::Sources inv;
  inv.windows = {window(1, "Other", "Notepad.EXE"), window(2, "My Doc - edit", "notepad.exe"),
                 window(3, "My Doc", "notepad.exe"), window(4, "Video", "chrome.exe", true),
                 window(5, "Game", "game.exe", true)};
  inv.audio_apps = {proto::AudioApp{77, "Music.exe", true}};
  inv.audio_devices = {proto::AudioDevice{"mic-1", "Headset", false, false},
                       proto::AudioDevice{"out-1", "Speakers", true, true}};
  using proto::source_kind::App;
  // Turns a failed resolve() into an empty optional, so a failure compares unequal to each
  // expected window id instead of being dereferenced.
  auto win = [&](proto::SourceKind k, std::optional<Game> g = {}) {
    auto r = resolve(k, inv, g);
    return r ? r->window : std::optional<std::uint64_t>{};
  };
  // Process names are compared without regard to case. An exact title wins over one that merely
  // contains the text, so window 3 is chosen although window 2 comes earlier.
  EXPECT_EQ(win(App{"NOTEPAD.exe", "My Doc", false}), 3u);
  EXPECT_EQ(win(App{"notepad.exe", "Doc - e", false}), 2u);
  // Titles, unlike process names, are case-sensitive. "my doc" matches none of them, so the first
  // window of that process is used, just as for an empty title.
  EXPECT_EQ(win(App{"notepad.exe", "my doc", false}), 1u);
  EXPECT_EQ(win(App{"notepad.exe", "", false}), 1u);
  auto none = resolve(App{"calc.exe", "", false}, inv, {});
  EXPECT_EQ(none.error().text, "no calc.exe window found; is the app open?");

  auto audio = [&](proto::AudioFrom f) { return resolve(proto::source_kind::Audio{f}, inv, {}); };
  EXPECT_EQ(audio(proto::audio_from::App{"music.exe"})->audio,
            proto::AudioSelect{proto::audio_select::App{77}});
  EXPECT_EQ(audio(proto::audio_from::Output{"Speakers"})->audio,
            proto::AudioSelect{proto::audio_select::Output{"out-1"}});
  // "Speakers" exists only as the output out-1, so the same name asked for as an input is not
  // found.
  EXPECT_EQ(audio(proto::audio_from::Input{"Speakers"}).error().text,
            "device \"Speakers\" does not exist on the source PC");
  EXPECT_EQ(audio(proto::audio_from::App{"x"}).error().text,
            "x has no audio session; is it running?");

  proto::source_kind::Game game{true};
  EXPECT_EQ(win(game), 5u);                          // chrome.exe is never a game
  EXPECT_EQ(win(game, Game{2, "notepad.exe"}), 2u);  // the earlier game before the fallback
  inv.foreground = 4;
  // A foreground window counts only if it can be a game, so chrome.exe in front does not displace
  // the earlier game. Window 5 in front, below, does.
  EXPECT_EQ(win(game, Game{2, "notepad.exe"}), 2u);
  inv.foreground = 5;
  EXPECT_EQ(win(game, Game{2, "notepad.exe"}), 5u);
  inv.windows = {window(4, "Video", "chrome.exe", true)};
  inv.foreground.reset();
  EXPECT_EQ(resolve(game, inv, {}).error().kind, FailKind::no_game);
}

TEST_F(ManagerTest, AddressChoiceProbesInOrderAndReusesALiveConnection) {
  peers[0].addrs = {"10.0.0.2", "10.0.0.3"};
  answering = {"10.0.0.3:47800"};
  // Both addresses are probed in turn and the one that answers is taken. If none answers, the
  // first is returned instead of an error, so the connection attempt can report what is wrong.
  EXPECT_EQ(manager().peer_addr("send-b"), "10.0.0.3:47800");
  answering.clear();
  EXPECT_EQ(manager().peer_addr("send-b"), "10.0.0.2:47800");
  // send-b is online, so this client is connected at once. A live connection settles the address,
  // and nothing is probed.
  manager().client_for("send-b", "10.0.0.3:47800", false);
  probes.clear();
  EXPECT_EQ(manager().peer_addr("send-b"), "10.0.0.3:47800");
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(manager().peer_addr("zzz").error(), "PC zzz is not visible on the network");
  peers[0].addrs.clear();
  EXPECT_EQ(manager().peer_addr("send-b").error(), "that PC has no address");
}

// The same address keeps the existing client; another address stops it and makes a new one. Three
// calls therefore create two clients. Holding `first` keeps the replaced one alive so that it can
// still be asked.
TEST_F(ManagerTest, ClientForReplacesAClientWhoseAddressChanged) {
  auto h1 = manager().client_for("send-b", "10.0.0.2:47800", false);
  auto first = manager().client("send-b");
  manager().client_for("send-b", "10.0.0.2:47800", false);
  EXPECT_EQ(manager().client("send-b"), first);
  manager().client_for("send-b", "10.0.0.9:47800", false);
  EXPECT_TRUE(first->stopped());
  EXPECT_NE(manager().client("send-b"), first);
  EXPECT_EQ(addresses.size(), 2u);
}

TEST_F(ManagerTest, NotConnectedWithAnErrorNamesAddressErrorAndPort) {
  b().online = false;
  ASSERT_TRUE(manager().save(app_source()));
  // Made in advance for the address the turn will pick, so the turn finds this client and the
  // error planted in it. The lock is released before reconcile() runs in the same thread.
  manager().client_for("send-b", "10.0.0.2:47800", false);
  {
    auto c = manager().client("send-b");
    std::lock_guard lock(c->shared().mutex);
    c->shared().state.last_error = "Connection refused";
  }
  manager().reconcile();
  EXPECT_EQ(rt().state, RouteState::failed);
  EXPECT_EQ(rt().error,
            "the source PC does not answer at 10.0.0.2:47800 (Connection refused). Check the cable "
            "or network, and the source PC's firewall for TCP port 47800");
  // Not paired: named by the remote's own name.
  Bench t;
  t.open();
  ASSERT_TRUE(t.manager().save(app_source()));
  t.manager().client_for("send-b", "10.0.0.2:47800", false);
  {
    std::lock_guard lock(t.b().client->shared().mutex);
    t.b().client->shared().state.auth = auth::NotPaired{};
  }
  t.manager().reconcile();
  EXPECT_EQ(t.rt().error,
            "Sender B is not paired with this PC yet; pair them from the PC list first");
  t.close();
}

// A file that cannot be opened reads as an empty string, so a comparison with real content still
// fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ManagerTest, SaveNamesIdsReplacesInPlaceAndWritesTheFile) {
  auto s = app_source("");
  s.name = "  ";
  EXPECT_EQ(manager().save(s).error(), "the source name is empty");
  EXPECT_FALSE(std::filesystem::exists(dir / "sources.json"));
  // Blanks count only when checking for an empty name; the name itself is stored as typed, spaces
  // included.
  s.name = " Notes ";
  ASSERT_TRUE(manager().save(s));
  auto list = manager().configs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, " Notes ");
  EXPECT_FALSE(list[0].id.empty());
  // An empty id is replaced by a generated lower-case hex one without a leading zero. Saving again
  // under a known id replaces that entry where it stands, so the order of the list is kept.
  EXPECT_EQ(list[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(list[0].id[0], '0');
  ASSERT_TRUE(manager().save(app_source("second")));
  auto edited = list[0];
  edited.fps = 30;
  ASSERT_TRUE(manager().save(edited));
  list = manager().configs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].fps, 30u);
  EXPECT_EQ(read_file(dir / "sources.json"), proto::write_sources_file(list));
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ManagerTest, NewVirtualOutputNeedsItsDeviceFirst) {
  auto s = app_source();
  s.audio_out = proto::AudioOutput{proto::audio_output::NewVirtual{"Quellora Game"}};
  virtual_ok = false;
  // The device is created before the source is stored, so a failure there leaves the list without
  // a half-working entry.
  EXPECT_EQ(manager().save(s).error(), "driver missing");
  EXPECT_TRUE(manager().configs().empty());
  virtual_ok = true;
  ASSERT_TRUE(manager().save(s));
  EXPECT_EQ(made_devices, (std::vector<std::string>{"Quellora Game"}));
  EXPECT_EQ(manager().device_user("Quellora Game"), "Notes");
  EXPECT_FALSE(manager().device_user("quellora game"));
}

TEST_F(ManagerTest, OperationsOnUnknownSourcesFailWithTheirName) {
  EXPECT_EQ(manager().remove("nope").error(), "source nope does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir / "sources.json"));
  ASSERT_TRUE(manager().save(app_source()));
  // Saved but not yet met by a turn: no runtime.
  EXPECT_EQ(manager().listen("s1", true).error(), "source s1 does not exist");
  quellora_text::set_english(false);
  EXPECT_EQ(manager().show_window("s1").error(), "sumber s1 tidak ada");
  quellora_text::set_english(true);
  auto [configs, status] = manager().snapshot();
  ASSERT_EQ(status.size(), 1u);
  // A source without a runtime is still listed, as stopped and with empty figures.
  EXPECT_EQ(status[0], (proto::SourceStatus{"s1", RouteState::stopped, {}, {}, false, {}}));
}

TEST_F(ManagerTest, ListenAndShowWindowWorkOnTheSourcesRoutes) {
  b().online = false;
  ASSERT_TRUE(manager().save(app_source()));
  // One turn is enough to give the source its routes, even though the sender is offline. listen()
  // needs those routes, not a running stream.
  manager().reconcile();
  ASSERT_TRUE(manager().listen("s1", true));
  EXPECT_EQ(rx->listen, (std::set<std::uint16_t>{11}));
  EXPECT_TRUE(manager().snapshot().second[0].listening);
  ASSERT_TRUE(manager().listen("s1", false));
  EXPECT_TRUE(rx->listen.empty());
  EXPECT_EQ(manager().show_window("s1").error(),
            "no picture from this source yet, so its window does not exist yet");
  // A known sender address in the video route's snapshot is what shows that a picture has arrived,
  // and show_window() is allowed from then on.
  rx->snaps[10].source = "10.0.0.2:5000";
  ASSERT_TRUE(manager().show_window("s1"));
  EXPECT_EQ(rx->front, (std::vector<std::uint16_t>{10}));
}

// Sums run over both routes: 18 + 1.5 = 19.5 Mbps, 5 + 1 packets lost, 1 + 2 reordered. Frame
// figures are not summed: frames_lost is the 2 dropped on the receive side's video route,
// frames_dropped the 3 reported by the sender, and the audio route's 9 appears in neither.
TEST_F(ManagerTest, StatusCombinesBothRoutesAndTheSendersFigures) {
  pairing->keys.insert_or_assign("send-b", key_of(3));
  ASSERT_TRUE(manager().save(app_source()));
  turn();
  {
    std::lock_guard lock(b().client->shared().mutex);
    auto& st = b().client->shared().state;
    st.routes[0].stats.encode_ms = 4;
    st.routes[0].stats.frames_dropped = 3;
    st.rtt_ms = 2.5f;
  }
  auto& v = rx->snaps[10];
  v.video_fps = 60;
  v.video_mbps = 18;
  v.frames_dropped = 2;
  v.packets_lost = 5;
  v.packets_reordered = 1;
  v.offset_us = 45500;
  auto& a = rx->snaps[11];
  a.video_mbps = 1.5;
  a.frames_dropped = 9;
  a.packets_lost = 1;
  a.packets_reordered = 2;
  a.audio_chunks_per_s = 100;
  a.audio_underruns = 4;
  a.offset_us = 40000;
  a.sync_auto_ms = 12;
  a.error = "audio gagal";
  auto st = manager().snapshot().second.at(0);
  EXPECT_EQ(st.state, RouteState::running);
  EXPECT_EQ(st.error, "audio gagal");
  EXPECT_FLOAT_EQ(st.stats.video_mbps, 19.5f);
  EXPECT_EQ(st.stats.frames_lost, 2u);
  EXPECT_EQ(st.stats.frames_dropped, 3u);
  EXPECT_EQ(st.stats.packets_lost, 6u);
  EXPECT_EQ(st.stats.packets_reordered, 3u);
  EXPECT_FLOAT_EQ(st.stats.encode_ms, 4);
  // Video offset minus audio offset, in milliseconds: (45500 - 40000) / 1000 = 5.5.
  EXPECT_FLOAT_EQ(*st.stats.video_late_ms, 5.5f);
  EXPECT_EQ(st.stats.sync_auto_ms, 12);
  EXPECT_EQ(st.stats.rtt_ms, 2.5f);
  EXPECT_EQ(st.stats.audio_underruns, 4u);
  // With errors on both routes, the video one is shown.
  v.error = "decode gagal";
  EXPECT_EQ(manager().snapshot().second.at(0).error, "decode gagal");
}

TEST_F(ManagerTest, PhoneMayOnlyToggleAndShiftSync) {
  ASSERT_TRUE(manager().save(app_source()));
  auto s = app_source();
  s.enabled = false;
  s.sync_offset_ms = -40;
  EXPECT_TRUE(manager().phone_may_save(s));
  // Each change is added to a copy that already has the two permitted edits, so the refusal can
  // come only from the extra field.
  for (auto change : std::vector<std::function<void(proto::SourceConfig&)>>{
           [](auto& x) { x.name = "Other"; }, [](auto& x) { x.bitrate_mbps = 50; },
           [](auto& x) { x.id = "unknown"; },
           [](auto& x) { x.audio_out = proto::AudioOutput{proto::audio_output::Default{}}; }}) {
    auto c = s;
    change(c);
    EXPECT_FALSE(manager().phone_may_save(c));
  }
}

TEST_F(ManagerTest, PairPinChecksThePinBeforeAnyNetworkActivity) {
  // Only outer blanks are trimmed: " 12 34 " becomes "12 34", which still has a space inside and
  // is refused.
  for (std::string bad : {"12345", "1234567", "12a456", "", " 12 34 "}) {
    EXPECT_EQ(manager().pair_pin("send-b", bad).error(), "the PIN must be 6 digits") << bad;
  }
  EXPECT_EQ(peer_calls, 0);
  EXPECT_TRUE(addresses.empty());
  answering = {"10.0.0.2:47800"};
  ASSERT_TRUE(manager().pair_pin("send-b", " 123456\t"));
  EXPECT_EQ(pairing->pins, (std::vector<std::string>{"123456"}));
  EXPECT_EQ(pairing->outgoing.at("send-b").first, proto::PairOutgoingState::checking);
  // Read straight from the channel, because no sleep has run since that could have handed the
  // request to the fake sender.
  auto queued = b().client->channel().take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<rq::PairStep>(queued[0].request), (rq::PairStep{"recv-a", "010203"}));
  std::lock_guard lock(b().client->shared().mutex);
  EXPECT_TRUE(b().client->shared().state.exchange);
}

TEST_F(ManagerTest, PairBeginAsksThePeerAndMarksAsking) {
  EXPECT_EQ(manager().pair_begin("ghost").error(), "PC ghost is not visible on the network");
  ASSERT_TRUE(manager().pair_begin("send-b"));
  EXPECT_EQ(pairing->outgoing.at("send-b").first, proto::PairOutgoingState::asking);
  auto queued = b().client->channel().take_all();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<rq::PairRequest>(queued[0].request),
            (rq::PairRequest{"recv-a", "Receiver A"}));
}

TEST_F(ManagerTest, LoadsTheFileAndMovesAnUnreadableOneAside) {
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // manager() loads it.
  std::ofstream(dir / "sources.json") << proto::write_sources_file({app_source()});
  EXPECT_EQ(manager().configs().size(), 1u);

  Bench t;
  t.open();
  std::ofstream(t.dir / "sources.json") << "[{\"id\": broken";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.manager().configs().empty());
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find("sources.json.bad"), std::string::npos);
  EXPECT_EQ(read_file(t.dir / "sources.json.bad"), "[{\"id\": broken");
  ASSERT_TRUE(t.manager().save(app_source()));
  // Saving writes a new sources.json and leaves the unreadable one as it was, so its content can
  // still be recovered by hand.
  EXPECT_EQ(read_file(t.dir / "sources.json.bad"), "[{\"id\": broken");
  t.close();
}

TEST_F(ManagerTest, PersistFailureKeepsTheChangeInMemory) {
  manager();                                                // loaded before the folder appears
  std::filesystem::create_directory(dir / "sources.json");  // a folder where the file should be
  auto err = manager().save(app_source());
  ASSERT_FALSE(err);
  // Only the prefix is compared, because the reason that follows it comes from the system.
  EXPECT_TRUE(err.error().starts_with("simpan " + (dir / "sources.json").string() + ": "));
  EXPECT_EQ(manager().configs().size(), 1u);
}

}  // namespace
}  // namespace sources_test

namespace sources_test {
namespace {

bool thread_running(const std::string& name) {
  auto names = quellora_thread::running_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(ManagerTest, ItsNamedThreadsAndClientsEndWithIt) {
  auto started = Manager::start(deps());
  std::weak_ptr<Manager> weak = started;
  EXPECT_TRUE(eventually(
      [] { return thread_running("sumber-putaran") && thread_running("sumber-keyframe"); }));
  started->client_for("send-b", "10.0.0.2:47800", false);
  auto client = started->client("send-b");
  ASSERT_TRUE(client);
  // manager() is not used in this test, so this is the last owning reference unless a thread holds
  // one. A thread that did would keep the manager alive and its destructor would not run.
  started.reset();
  EXPECT_TRUE(weak.expired());  // the threads held no reference
  EXPECT_TRUE(client->stopped());
  EXPECT_TRUE(eventually(
      [] { return !thread_running("sumber-putaran") && !thread_running("sumber-keyframe"); }));
}

}  // namespace
}  // namespace sources_test
