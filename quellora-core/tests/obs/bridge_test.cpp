#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "obs/fake_obs.hpp"
#include "obs/obs.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_protocol/stored_file.hpp"
#include "quellora_test/ports.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"
#include "quellora_text/text.hpp"

namespace fs = std::filesystem;
namespace act = quellora_protocol::obs_action;
using namespace std::chrono_literals;
using quellora::obs::Obs;
using quellora_protocol::ObsState;
using quellora_test::eventually;
using quellora_test::FakeObs;

namespace {

// Real time plus what the bridge has slept, each sleep taking only a moment: the waits
// between connections are counted, not spent.
class CountingClock final : public quellora::Clock {
 public:
  quellora::Instant now() override {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(slept.load());
  }
  std::int64_t wall_us() override { return 0; }
  void sleep(std::chrono::milliseconds d) override {
    slept += d.count();
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<long long> slept{0};
};

class ObsTest : public testing::Test {
 protected:
  fs::path file() const { return fs::path(dir_.path()) / "obs.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::shared_ptr<Obs> start(std::uint16_t port, const std::string& password = "",
                             std::shared_ptr<quellora::Clock> clock = quellora::steady_clock()) {
    write(R"({"enabled": true, "port": )" + std::to_string(port) + R"(, "password": ")" + password +
          R"("})");
    return Obs::load(file(), std::move(clock));
  }
  static bool settled(const Obs& obs) {
    auto s = obs.state();
    return s.connected || s.error;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  quellora_test::TempDir dir_;
};

}  // namespace

TEST_F(ObsTest, SettingsFileTable) {
  struct Case {
    std::optional<std::string> file;
    bool enabled;
    std::uint16_t port;
    bool has_password;
  } cases[] = {
      {{}, false, 4455, false},
      {R"({"enabled": false, "port": 4460, "password": "x", "extra": 1})", false, 4460, true},
      {R"({"port": 4460, "password": "", "enabled": false})", false, 4460, false},
      // All keys are required: a file without one is the defaults as a whole.
      {R"({"enabled": false, "port": 4460})", false, 4455, false},
      {R"({"enabled": false, "port": 4460, "port": 4461, "password": ""})", false, 4455, false},
      {R"({"enabled": false, "port": 70000, "password": ""})", false, 4455, false},
      {"not json", false, 4455, false},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.file) write(*c.file);
    auto s = Obs::load(file(), quellora::steady_clock())->state();
    EXPECT_EQ(s.enabled, c.enabled) << c.file.value_or("<none>");
    EXPECT_EQ(s.port, c.port) << c.file.value_or("<none>");
    EXPECT_EQ(s.has_password, c.has_password) << c.file.value_or("<none>");
    EXPECT_FALSE(s.connected);
    EXPECT_FALSE(s.error);
  }
}

TEST_F(ObsTest, ConfigureWritesTheSecretFileAndKeepsThePasswordInside) {
  write("{}");
  ::chmod(file().c_str(), 0644);
  auto obs = Obs::load(file(), quellora::steady_clock());
  auto s = obs->configure(std::nullopt, 4460, "geheim");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->has_password);
  EXPECT_EQ(s->port, 4460);
  EXPECT_EQ(quellora_protocol::write_compact(*s).find("geheim"), std::string::npos);
  EXPECT_EQ(quellora_protocol::stored_file::read_bytes(file()).value_or(""),
            "{\n  \"enabled\": false,\n  \"port\": 4460,\n  \"password\": \"geheim\"\n}");
  EXPECT_EQ(mode(file()), 0600u);

  // Null keeps, an empty text clears.
  EXPECT_TRUE(obs->configure(std::nullopt, std::nullopt, std::nullopt)->has_password);
  EXPECT_FALSE(obs->configure(std::nullopt, std::nullopt, "")->has_password);
  EXPECT_EQ(Obs::load(file(), quellora::steady_clock())->state().port, 4460);

  // A file that cannot be written: the text, and the change stays in memory.
  const fs::path blocker = fs::path(dir_.path()) / "blocker";
  std::ofstream(blocker) << "x";
  auto stuck = Obs::load(blocker / "obs.json", quellora::steady_clock());
  auto failed = stuck->configure(std::nullopt, 4470, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(stuck->state().port, 4470);
}

TEST_F(ObsTest, ConnectionTable) {
  const std::uint16_t closed_port = quellora_test::free_port();
  struct Case {
    const char* name;
    FakeObs::Options server;
    bool no_server;
    std::string password;
    bool english;
    std::optional<std::string> error;  // none: connected
  } cases[] = {
      {"open", {}, false, "", true, {}},
      {"open, a password set anyway", {}, false, "unused", true, {}},
      {"password", {.password = "supersecretpassword"}, false, "supersecretpassword", true, {}},
      {"password missing",
       {.password = "pw"},
       false,
       "",
       true,
       "OBS asks for a password; fill in the obs-websocket password in Quellora Settings"},
      {"password wrong",
       {.password = "pw"},
       false,
       "wrong",
       true,
       "the obs-websocket password is wrong"},
      {"password wrong, Indonesian",
       {.password = "pw"},
       false,
       "wrong",
       false,
       "password obs-websocket salah"},
      {"no hello", {.hello = false}, false, "", true, "obs-websocket: Hello tidak datang"},
      {"identify refused",
       {.identified = false},
       false,
       "",
       true,
       "obs-websocket: Identify ditolak"},
      {"nobody listening",
       {},
       true,
       "",
       true,
       "OBS does not answer on port " + std::to_string(closed_port) +
           ". Turn it on in OBS: Tools > WebSocket Server Settings > Enable WebSocket server."},
      {"nobody listening, Indonesian",
       {},
       true,
       "",
       false,
       "OBS tidak menjawab di port " + std::to_string(closed_port) +
           ". Nyalakan di OBS: Tools > WebSocket Server Settings > Enable WebSocket server."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    quellora_text::set_english(c.english);
    std::optional<FakeObs> server;
    if (!c.no_server) server.emplace(c.server);
    auto obs = start(c.no_server ? closed_port : server->port, c.password);
    ASSERT_TRUE(eventually([&] { return settled(*obs); }, 10s));
    auto s = obs->state();
    EXPECT_EQ(s.connected, !c.error);
    EXPECT_EQ(s.error, c.error);
    if (!c.error) {
      ASSERT_TRUE(eventually([&] { return obs->state().scenes.size() == 3; }, 5s));
      auto first = server->requests().front();
      EXPECT_EQ(first.id, "1");
      EXPECT_EQ(first.type, "GetSceneList");
      // Identify carries the password's answer only when asked for it.
      const bool asked = c.server.password.has_value();
      EXPECT_EQ(server->identifies().front().find("authentication") != std::string::npos, asked);
    }
  }
  quellora_text::set_english(true);
}

TEST_F(ObsTest, ScenesStatusAndCommands) {
  FakeObs server({.scenes = {{"Kamera", 1}, {"Pause", 0}, {"Spiel", 2}}});
  auto obs = start(server.port);
  ASSERT_TRUE(eventually([&] { return obs->state().scenes.size() == 3; }, 10s));
  EXPECT_EQ(obs->state().scenes, (std::vector<std::string>{"Spiel", "Kamera", "Pause"}));
  EXPECT_EQ(obs->state().scene, "Kamera");

  ASSERT_TRUE(obs->command(act::Scene{"Spiel"}));
  EXPECT_TRUE(eventually([&] { return obs->state().scene == "Spiel"; }, 5s));

  // An action is followed at once by the three polls.
  const std::size_t before = server.requests().size();
  ASSERT_TRUE(obs->command(act::StartStream{}));
  ASSERT_TRUE(eventually([&] { return obs->state().streaming; }, 5s));
  auto types = server.types_from(before);
  auto at = std::find(types.begin(), types.end(), "StartStream");
  ASSERT_GE(types.end() - at, 4);
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"StartStream", "GetSceneList", "GetStreamStatus",
                                      "GetRecordStatus"}));
  EXPECT_EQ(obs->state().stream_ms, 61000u);

  // A failed action shows OBS's comment; failed polls leave it; the next good action clears it.
  server.fail("SetCurrentProgramScene", "No scene was found by the name of `Z`.");
  ASSERT_TRUE(obs->command(act::Scene{"Z"}));
  ASSERT_TRUE(eventually([&] { return obs->state().error.has_value(); }, 5s));
  EXPECT_EQ(obs->state().error,
            "OBS SetCurrentProgramScene: No scene was found by the name of `Z`.");
  server.fail("GetSceneList", "busy");
  const std::size_t polls = server.requests().size();
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= polls + 3; }, 5s));
  EXPECT_EQ(obs->state().error,
            "OBS SetCurrentProgramScene: No scene was found by the name of `Z`.");
  EXPECT_EQ(obs->state().scene, "Spiel");
  ASSERT_TRUE(obs->command(act::StartRecord{}));
  EXPECT_TRUE(eventually([&] { return obs->state().recording && !obs->state().error; }, 5s));
  EXPECT_EQ(obs->state().record_ms, 2000u);
  ASSERT_TRUE(obs->command(act::StopStream{}));
  ASSERT_TRUE(obs->command(act::StopRecord{}));
  EXPECT_TRUE(eventually([&] { return !obs->state().streaming && !obs->state().recording; }, 5s));
}

TEST_F(ObsTest, ACloseIsShownAndRetriedThreeSecondsLater) {
  FakeObs server;
  auto clock = std::make_shared<CountingClock>();
  auto obs = start(server.port, "", clock);
  ASSERT_TRUE(eventually([&] { return obs->state().scenes.size() == 3; }, 10s));
  server.drop();
  // The next connection comes after 3 s of waiting in 100 ms steps; the error stays through it.
  ASSERT_TRUE(eventually([&] { return server.connections() == 2 && obs->state().connected; }, 10s));
  EXPECT_EQ(clock->slept.load(), 3000);
  EXPECT_EQ(obs->state().error, "OBS was closed");
}

TEST_F(ObsTest, CommandsNeedAConnection) {
  const std::uint16_t closed_port = quellora_test::free_port();
  auto obs = start(closed_port);
  ASSERT_TRUE(eventually([&] { return obs->state().error.has_value(); }, 10s));
  EXPECT_EQ(obs->command(act::StartStream{}).error(), "OBS is not connected");
  quellora_text::set_english(false);
  EXPECT_EQ(obs->command(act::StartStream{}).error(), "OBS belum tersambung");
  quellora_text::set_english(true);
  auto off = Obs::load(fs::path(dir_.path()) / "none.json", quellora::steady_clock());
  EXPECT_EQ(off->command(act::StopRecord{}).error(), "OBS is not connected");
}

TEST_F(ObsTest, SettingsChangeRestartsTheConnection) {
  FakeObs first, second({.password = "pw"});
  auto obs = start(first.port);
  ASSERT_TRUE(eventually([&] { return obs->state().connected; }, 10s));

  // A new port and password: the old connection closes, the new one starts with request 1.
  auto s = obs->configure(true, second.port, "pw");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, second.port);
  EXPECT_FALSE(s->connected);  // the restart cleared the live state
  ASSERT_TRUE(
      eventually([&] { return obs->state().connected && !second.requests().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !first.connected(); }, 5s));
  EXPECT_EQ(second.requests().front().id, "1");
  EXPECT_EQ(first.connections(), 1);

  // An all-null change still drops the connection and makes it again.
  ASSERT_TRUE(obs->configure(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(eventually([&] { return second.connections() == 2 && obs->state().connected; }, 10s));

  // Switched off: the connection closes and commands are refused.
  ASSERT_TRUE(obs->configure(false, std::nullopt, std::nullopt));
  EXPECT_TRUE(eventually([&] { return !second.connected(); }, 2s));
  EXPECT_FALSE(obs->state().enabled);
  EXPECT_EQ(obs->command(act::StartStream{}).error(), "OBS is not connected");
}

// The panel sends an empty set_obs whenever Settings opens, so two panels restart the
// bridge at the same moment: whichever wins, the bridge ends connected and takes commands.
TEST_F(ObsTest, SimultaneousRestartsLeaveOneWorkingConnection) {
  FakeObs server;
  auto obs = start(server.port);
  ASSERT_TRUE(eventually([&] { return obs->state().connected; }, 10s));
  for (int round = 0; round < 25; ++round) {
    std::thread other(
        [&] { ASSERT_TRUE(obs->configure(std::nullopt, std::nullopt, std::nullopt)); });
    ASSERT_TRUE(obs->configure(std::nullopt, std::nullopt, std::nullopt));
    other.join();
    ASSERT_TRUE(eventually([&] { return obs->state().connected; }, 10s)) << round;
    ASSERT_TRUE(obs->command(act::StartRecord{})) << round;
    const auto records = [&] {
      const auto types = server.types_from(0);
      return std::count(types.begin(), types.end(), "StartRecord");
    };
    ASSERT_TRUE(eventually([&] { return records() == round + 1; }, 10s)) << round;
  }
}

// A server that completes the WebSocket handshake and then only pings: the login has a
// deadline, so the bridge's thread moves on and the node's shutdown does not wait on it.
TEST_F(ObsTest, ALoginThatNeverCompletesTimesOut) {
  FakeObs server({.stall = true});
  auto obs = start(server.port);
  ASSERT_TRUE(eventually([&] { return obs->state().error.has_value(); }, 15s));
  EXPECT_EQ(obs->state().error, "OBS did not confirm the login in time");
  EXPECT_FALSE(obs->state().connected);
  obs.reset();  // joins its thread
}

// An action accepted just as OBS closes belongs to that connection: it is never sent on
// the next one (it could start a stream the user no longer wants).
TEST_F(ObsTest, AnActionNeverOutlivesItsConnection) {
  FakeObs server;
  auto clock = std::make_shared<CountingClock>();
  auto obs = start(server.port, "", clock);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] { return server.connected() && obs->state().connected; }, 10s));
    server.drop();
    for (int i = 0; i < 20 && obs->command(act::StartStream{}); ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(eventually(
        [&] { return server.connections() == round + 1 && obs->state().connected; }, 10s));
    std::this_thread::sleep_for(300ms);  // a turn or two of the new connection
    // The old connection may still have sent it; no later one ever does.
    for (const auto& r : server.requests()) {
      if (r.connection > round) {
        ASSERT_NE(r.type, "StartStream") << round;
      }
    }
  }
}

// The system refuses a thread: the request that restarted the bridge gets the text and
// the node goes on; the next restart that gets its thread connects.
TEST_F(ObsTest, AThreadThatCannotStartIsAnError) {
  FakeObs server;
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  write(R"({"enabled": true, "port": )" + std::to_string(server.port) + R"(, "password": ""})");
  auto obs = Obs::load(file(), quellora::steady_clock(), [refuse](std::function<void()> body) {
    if (refuse->load()) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  });
  ASSERT_TRUE(eventually([&] { return obs->state().connected; }, 10s));
  refuse->store(true);
  auto refused = obs->configure(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the OBS connection could not start: "))
      << refused.error();
  EXPECT_FALSE(obs->state().connected);
  EXPECT_EQ(obs->command(act::StartStream{}).error(), "OBS is not connected");
  refuse->store(false);
  ASSERT_TRUE(obs->configure(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(eventually([&] { return obs->state().connected; }, 10s));
}
