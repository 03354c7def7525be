// Virtual audio devices through a running node: installing, a source saved to play into a new
// device, removing the device (refused while a source uses it), the output list's fields, and the
// devices coming back after the sound server restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "quellora_test/env.hpp"
#include "quellora_test/temp_dir.hpp"
#include "support/node.hpp"

namespace {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;
using quellora_test::Child;
using quellora_test::Client;
using quellora_test::ServeNode;

// A PulseAudio on a fixed socket of a private folder, which can be stopped and started again.
class SoundServer {
 public:
  // Writes the server's whole start script and points the environment at the private folder. In
  // the script the sink is loaded before it is made the default, since set-default-sink needs one
  // that exists.
  SoundServer() {
    std::ofstream(dir / "default.pa")
        << "load-module module-null-sink sink_name=play sink_properties=device.description=Play\n"
        << "set-default-sink play\n"
        << "load-module module-native-protocol-unix socket=" << socket().string()
        << " auth-anonymous=1\n";
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"})
      env_.emplace_back(name, dir.path());
    // The address names a fixed path, so it stays right when the server behind it is stopped and
    // started again.
    env_.emplace_back("PULSE_SERVER", "unix:" + socket().string());
  }
  ~SoundServer() { stop(); }

  // Counts the server as up once its socket file exists, looking every 10 ms, and returns false
  // after 5 s. This works for a restart because stop() removes the old file; a leftover one would
  // end the wait at once.
  bool start() {
    child_.emplace(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--disable-shm=yes", "--use-pid-file=no", "-F",
                                 (dir / "default.pa").string()},
        quellora_test::ChildOptions{.out = quellora_test::Stream::discard,
                                    .err = quellora_test::Stream::discard});
    return quellora_test::eventually([&] { return std::filesystem::exists(socket()); }, 5s, 10ms);
  }
  // May be called with no child running, as the destructor does after an earlier stop() or when
  // start() never ran. Removing a socket file that is not there is no error either.
  void stop() {
    if (child_) child_->stop();
    child_.reset();
    std::filesystem::remove(socket());
  }

  // Declared first, so it is built before the constructor writes into it and destroyed after the
  // child and the environment entries that refer to it.
  quellora_test::TempDir dir{"quellora-vdev-pulse"};

 private:
  std::filesystem::path socket() const { return dir / "pulse.sock"; }
  std::vector<quellora_test::ScopedEnv> env_;
  std::optional<Child> child_;
};

// Builds a source that asks for a new virtual device with the given name as its audio output. No
// id is set here; a test that needs it takes it from the list the node sends back.
proto::SourceConfig plays_into(const std::string& name, const std::string& device) {
  proto::SourceConfig s;
  s.name = name;
  s.from = "elsewhere";
  s.kind = proto::source_kind::App{"Game", "Game", false};
  s.audio_out = proto::AudioOutput{proto::audio_output::NewVirtual{device}};
  s.bitrate_mbps = 4;
  s.fps = 30;
  return s;
}

// Each test gets its own sound server, node and client. The tests speak to the node just through
// ask() and change(), which turn an error event or a missing reply into a string.
class VirtualAudio : public ::testing::Test {
 protected:
  // The sound server comes first, so it is already up when the node starts. A missing PulseAudio
  // or network namespace skips the test, while a control connection that fails to open is a real
  // failure and prints the node's error output.
  void SetUp() override {
    if (!sound.start()) GTEST_SKIP() << "no PulseAudio";
    node.emplace(ServeNode::Options{.env = {{"SDL_AUDIODRIVER", "dummy"}}});
    if (!node->isolated) GTEST_SKIP() << "no private network";
    panel = Client::open(node->control_port);
    ASSERT_TRUE(panel) << node->child->err_so_far();
  }

  // The reply of the request kinds answered with `outputs` or `error`.
  std::variant<ev::Outputs, std::string> ask(const proto::Request& r) {
    // Events of other kinds that arrive in between are passed over. The first outputs or error
    // event is taken as the reply, so requests have to go one at a time.
    panel->send(r);
    auto reply = panel->until(
        [](const proto::Event& e) {
          return std::holds_alternative<ev::Outputs>(e) || std::holds_alternative<ev::Error>(e);
        },
        10s);
    if (!reply) return std::string("no reply");
    if (auto* e = std::get_if<ev::Error>(&*reply)) return e->message;
    return std::get<ev::Outputs>(*reply);
  }
  ev::Outputs outputs() {
    auto o = ask(rq::ListOutputs{});
    // An error or a missing reply becomes an empty list. A polling caller then just finds no
    // device and tries again.
    return std::holds_alternative<ev::Outputs>(o) ? std::get<ev::Outputs>(o) : ev::Outputs{};
  }
  // The saved sources after a save or remove, or the error text.
  std::variant<std::vector<proto::SourceConfig>, std::string> change(const proto::Request& r,
                                                                     std::size_t count) {
    // The count picks out the list that shows the change: saving a second source waits for a list
    // of 2, so a list still holding 1 is skipped. An error event ends the wait as well.
    panel->send(r);
    auto reply = panel->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          return (sc && sc->sources.size() == count) || std::holds_alternative<ev::Error>(e);
        },
        10s);
    if (!reply) return std::string("no reply");
    if (auto* e = std::get_if<ev::Error>(&*reply)) return e->message;
    return std::get<ev::SourceConfigs>(*reply).sources;
  }
  // The result points into the list passed in, so that list must outlive it. Null means no device
  // has exactly this name.
  static const proto::OutputDevice* device(const ev::Outputs& o, const std::string& name) {
    for (auto& d : o.audio_devices)
      if (d.name == name) return &d;
    return nullptr;
  }

  // Members are destroyed in reverse order: the client goes first, then the node, and the sound
  // server last, so the node never outlives the server it plays into.
  SoundServer sound;
  std::optional<ServeNode> node;
  std::optional<Client> panel;
};

TEST_F(VirtualAudio, ASourceMakesItsDeviceWhichStaysWhileUsed) {
  auto before = outputs();
  EXPECT_FALSE(before.virtual_driver_installed);
  EXPECT_TRUE(before.quellora_devices.empty());
  EXPECT_TRUE(before.can_create_virtual);

  // Both kinds of quotes are in the name, so it has to come through device creation, listing and
  // the error texts unchanged.
  const std::string feed = "Game Feed 'A' \"B\"";
  // The driver is not installed yet, so an error is expected here and no list of one source.
  auto refused = change(rq::SaveSource{plays_into("Game", feed)}, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "the Quellora virtual audio driver is not installed; install it from the output "
            "section first");

  auto installed = ask(rq::InstallAudioDriver{});
  ASSERT_TRUE(std::holds_alternative<ev::Outputs>(installed)) << std::get<std::string>(installed);
  EXPECT_TRUE(std::get<ev::Outputs>(installed).virtual_driver_installed);
  EXPECT_TRUE(std::filesystem::exists(node->dir / "virtual_devices.json"));

  auto saved = change(rq::SaveSource{plays_into("Game", feed)}, 1);
  ASSERT_TRUE(std::holds_alternative<std::vector<proto::SourceConfig>>(saved))
      << std::get<std::string>(saved);
  const std::string id = std::get<0>(saved).at(0).id;

  auto listed = outputs();
  EXPECT_EQ(listed.quellora_devices, std::vector<std::string>{feed});
  const auto* d = device(listed, feed);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->is_virtual);  // by the driver's list: the name holds no virtual word
  ASSERT_NE(device(listed, "Play"), nullptr);
  EXPECT_FALSE(device(listed, "Play")->is_virtual);

  auto in_use = ask(rq::RemoveVirtualDevice{feed});
  ASSERT_TRUE(std::holds_alternative<std::string>(in_use));
  EXPECT_EQ(std::get<std::string>(in_use),
            "device \"" + feed +
                "\" is still used by source \"Game\"; change or remove that "
                "source first");
  // The language changes over the same connection, and the same refusal is asked for again to
  // compare its Indonesian text. English is set back afterwards because later checks compare
  // English texts.
  panel->send(rq::SetLanguage{"id"});
  auto in_use_id = ask(rq::RemoveVirtualDevice{feed});
  ASSERT_TRUE(std::holds_alternative<std::string>(in_use_id));
  EXPECT_EQ(
      std::get<std::string>(in_use_id),
      "device \"" + feed + "\" masih dipakai sumber \"Game\"; ubah atau hapus sumbernya dulu");
  panel->send(rq::SetLanguage{"en"});
  // The two refused removals must have left the device in place.
  EXPECT_NE(device(outputs(), feed), nullptr);

  // With its only user gone, the device can be removed. A count of 0 waits for the empty list.
  ASSERT_TRUE(
      std::holds_alternative<std::vector<proto::SourceConfig>>(change(rq::RemoveSource{id}, 0)));
  auto removed = ask(rq::RemoveVirtualDevice{feed});
  ASSERT_TRUE(std::holds_alternative<ev::Outputs>(removed)) << std::get<std::string>(removed);
  EXPECT_TRUE(std::get<ev::Outputs>(removed).quellora_devices.empty());
  EXPECT_EQ(device(std::get<ev::Outputs>(removed), feed), nullptr);

  auto again = ask(rq::RemoveVirtualDevice{feed});
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  EXPECT_EQ(std::get<std::string>(again), "virtual device \"" + feed + "\" does not exist");
}

TEST_F(VirtualAudio, DevicesComeBackAfterTheSoundServerRestarts) {
  ASSERT_TRUE(std::holds_alternative<ev::Outputs>(ask(rq::InstallAudioDriver{})));
  ASSERT_TRUE(std::holds_alternative<std::vector<proto::SourceConfig>>(
      change(rq::SaveSource{plays_into("One", "Stage Mix")}, 1)));
  // A backslash and a character outside ASCII test the name's way through saving and through
  // making the device again.
  ASSERT_TRUE(std::holds_alternative<std::vector<proto::SourceConfig>>(
      change(rq::SaveSource{plays_into("Two", "Back\\Stage ☃")}, 2)));

  // The node keeps running while its sound server goes away and returns on the same socket path.
  sound.stop();
  ASSERT_TRUE(sound.start());
  bool back = quellora_test::eventually(
      [&] {
        auto o = outputs();
        return device(o, "Stage Mix") && device(o, "Back\\Stage ☃");
      },
      15s, 250ms);
  EXPECT_TRUE(back) << node->child->err_so_far();
  // Each name once: the keeper and the list agree.
  auto o = outputs();
  EXPECT_EQ(std::ranges::count_if(o.audio_devices, [](auto& d) { return d.name == "Stage Mix"; }),
            1);
  // Comparing vectors checks the order too: the devices are listed in the order in which they were
  // made.
  EXPECT_EQ(o.quellora_devices, (std::vector<std::string>{"Stage Mix", "Back\\Stage ☃"}));
}

}  // namespace
