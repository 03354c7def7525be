// The OBS bridge inside `quellora serve`: the obs push by connection class against a fake
// obs-websocket server, and the real OBS (obs-websocket 5) under an Xvfb of the test's own,
// which also lists a virtual audio device the node made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "obs/fake_obs.hpp"
#include "obs/protocol.hpp"
#include "obs/session.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_test/xvfb.hpp"
#include "support/node.hpp"

namespace fs = std::filesystem;
namespace json = quellora_protocol::json;
using namespace std::chrono_literals;
using quellora_test::Client;
using quellora_test::ServeNode;

namespace {

// The types of the events that arrive within `t`.
std::vector<std::string> types_within(Client& c, std::chrono::milliseconds t) {
  std::vector<std::string> seen;
  const quellora_test::Deadline deadline(t);
  // The wait handed to `next` shrinks to the time left, so `t` bounds the whole collection and not
  // each event. A wait that yields nothing ends the loop only through the deadline.
  while (!deadline.passed())
    if (auto e = c.next(deadline.left())) seen.push_back(Client::type_of(*e));
  return seen;
}

// The next `obs` event for which `ok` holds.
template <class F>
std::optional<json::Value> obs_until(Client& c, F ok, std::chrono::milliseconds limit) {
  // One deadline covers the whole search. Events that are not `obs`, or that `ok` turns down, are
  // consumed on the way, so a later wait on the same client starts after them.
  const quellora_test::Deadline deadline(limit);
  while (!deadline.passed()) {
    auto e = c.next_of("obs", deadline.left());
    if (e && ok(*e)) return e;
  }
  return std::nullopt;
}

// Keeps the order of the event, which the tests compare, and gives an empty list when there is no
// "scenes" key.
std::vector<std::string> scenes_of(const json::Value& obs) {
  std::vector<std::string> out;
  if (auto* s = obs.find("scenes"))
    for (auto& v : s->array) out.push_back(v.string);
  return out;
}

// A missing key or a value of another kind reads as false, so `!flag(...)` also holds for an event
// that lacks the key.
bool flag(const json::Value& v, std::string_view key) {
  auto* f = v.find(key);
  return f && f->kind == json::Value::Kind::boolean && f->boolean;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Takes one directory per turn: "/usr/bin:/bin" checks /usr/bin, leaves "/bin", and after that
  // no colon is found and the rest becomes empty, which ends the loop. An unset PATH starts out
  // empty and finds nothing.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

}  // namespace

TEST(ObsServe, PushedOnlyWhileEnabledInEachClassOrder) {
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  quellora_test::FakeObs server;
  auto panel = Client::open(node.control_port);
  ASSERT_TRUE(panel);
  // The periodic push must show up here through "pairing"; only then does the absence of "obs" say
  // anything about the bridge being off.
  auto off = types_within(*panel, 1300ms);
  EXPECT_NE(std::find(off.begin(), off.end(), "pairing"), off.end());
  EXPECT_EQ(std::find(off.begin(), off.end(), "obs"), off.end());

  ASSERT_TRUE(panel->socket().send_text(R"({"type":"set_obs","enabled":true,"port":)" +
                                        std::to_string(server.port) + "}"));
  // The first `obs` event may come before the bridge has reached the server, so only the setting
  // is checked on it. The connection and the scenes are checked on a later event, once all three
  // scenes are listed.
  auto reply = panel->next_of("obs");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(flag(*reply, "enabled"));
  auto live = obs_until(
      *panel, [](const json::Value& e) { return scenes_of(e).size() == 3; }, 5s);
  ASSERT_TRUE(live);
  EXPECT_EQ(scenes_of(*live), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(flag(*live, "connected"));
  // In the trusted push, obs comes last but for pairing.
  auto on = types_within(*panel, 2300ms);
  // Looks at each event together with the one after it, so an "obs" that happens to be the last
  // one recorded is not judged. The count makes sure at least one pair was really compared.
  int followed = 0;
  for (std::size_t i = 0; i + 1 < on.size(); ++i)
    if (on[i] == "obs") {
      EXPECT_EQ(on[i + 1], "pairing");
      ++followed;
    }
  EXPECT_GE(followed, 1);

  // A phone gets it after its source_configs, and may command OBS.
  ASSERT_TRUE(panel->request(R"({"type":"set_remote","enabled":true})"));
  // Opened with the address of a page on the local network, this client takes the phone's role: it
  // has to send the token through `remote_auth` before the checks below. Remote access was
  // switched on just above for that reason.
  auto phone =
      Client::open(node.control_port, "http://192.168.1.5:" + std::to_string(node.control_port));
  ASSERT_TRUE(phone);
  auto ok = phone->request(R"({"type":"remote_auth","token":")" + phone_token(node) + R"("})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Client::type_of(*ok), "info");
  // Each phone push is source_configs, then obs.
  auto pushed = types_within(*phone, 1300ms);
  // With two events or more, at least one full pair is seen. Even positions must be source_configs
  // and odd ones obs, so 0 is source_configs, 1 is obs, 2 is source_configs again; any other event
  // in between fails the check.
  ASSERT_GE(pushed.size(), 2u);
  for (std::size_t i = 0; i < pushed.size(); ++i)
    EXPECT_EQ(pushed[i], i % 2 ? "obs" : "source_configs") << i;
  ASSERT_TRUE(
      phone->socket().send_text(R"({"type":"obs_command","action":{"kind":"start_stream"}})"));
  // The command is judged by its effect: the fake server's state has to come back through the
  // bridge as a push with "streaming" set. The page check at the end relies on the stream still
  // running.
  EXPECT_TRUE(obs_until(
      *phone, [](const json::Value& e) { return flag(e, "streaming"); }, 5s));
  // set_obs stays the local panel's.
  auto refused = phone->request(R"({"type":"set_obs","enabled":false})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Client::type_of(*refused), "error");

  // The phone page draws its OBS bar from the bridge's pushes.
  const std::string source_dir = QUELLORA_SOURCE_DIR;
  // The script gets the page's address with the token in its fragment, a language, and the text
  // expected on the OBS bar. It runs from the source directory and has 40 s to finish.
  quellora_test::Child browser(
      {"/usr/bin/node", source_dir + "/quellora-core/tests/e2e/peers/browser.mjs", "page",
       "http://127.0.0.1:" + std::to_string(node.control_port) + "/remote#k=" + phone_token(node),
       "en-US", "OBS \u00b7 LIVE 01:01"},
      {.cwd = source_dir});
  auto page = browser.finish(40s);
  EXPECT_EQ(page.code, 0) << page.out << page.err;
  // The stop button is expected because the phone started the stream above, and the scenes must
  // stand one per line in the order the server gave them.
  EXPECT_NE(page.out.find("Stop streaming"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("C\nB\nA"), std::string::npos) << page.out;
}

namespace {

// The real OBS with its WebSocket server on `port`, configured through files in its own HOME.
class RealObs {
 public:
  RealObs(std::uint16_t port, const std::string& password) : port_(port), password_(password) {
    const fs::path config = fs::path(home_.path()) / ".config" / "obs-studio";
    // Creates the parent directories too, among them the one for global.ini. Without them the
    // streams below would fail to open, and OBS would start without these settings.
    fs::create_directories(config / "basic" / "profiles" / "Untitled");
    std::ofstream(config / "global.ini")
        // FirstRun=true means the first run is over: no configuration wizard.
        << "[General]\nFirstRun=true\nEnableAutoUpdates=false\n\n"
        << "[BasicWindow]\nShowWhatsNew=false\n\n"
        << "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" << port
        << "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" << password << "\n\n"
        << "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\n"
        << "SceneCollectionFile=Untitled\n";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before OBS is started. Recordings go to `recordings` as mkv, which is where and
    // what the recording test looks for.
    std::ofstream(config / "basic" / "profiles" / "Untitled" / "basic.ini")
        << "[Output]\nMode=Simple\n\n"
        << "[SimpleOutput]\nFilePath=" << recordings.path()
        << "\nRecFormat2=mkv\nRecQuality=Stream\nRecEncoder=x264\nVBitrate=1000\n\n"
        << "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSCommon=30\n";
    // HOME and the XDG directories all point into the temporary home, so OBS reads the files
    // written above and not the user's own configuration. Its output is discarded; a failed start
    // shows only in `login`.
    child_ = quellora_test::Child({"obs", "--disable-shutdown-check", "--minimize-to-tray"},
                                  {.env = {{"HOME", home_.path()},
                                           {"XDG_CONFIG_HOME", home_.path() + "/.config"},
                                           {"XDG_RUNTIME_DIR", home_.path()},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                           {"QT_QPA_PLATFORM", "xcb"}},
                                   .cwd = home_.path(),
                                   .out = quellora_test::Stream::discard,
                                   .err = quellora_test::Stream::discard});
  }
  // The whole process group goes.
  ~RealObs() { child_.kill(); }

  // Logs in as a second client of OBS (for what the bridge does not do: making scenes).
  bool login() {
    // Only the connection is retried, every 200 ms for up to 30 s, while OBS is still starting.
    // Once a connection is made, a failure in the exchange returns false at once.
    const quellora_test::Deadline deadline(30s);
    while (!deadline.passed()) {
      if (auto ws = quellora::ws::WebSocket::connect("127.0.0.1", port_)) {
        (void)ws->set_read_timeout(3s);
        // The server speaks first: its hello is needed to build the identify message with the
        // password, and only an identified answer completes the login.
        auto hello = quellora::obs::read_json(*ws);
        if (!hello) return false;
        auto identify = quellora::obs::identify(*hello, password_);
        if (!identify || !quellora::obs::send_json(*ws, *identify)) return false;
        auto answer = quellora::obs::read_json(*ws);
        if (answer && quellora::obs::identified(*answer)) {
          (void)ws->set_read_timeout(10s);
          // `ws_` is filled only after a complete login; until then `request` returns nothing.
          ws_.emplace(std::move(*ws));
          return true;
        }
        return false;
      }
      // An OBS that has exited will not open its port any more, so the wait ends early.
      if (!child_.running()) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // One request (its requestData as JSON text) and its response's "d".
  std::optional<json::Value> request(const std::string& type, const std::string& data = "{}") {
    // Each request gets a new id, by which its response is told apart from everything else on the
    // connection.
    const std::string id = std::to_string(++id_);
    // `type` and `data` are pasted in unescaped: `data` must be valid JSON already, with any free
    // text in it quoted by the caller.
    if (!ws_ ||
        !quellora::obs::send_json(*ws_, R"({"d":{"requestData":)" + data + R"(,"requestId":")" +
                                            id + R"(","requestType":")" + type + R"("},"op":6})"))
      return {};
    const quellora_test::Deadline deadline(10s);
    // OBS also sends events on this connection; whatever is not a response (op 7) with this id is
    // dropped. A refused request is returned as well, so callers check it with `succeeded`.
    while (!deadline.passed()) {
      auto v = quellora::obs::read_json(*ws_);
      if (!v) {
        ADD_FAILURE() << type << ": " << v.error();
        return {};
      }
      auto* d = v->find("d");
      auto* op = v->find("op");
      if (op && op->unsigned_int == 7 && d && d->find("requestId") &&
          d->find("requestId")->string == id)
        return *d;
    }
    return {};
  }

  // The temporary directories exist before the constructor's body writes their paths into the
  // configuration, and they outlive the process, which the destructor kills before any member is
  // destroyed.
  quellora_test::TempDir recordings{"quellora-obs-rec"};

 private:
  std::uint16_t port_;
  std::string password_;
  quellora_test::TempDir home_{"quellora-obs-home"};
  quellora_test::Child child_;
  std::optional<quellora::ws::WebSocket> ws_;
  std::uint64_t id_ = 0;
};

// OBS under an Xvfb of its own, logged in once `up()`.
struct ObsOnDisplay {
  bool up() { return x.ok() && obs.login(); }

  // The order of these members matters. `obs` comes last because its constructor starts OBS, which
  // needs the display, the port and the password; in reverse order, OBS is gone before its display
  // is.
  quellora_test::Xvfb x{"1280x720x24"};
  const std::uint16_t port = quellora_test::free_port();
  const std::string password = "e2e-" + std::to_string(::getpid());
  RealObs obs{port, password};
};

bool succeeded(const json::Value& d) {
  auto* status = d.find("requestStatus");
  return status && flag(*status, "result");
}

// Installs the virtual audio driver through the node and saves a source that plays into a new
// virtual device `device`: the node makes the device. Empty, or what went wrong.
std::string save_with_new_device(Client& panel, const std::string& device) {
  namespace proto = quellora_protocol;
  using Event = proto::Event;
  panel.send(proto::request::InstallAudioDriver{});
  auto installed = panel.until(
      [](const Event& e) {
        return std::holds_alternative<proto::event::Outputs>(e) ||
               std::holds_alternative<proto::event::Error>(e);
      },
      10s);
  // Any list of outputs counts as the reply, and an error is passed on as its message. The source
  // is saved only after this, since its new device needs the driver.
  if (!installed) return "no reply to install_audio_driver";
  if (auto* e = std::get_if<proto::event::Error>(&*installed)) return e->message;

  proto::SourceConfig s;
  s.name = "Game";
  s.from = "elsewhere";
  s.kind = proto::source_kind::App{"Game", "Game", false};
  s.audio_out = proto::AudioOutput{proto::audio_output::NewVirtual{device}};
  s.bitrate_mbps = 4;
  s.fps = 30;
  panel.send(proto::request::SaveSource{s});
  auto saved = panel.until(
      [](const Event& e) {
        auto* sc = std::get_if<proto::event::SourceConfigs>(&e);
        // An empty list may be a push from before the save, so it is skipped. Any non-empty list
        // counts as success, which requires a node that had no sources before.
        return (sc && !sc->sources.empty()) || std::holds_alternative<proto::event::Error>(e);
      },
      10s);
  if (!saved) return "no reply to save_source";
  if (auto* e = std::get_if<proto::event::Error>(&*saved)) return e->message;
  return "";
}

}  // namespace

TEST(ObsServe, RealObsScenesSceneSwitchAndRecording) {
  if (!on_path("obs")) GTEST_SKIP() << "obs-studio is not installed";
  ServeNode node;
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  // Inside the node's namespace from here on: Xvfb and OBS are started by this process.
  ObsOnDisplay o;
  ASSERT_TRUE(o.up()) << "OBS did not open its WebSocket server";
  auto& obs = o.obs;
  const auto port = o.port;
  const auto& password = o.password;
  // OBS asks before it records a scene without sources, so the scene switched to gets one.
  for (
      auto [type, data] :
      {std::pair{"CreateScene", R"({"sceneName":"Zwei"})"},
       {"CreateScene", R"({"sceneName":"Drei"})"},
       {"CreateInput",
        R"({"inputKind":"color_source_v3","inputName":"Farbe","inputSettings":{},"sceneName":"Zwei"})"}}) {
    auto made = obs.request(type, data);
    ASSERT_TRUE(made) << type;
    ASSERT_TRUE(succeeded(*made)) << json::write(*made);
  }
  auto list = obs.request("GetSceneList");
  ASSERT_TRUE(list);
  std::vector<std::pair<std::int64_t, std::string>> by_index;
  for (auto& s : list->find("responseData")->find("scenes")->array)
    by_index.emplace_back(static_cast<std::int64_t>(s.find("sceneIndex")->number()),
                          s.find("sceneName")->string);
  // Sorted by falling sceneIndex, so indexes 0, 1, 2 are read as 2, 1, 0. The bridge's list is
  // compared with this order below.
  std::sort(by_index.begin(), by_index.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::string> order;
  for (auto& [i, n] : by_index) order.push_back(n);
  ASSERT_EQ(order.size(), 3u);

  auto panel = Client::open(node.control_port);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->socket().send_text(R"({"type":"set_obs","enabled":true,"port":)" +
                                        std::to_string(port) + R"(,"password":")" + password +
                                        R"("})"));
  auto reply = panel->next_of("obs");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(flag(*reply, "has_password"));
  // The event may say that a password is set but must not contain its text.
  EXPECT_EQ(json::write(*reply).find(password), std::string::npos);
  auto live = obs_until(
      *panel, [](const json::Value& e) { return flag(e, "connected") && !scenes_of(e).empty(); },
      10s);
  ASSERT_TRUE(live);
  EXPECT_EQ(scenes_of(*live), order);

  ASSERT_TRUE(panel->socket().send_text(
      R"({"type":"obs_command","action":{"kind":"scene","name":"Zwei"}})"));
  EXPECT_TRUE(obs_until(
      *panel, [](const json::Value& e) { return Client::text(e, "scene") == "Zwei"; }, 5s));

  ASSERT_TRUE(
      panel->socket().send_text(R"({"type":"obs_command","action":{"kind":"start_record"}})"));
  ASSERT_TRUE(obs_until(
      *panel, [](const json::Value& e) { return flag(e, "recording"); }, 10s));
  // Waits until some time has been recorded before stopping, so that the file has something in it.
  ASSERT_TRUE(obs_until(
      *panel, [](const json::Value& e) { return e.find("record_ms")->number() > 0; }, 10s));
  ASSERT_TRUE(
      panel->socket().send_text(R"({"type":"obs_command","action":{"kind":"stop_record"}})"));
  auto stopped = obs_until(
      *panel, [](const json::Value& e) { return !flag(e, "recording"); }, 10s);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->find("error") && stopped->find("error")->is_string())
      << Client::text(*stopped, "error");
  // The file is polled for, as it need not be complete at the moment the recording flag drops.
  EXPECT_TRUE(quellora_test::eventually(
      [&] {
        for (auto& f : fs::directory_iterator(obs.recordings.path()))
          if (f.path().extension() == ".mkv" && fs::file_size(f.path()) > 0) return true;
        return false;
      },
      10s));
}

TEST(ObsServe, RealObsListsTheVirtualDeviceOfASavedSource) {
  if (!on_path("obs")) GTEST_SKIP() << "obs-studio is not installed";
  // One sound server for the node and OBS: both inherit its PULSE_SERVER.
  quellora_test::Pulse pulse;
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio";
  ServeNode node(ServeNode::Options{.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  if (!node.isolated) GTEST_SKIP() << "needs a network namespace (root)";
  auto panel = Client::open(node.control_port);
  ASSERT_TRUE(panel) << node.child->err_so_far();
  // Umlaut, spaces, both kinds of quotes and a character outside Latin-1: the name has to pass
  // unchanged through the node, the sound server and OBS to match below.
  const std::string device = "B\u00fchne 'A' \"Mix\" \u2603";
  const std::string failed = save_with_new_device(*panel, device);
  ASSERT_EQ(failed, "");

  ObsOnDisplay o;
  ASSERT_TRUE(o.up()) << "OBS did not open its WebSocket server";
  auto current = o.obs.request("GetCurrentProgramScene");
  ASSERT_TRUE(current && current->find("responseData"));
  const std::string scene = Client::text(*current->find("responseData"), "currentProgramSceneName");
  ASSERT_NE(scene, "") << json::write(*current);
  std::string data = R"({"inputKind":"pulse_output_capture","inputName":"Quellora Out",)";
  data += R"("inputSettings":{},"sceneName":)";
  // Appended as a JSON string because the scene name comes from OBS and `request` does not escape
  // its data.
  json::append_string(data, scene);
  data += "}";
  auto made = o.obs.request("CreateInput", data);
  ASSERT_TRUE(made);
  ASSERT_TRUE(succeeded(*made)) << json::write(*made);

  // Every sink by its description; the value is the sink's monitor.
  std::vector<std::pair<std::string, std::string>> items;
  auto listed = o.obs.request("GetInputPropertiesListPropertyItems",
                              R"({"inputName":"Quellora Out","propertyName":"device_id"})");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(succeeded(*listed)) << json::write(*listed);
  auto* found = listed->find("responseData");
  found = found ? found->find("propertyItems") : nullptr;
  ASSERT_TRUE(found) << json::write(*listed);
  for (auto& item : found->array)
    items.emplace_back(Client::text(item, "itemName"), Client::text(item, "itemValue"));
  // Compares the whole description, so a name that was cut or escaped differently on the way is
  // not found.
  auto named = std::ranges::find(items, device, &std::pair<std::string, std::string>::first);
  ASSERT_TRUE(named != items.end()) << json::write(*listed);
  EXPECT_TRUE(named->second.ends_with(".monitor")) << named->second;
  // A sink that was there without the node must be listed too, next to the new device.
  EXPECT_TRUE(std::ranges::find(items, "Play", &std::pair<std::string, std::string>::first) !=
              items.end());
}
