/*
 * Checks virtual audio devices at three levels: the argument text sent to the sound server, the
 * names accepted, and the JSON list of names kept in step with loaded sinks. The Devices cases run
 * the mac functions against a fake server through an injected connect and sleep, so refused
 * connections and waits cost no real time. State passes between calls through the list file and
 * the fake's sinks, and a test compares both after a change. Apart from the first install check, a
 * Devices case must call install() before names can be added.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "quellora_hal/device_names.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_text/text.hpp"
#include "virtual_audio/fakes.hpp"
#include "virtual_audio/module_args.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace va = quellora::virtual_audio;
namespace mac = quellora::virtual_audio::mac;
using quellora_test::FakeServer;

namespace {

// Hands out connections to one shared fake, or fails while `down`.
class Forward final : public va::SoundServer {
 public:
  // The caller of connect owns and destroys its connection, so it gets this thin forwarder while
  // the fake stays in the fixture. Sinks and counters therefore outlive each connection. The
  // reference is valid only as long as the fixture.
  explicit Forward(FakeServer& f) : f_(f) {}
  std::expected<std::vector<va::OwnSink>, std::string> own_sinks() override {
    return f_.own_sinks();
  }
  std::expected<std::uint32_t, std::string> load_null_sink(const std::string& a) override {
    return f_.load_null_sink(a);
  }
  std::expected<void, std::string> unload(std::uint32_t m) override { return f_.unload(m); }

 private:
  FakeServer& f_;
};

struct Language {
  explicit Language(bool english) { quellora_text::set_english(english); }
  ~Language() { quellora_text::set_english(true); }
};

class Devices : public ::testing::Test {
 protected:
  quellora_test::TempDir dir{"quellora-vdev"};
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order. Nothing creates the file here; its absence is what "not installed" means.
  std::filesystem::path file = dir / "virtual_devices.json";
  FakeServer server;
  bool down = false;
  int connects = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // Counts the attempt before looking at `down`, so refused connections are included in
  // `connects`. `down` is read on each call, which lets a test cut the server off midway.
  va::Connect connect = [this]() -> std::expected<std::unique_ptr<va::SoundServer>, std::string> {
    ++connects;
    if (down) return std::unexpected(std::string("Connection refused"));
    return std::make_unique<Forward>(server);
  };
  // Records the wait and returns at once, so a test can check the retry schedule without spending
  // it.
  va::Sleep sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };

  // A failed ASSERT here returns only from this helper; the calling test carries on.
  void install() { ASSERT_TRUE(mac::install(connect, file)); }
  std::string file_text() {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::expected<void, std::string> ensure(const std::string& name) {
    return mac::ensure(connect, sleep, file, name);
  }
};

}  // namespace

// A name passes through two layers of quoting, the module arguments and the property list inside
// them, and both are undone here. The count of two arguments shows that names such as "a=b c=d" or
// "sink_name=x" don't break out and become arguments themselves.
TEST(ModuleArgs, AwkwardNamesReadBackByteForByte) {
  for (std::string name :
       {"Plain", "OBS Feed", "say \"hi\"", "it's", "both ' and \"", "back\\slash", "trailing\\",
        "\\\"", "\"'\\'\"", "Ünïcødé ☃ 音", "a=b c=d", "sink_name=x", "  padded  "}) {
    SCOPED_TRACE(name);
    auto args = quellora_test::parse_module_args(va::null_sink_args(name));
    ASSERT_TRUE(args);
    EXPECT_EQ((*args)["sink_name"], va::sink_name(name));
    EXPECT_EQ(args->size(), 2u);
    auto props = quellora_test::parse_proplist((*args)["sink_properties"]);
    ASSERT_TRUE(props);
    EXPECT_EQ((*props)["device.description"], name);
  }
}

TEST(ModuleArgs, TheArgumentTextHasOneQuotingForm) {
  EXPECT_EQ(va::null_sink_args("it's \"x\" \\"),
            "sink_name=" + va::sink_name("it's \"x\" \\") +
                " sink_properties='device.description=\"it\\'s \\\"x\\\" \\\\\"'");
}

TEST(ModuleArgs, SinkNamesAreSafeAndDistinct) {
  EXPECT_NE(va::sink_name("A"), va::sink_name("a"));
  EXPECT_EQ(va::sink_name("A"), va::sink_name("A"));
  // Past the prefix only hex digits may appear, so quotes, spaces and non-ASCII bytes of the name
  // never reach the sink name. The cast matters because isxdigit is undefined for negative char
  // values.
  for (char c : va::sink_name("x \"y\" 'z' \\ ☃").substr(va::sink_prefix.size()))
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));
}

TEST(ModuleArgs, NamesThatCannotPassAreRefusedInBothLanguages) {
  // The explicit length 5 keeps the NUL and the x after it; built from the literal alone, the
  // string would stop at "nul" and be acceptable. Invalid UTF-8 is refused with the same message
  // as control characters.
  for (std::string name :
       {std::string("line\nbreak"), std::string("tab\tinside"), std::string("nul\0x", 5),
        std::string("del\x7f"), std::string("\x1b[31m"), std::string("bad \xff utf8")}) {
    SCOPED_TRACE(name);
    Language en(true);
    auto refused = va::check_name(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "a virtual device name cannot hold control characters (such as a line break or tab)");
    Language id(false);
    EXPECT_EQ(va::check_name(name).error(),
              "nama device virtual tidak boleh memuat karakter kontrol (misalnya pindah baris atau "
              "tab)");
  }
  // The empty name passes: this check is about characters, not about whether a name is there.
  for (std::string name : {"OBS Feed", "say \"hi\"", "Ünïcødé ☃", ""})
    EXPECT_TRUE(va::check_name(name));
}

TEST_F(Devices, TheListFollowsTheSharedRules) {
  install();
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("Dev " + std::to_string(i));
  struct Case {
    std::vector<std::string> wanted;
  } cases[] = {
      {{" A ", "B", "A", "", "   ", "b"}},
      {{"B", "C"}},
      {many},
      {{}},
  };
  // Each case replaces the list left by the one before, so `before` carries the previous cleaned
  // list into set_names. The final empty case must leave an empty list and no sinks.
  std::vector<std::string> before;
  for (auto& c : cases) {
    ASSERT_TRUE(mac::set_names(server, file, c.wanted, before));
    auto expected = quellora_hal::device_names::clean(c.wanted);
    EXPECT_EQ(mac::names(file), expected);
    EXPECT_EQ(server.descriptions(), expected);
    before = expected;
  }
  // Makes sure the 40 names really reach the limit. If MAX_DEVICES ever exceeds 40, this fails and
  // `many` has to grow.
  EXPECT_EQ(quellora_hal::device_names::clean(many).size(),
            quellora_hal::device_names::MAX_DEVICES);
}

TEST_F(Devices, NotInstalledMeansNoFileAndNoServerCall) {
  // nullopt means not installed, as distinct from the empty list an installed driver starts with.
  EXPECT_EQ(mac::names(file), std::nullopt);
  {
    Language en(true);
    EXPECT_EQ(ensure("A").error(),
              "the Quellora virtual audio driver is not installed; install it from the output "
              "section first");
    EXPECT_EQ(mac::remove(connect, sleep, file, "A").error(),
              "the Quellora virtual audio driver is not installed");
  }
  Language id(false);
  EXPECT_EQ(ensure("A").error(),
            "driver audio virtual Quellora belum terpasang; pasang dulu dari bagian Keluaran");
  EXPECT_EQ(mac::remove(connect, sleep, file, "A").error(),
            "driver audio virtual Quellora belum terpasang");
  // The refusal must come from the missing file alone, before any connection is tried.
  EXPECT_EQ(connects, 0);
}

TEST_F(Devices, InstallChecksTheServerAndKeepsAnExistingList) {
  down = true;
  {
    Language en(true);
    EXPECT_EQ(mac::install(connect, file).error(), "driver installation was cancelled or failed");
    // The server now accepts connections but refuses from the first load on, so install fails at
    // its check sink instead of at connecting.
    server.fail_from_load = 1;
    down = false;
    EXPECT_EQ(mac::install(connect, file).error(), "driver installation was cancelled or failed");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  server.fail_from_load = 0;
  install();
  EXPECT_EQ(mac::names(file), std::vector<std::string>{});
  EXPECT_TRUE(server.sinks.empty());  // the check sink is gone again
  ASSERT_TRUE(ensure("Keep me"));
  install();
  EXPECT_EQ(mac::names(file), std::vector<std::string>{"Keep me"});
}

TEST_F(Devices, EnsureAppendsOnlyNewNames) {
  install();
  ASSERT_TRUE(ensure("A"));
  ASSERT_TRUE(ensure("B"));
  int loads = server.loads;
  ASSERT_TRUE(ensure("A"));    // already there: nothing written
  ASSERT_TRUE(ensure(" A "));  // trimmed and dropped as a repeat
  EXPECT_EQ(server.loads, loads);
  EXPECT_EQ(mac::names(file), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(server.descriptions(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Devices, ARefusedNameChangesNothing) {
  install();
  ASSERT_TRUE(ensure("A"));
  auto text = file_text();
  // The file is compared as raw text, so even a rewrite with the same names in another layout
  // would show.
  EXPECT_FALSE(ensure("two\nlines"));
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(server.descriptions(), std::vector<std::string>{"A"});
}

TEST_F(Devices, AFailedLoadPutsTheSinksBackAndKeepsTheFile) {
  install();
  ASSERT_TRUE(ensure("A"));
  auto text = file_text();
  // Counted from the loads so far, so that the load for "B" is the first to fail whatever the
  // setup needed.
  server.fail_from_load = server.loads + 1;
  auto failed = ensure("B");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "buat device virtual \"B\": ubah daftar device virtual (PulseAudio: refused)");
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(server.descriptions(), std::vector<std::string>{"A"});
}

TEST_F(Devices, RemoveTakesEveryEqualEntryOrFails) {
  install();
  ASSERT_TRUE(ensure("A"));
  ASSERT_TRUE(ensure("B"));
  {
    Language en(true);
    // Removal matches exactly: case counts, and "A " is not trimmed the way ensure trims " A ".
    EXPECT_EQ(mac::remove(connect, sleep, file, "a").error(),
              "virtual device \"a\" does not exist");
    Language id(false);
    EXPECT_EQ(mac::remove(connect, sleep, file, "A ").error(), "device virtual \"A \" tidak ada");
  }
  // Still one after two ensures, so adding "B" did not unload and reload "A".
  int unloads = server.unloads;
  EXPECT_EQ(unloads, 1);  // install's check sink only
  ASSERT_TRUE(mac::remove(connect, sleep, file, "A"));
  EXPECT_EQ(mac::names(file), std::vector<std::string>{"B"});
  EXPECT_EQ(server.descriptions(), std::vector<std::string>{"B"});
}

TEST_F(Devices, WaitsElevenTriesForTheServer) {
  install();
  down = true;
  // Drops the connections install made. `sleeps` needs no reset, as install is given no sleep.
  connects = 0;
  auto failed = ensure("A");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "driver audio virtual Quellora tidak dimuat PulseAudio (Connection refused); coba "
            "pasang ulang");
  EXPECT_EQ(connects, 11);
  // Ten waits for eleven tries: there is none after the last failure. At 500 ms each that is 5
  // seconds in all.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(500)));
}

TEST_F(Devices, RestoreLoadsWhatIsListedAndDropsStrays) {
  install();
  ASSERT_TRUE(ensure("A"));
  ASSERT_TRUE(ensure("B"));
  server.sinks.clear();  // the server restarted
  // A sink with the driver's prefix that is not in the list must go, while the foreign "play" must
  // survive. "A" and "B" then follow it in list order.
  server.sinks.push_back({"quellora_virtual_old", "Gone", 3});
  server.sinks.push_back({"play", "Play", 4});
  ASSERT_TRUE(mac::restore(server, file));
  EXPECT_EQ(server.descriptions(), (std::vector<std::string>{"Play", "A", "B"}));
}

// The inventory reports what the sound server really has: a listed name whose sink is gone
// is not a device, and with the server gone there are none. Ensuring a listed name whose
// sink is gone loads it again, and fails while the server does not answer.
TEST_F(Devices, OnlyLoadedSinksAreDevices) {
  install();
  ASSERT_TRUE(ensure("A"));
  ASSERT_TRUE(ensure("B"));
  EXPECT_EQ(mac::present_names(connect, file), (std::vector<std::string>{"A", "B"}));

  server.sinks.clear();  // the sound server restarted without them
  EXPECT_TRUE(mac::present_names(connect, file).empty());
  // Asking for "B" alone brings back "A" too, in list order: the whole list is loaded again, not
  // just the name asked for.
  ASSERT_TRUE(ensure("B"));
  EXPECT_EQ(server.descriptions(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(mac::present_names(connect, file), (std::vector<std::string>{"A", "B"}));

  down = true;
  EXPECT_TRUE(mac::present_names(connect, file).empty());
  // The fake still held its sinks while `down`, so the empty result above came from the refused
  // connection. Clearing them makes "A" truly missing before ensure is tried.
  server.sinks.clear();
  EXPECT_FALSE(ensure("A"));
  EXPECT_EQ(mac::names(file), (std::vector<std::string>{"A", "B"})) << "the list is kept";
}
