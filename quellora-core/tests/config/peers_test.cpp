/*
 * Tests for peers added by hand: parsing a typed address, probing it over a WebSocket, keeping the
 * list in manual_peers.json and merging it with discovered peers. An add goes through all the
 * early steps: the address is parsed, the node there is probed for its info message, and the entry
 * is put in the list and saved. FakeServer plays the far node on a loopback port, and ConfigDir
 * gives each storage test its own folder. The message language is shared by the whole process, so
 * tests that switch it must switch it back.
 */
#include "config/peers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "net/tcp.hpp"
#include "net/websocket.hpp"
#include "quellora_text/text.hpp"

namespace {

using namespace std::chrono_literals;
using quellora::peers::Address;
using quellora::peers::ManualPeers;
using quellora::peers::Saved;
using quellora_protocol::Peer;

// The introduction a probe waits for. Both raw strings join into one JSON text of 165 bytes.
constexpr const char* kInfo =
    R"({"type":"info","id":"far","name":"Far PC","os":"linux","version":"0.0.0","protocol":3,)"
    R"("can_send":true,"can_send_video":true,"decoders":["hevc"],"audio_buffer_ms":60})";

// Swaps the five characters of "far" with its quotes, which occur only as the id's value. The new
// id goes in unescaped, so it must not need JSON escaping.
std::string info_of(const std::string& id) {
  std::string s = kInfo;
  s.replace(s.find("\"far\""), 5, "\"" + id + "\"");
  return s;
}

struct Frame {
  quellora::ws::Kind kind;
  std::string data;
};

// One fake control server on 127.0.0.1: accepts one connection, then stays
// silent, or performs the handshake and sends its frames, then holds the line.
class FakeServer {
 public:
  enum class Mode { silent, websocket };

  // Port 0 lets the system pick a free port. It is read before the thread starts, so port() needs
  // no lock and clients can connect as soon as the constructor returns.
  FakeServer(Mode mode, std::vector<Frame> frames) {
    auto fd = quellora::tcp::listen("127.0.0.1", 0);
    EXPECT_TRUE(fd);
    listener_ = std::move(*fd);
    port_ = quellora::tcp::local_port(listener_.get());
    // The thread keeps a pointer to this object, so the server must stay at one address while it
    // runs. The tests build it in place, also inside an optional.
    thread_ = std::thread([this, mode, frames = std::move(frames)] {
      pollfd p{listener_.get(), POLLIN, 0};
      // Waits in steps of 20 ms rather than in accept, which would block for good if no client
      // came and leave the destructor stuck in join.
      while (!stop_ && ::poll(&p, 1, 20) == 0) {
      }
      if (stop_) return;
      quellora::tcp::Fd conn(::accept(listener_.get(), nullptr, nullptr));
      // Declared outside the branch so that the connection stays open through the last loop.
      // Closing it early would turn the silent cases into a hang-up.
      std::optional<quellora::ws::WebSocket> ws;
      if (mode == Mode::websocket) {
        (void)quellora::tcp::set_read_timeout(conn.get(), 2000ms);
        auto accepted = quellora::ws::WebSocket::accept(std::move(conn));
        if (!accepted) return;
        ws.emplace(std::move(accepted->first));
        // Send results are dropped on purpose: the probe may close as soon as it has its answer,
        // while frames are still going out.
        for (const auto& f : frames) {
          if (f.kind == quellora::ws::Kind::text) (void)ws->send_text(f.data);
          if (f.kind == quellora::ws::Kind::binary) (void)ws->send_binary(f.data);
          if (f.kind == quellora::ws::Kind::ping) (void)ws->ping(f.data);
        }
      }
      while (!stop_) std::this_thread::sleep_for(10ms);
    });
  }
  ~FakeServer() {
    // The flag must be set before the join, since both waiting loops end on it. The join comes
    // before the members go, as the thread uses the listener and the flag.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  quellora::tcp::Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The second value is the read limit. It is kept low because the silent cases have to wait it out.
const quellora::peers::ProbeTimeouts kShort{500ms, 200ms};

// Binds a port only to learn its number and gives it up on return, so that connecting to it is
// refused.
std::uint16_t closed_port() {
  auto fd = quellora::tcp::listen("127.0.0.1", 0);
  return quellora::tcp::local_port(fd->get());  // closed when fd goes
}

TEST(AddressParsing, TrimsAndSplitsAtTheLastColon) {
  struct Case {
    std::string typed;
    std::optional<Address> want;
    std::string error;
  };
  // Without a colon the port is 47800. The split is at the last colon, so "fe80::1:2" becomes host
  // "fe80::1" and port 2. Outer blanks are trimmed but the port text is not: "pc: 80" fails, and
  // the message repeats " 80" with its space.
  const std::vector<Case> cases = {
      {"  10.0.0.7 \t", Address{"10.0.0.7", 47800}, ""},
      {"pc.lan:47900", Address{"pc.lan", 47900}, ""},
      {"pc:0", Address{"pc", 0}, ""},
      {"pc:+80", Address{"pc", 80}, ""},
      {"pc:0080", Address{"pc", 80}, ""},
      {"pc:65535", Address{"pc", 65535}, ""},
      {"fe80::1:2", Address{"fe80::1", 2}, ""},
      {"pc:", std::nullopt, "invalid port: "},
      {"pc: 80", std::nullopt, "invalid port:  80"},
      {"pc:-1", std::nullopt, "invalid port: -1"},
      {"pc:65536", std::nullopt, "invalid port: 65536"},
      {"pc:+", std::nullopt, "invalid port: +"},
      {"pc:8x", std::nullopt, "invalid port: 8x"},
      {" \n ", std::nullopt, "the address is empty"},
  };
  for (const auto& c : cases) {
    auto got = quellora::peers::parse_address(c.typed);
    if (c.want) {
      // An ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.typed << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), c.error) << c.typed;
    }
  }
  // The checks up to the switch back do not leave the test when they fail, so English always
  // returns for the other tests that compare English texts.
  quellora_text::set_english(false);
  EXPECT_EQ(quellora::peers::parse_address("").error(), "alamat kosong");
  EXPECT_EQ(quellora::peers::parse_address("a:b").error(), "port tidak sah: b");
  quellora_text::set_english(true);
}

TEST(Probe, AgainstFakeServers) {
  using K = quellora::ws::Kind;
  // Four messages that are no introduction: another type, broken JSON, a binary frame and a ping.
  // The probe has to pass over each of them, and each counts.
  const std::vector<Frame> four_others = {
      {K::text, R"({"type":"challenge","nonce":"00000000000000000000000000000000"})"},
      {K::text, "not json"},
      {K::binary, "\x01\x02"},
      {K::ping, "hi"},
  };
  // These two lists pin the limit at five messages: an info in fifth place still succeeds, while a
  // fifth message of another type ends the probe.
  auto five_others = four_others;
  five_others.push_back({K::text, R"({"type":"error","message":"x"})"});
  auto info_fifth = four_others;
  info_fifth.push_back({K::text, kInfo});

  struct Case {
    const char* what;
    std::optional<FakeServer::Mode> mode;  // none: nobody listens
    std::vector<Frame> frames;
    std::string error;  // with {} for host:port; empty: success expected
  };
  // The expected errors are prefixes. The silent case stops at the opening bracket, since the
  // reason after it comes from the failed handshake.
  const std::vector<Case> cases = {
      {"refused",
       std::nullopt,
       {},
       "cannot connect to {} (" + quellora::tcp::error_text(ECONNREFUSED) +
           "). Check that Quellora is running there, and its firewall"},
      {"silent before the handshake", FakeServer::Mode::silent, {}, "{} is not a Quellora core ("},
      {"five other messages", FakeServer::Mode::websocket, five_others,
       "{} did not introduce itself"},
      {"silent after the handshake",
       FakeServer::Mode::websocket,
       {},
       quellora::tcp::error_text(EAGAIN)},
      {"info as the fifth", FakeServer::Mode::websocket, info_fifth, ""},
  };
  for (const auto& c : cases) {
    // Declared before the branch so that the server outlives the probe below and is stopped at the
    // end of each round.
    std::optional<FakeServer> server;
    std::uint16_t port;
    if (c.mode) {
      server.emplace(*c.mode, c.frames);
      port = server->port();
    } else {
      port = closed_port();
    }
    auto got = quellora::peers::probe("127.0.0.1", port, kShort);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->id, "far");
      EXPECT_EQ(got->name, "Far PC");
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    std::string want = c.error;
    // The timeout after the handshake is reported as the bare system text without an address, so
    // the placeholder may be absent.
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, "127.0.0.1:" + std::to_string(port));
    }
    EXPECT_TRUE(got.error().starts_with(want)) << c.what << ": " << got.error();
  }
}

TEST(Probe, WaitsForAnInfoThatTricklesInOverSeconds) {
  // The info frame in pieces 150 ms apart, about two seconds in all: each pause
  // is well within the read limit, the whole is far beyond it.
  auto listener = quellora::tcp::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const auto port = quellora::tcp::local_port(listener->get());
  std::thread server([&] {
    quellora::tcp::Fd conn(::accept(listener->get(), nullptr, nullptr));
    (void)quellora::tcp::set_read_timeout(conn.get(), 2000ms);
    auto accepted = quellora::ws::WebSocket::accept(std::move(conn));
    if (!accepted) return;
    const std::string payload = kInfo;
    // A WebSocket header written by hand: 0x81 is a final text frame, and 126 says that a 16-bit
    // length follows, high byte first. The 165 bytes of payload are over the 125 that fit the
    // short form, so the length bytes are 0 and 165.
    std::string frame = {'\x81', 126, static_cast<char>(payload.size() >> 8),
                         static_cast<char>(payload.size() & 0xFF)};
    frame += payload;
    // Borrowed from the accepted socket, which still owns it. Writing to it directly allows a
    // frame to be cut into pieces.
    const int fd = accepted->first.fd();
    // 169 bytes in steps of 16 make 11 pieces, so the last one leaves about 1.5 s after the first,
    // past the 1000 ms given to the probe. A limit on the whole message would fail here, a limit
    // on each read does not.
    for (std::size_t at = 0; at < frame.size(); at += 16) {
      const auto piece = frame.substr(at, 16);
      (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(150ms);
    }
    // Holds the line until the probe has read and closed.
    char byte;
    (void)::recv(fd, &byte, 1, 0);
  });
  auto got = quellora::peers::probe("127.0.0.1", port, {500ms, 1000ms});
  // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
  // the process.
  server.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id, "far");
}

TEST(Probe, UnknownHostAndIndonesianTexts) {
  // The top-level name "invalid" is reserved and never resolves, so this fails at the lookup.
  auto none = quellora::peers::probe("no-such-host.invalid", 1, kShort);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("address no-such-host.invalid: ")) << none.error();
  quellora_text::set_english(false);
  const auto port = closed_port();
  auto refused = quellora::peers::probe("127.0.0.1", port, kShort);
  // Five empty pings use up the message limit, which shows that control frames count. If they did
  // not, the probe would run into the read timeout and report another text.
  FakeServer quiet(FakeServer::Mode::websocket, {{quellora::ws::Kind::ping, ""},
                                                 {quellora::ws::Kind::ping, ""},
                                                 {quellora::ws::Kind::ping, ""},
                                                 {quellora::ws::Kind::ping, ""},
                                                 {quellora::ws::Kind::ping, ""}});
  auto silent = quellora::peers::probe("localhost", quiet.port(), kShort);
  // Switched back before the first ASSERT after the probes, because a failing one leaves the test
  // and later tests would get Indonesian texts.
  quellora_text::set_english(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tidak bisa menyambung ke 127.0.0.1:" + std::to_string(port) + " (" +
                                 quellora::tcp::error_text(ECONNREFUSED) +
                                 "). Cek Quellora menyala di sana dan firewall-nya");
  ASSERT_FALSE(silent);  // "localhost" reached over IPv4 even where ::1 comes first
  EXPECT_EQ(silent.error(),
            "localhost:" + std::to_string(quiet.port()) + " tidak memperkenalkan diri");
}

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quellora-peers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file() const { return dir_ / "manual_peers.json"; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const { std::ofstream(file()) << text; }

  std::filesystem::path dir_;
};

TEST_F(ConfigDir, AddStoresReplacesAndRemoves) {
  auto peers = ManualPeers::load(dir_ / "new");  // the folder is made on the first save
  peers->set_probe_timeouts(kShort);
  FakeServer far(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
  // The blanks around the address are trimmed, and "me" is this node's own id, against which the
  // far node's id is compared.
  ASSERT_TRUE(peers->add(" 127.0.0.1:" + std::to_string(far.port()) + " ", "me"));
  std::ifstream in(dir_ / "new" / "manual_peers.json");
  std::stringstream text;
  text << in.rdbuf();
  // Pins the exact layout on disk: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(text.str(),
            "[\n  {\n    \"id\": \"far\",\n    \"name\": \"Far PC\",\n    \"os\": "
            "\"linux\",\n    \"host\": \"127.0.0.1\",\n    \"port\": " +
                std::to_string(far.port()) + "\n  }\n]");

  // Another entry, then the first id again from another address: replaced, at the end.
  FakeServer other(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, info_of("other")}});
  ASSERT_TRUE(peers->add("127.0.0.1:" + std::to_string(other.port()), "me"));
  FakeServer again(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
  ASSERT_TRUE(peers->add("localhost:" + std::to_string(again.port()), "me"));
  auto list = peers->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "other");
  EXPECT_EQ(list[1], (Saved{"far", "Far PC", "linux", "localhost", again.port()}));
  // A fresh load must give the same entries in the same order, so the file matches the list in
  // memory.
  EXPECT_EQ(ManualPeers::load(dir_ / "new")->list(), list);

  // This server introduces itself with the caller's own id. The refusal rests on that id, since
  // its loopback address is as good as that of the earlier servers.
  FakeServer self(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, info_of("me")}});
  auto own = peers->add("127.0.0.1:" + std::to_string(self.port()), "me");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "that is this PC's own address");

  // Removing an unknown id is an error and leaves the list as it was.
  auto unknown = peers->remove("discovered-only");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "that PC was not added by address");
  EXPECT_EQ(peers->list().size(), 2u);
  ASSERT_TRUE(peers->remove("other"));
  ASSERT_TRUE(peers->remove("far"));
  EXPECT_TRUE(ManualPeers::load(dir_ / "new")->list().empty());
}

TEST_F(ConfigDir, LoadTakesOnlyAWholeValidFile) {
  // An entry may be an object, where an unknown key is ignored, or an array in the order id, name,
  // os, host, port. So ["b","B","","h2",2] has an empty os and port 2.
  const std::string good =
      R"([{"id":"a","name":"A","os":"linux","host":"h","port":1,"extra":true},["b","B","","h2",2]])";
  write(good);
  EXPECT_EQ(ManualPeers::load(dir_)->list(),
            (std::vector<Saved>{{"a", "A", "linux", "h", 1}, {"b", "B", "", "h2", 2}}));
  // One bad entry empties the whole list. The last three have a repeated key, a port above 65535
  // and text after the closing bracket.
  for (const std::string bad : {
           R"([{"id":"a","name":"A","os":"linux","host":"h"}])",         // no port
           R"({"id":"a","name":"A","os":"linux","host":"h","port":1})",  // not an array
           R"([{"id":"a","id":"b","name":"A","os":"","host":"h","port":1}])",
           R"([{"id":"a","name":"A","os":"linux","host":"h","port":70000}])",
           R"([{"id":"a","name":"A","os":"linux","host":"h","port":1}] x)",
       }) {
    write(bad);
    EXPECT_TRUE(ManualPeers::load(dir_)->list().empty()) << bad;
  }
  std::filesystem::remove(file());
  EXPECT_TRUE(ManualPeers::load(dir_)->list().empty());
}

TEST_F(ConfigDir, ADamagedFileIsKeptAsideBeforeTheFirstSave) {
  write("[{\"id\": broken");
  auto peers = ManualPeers::load(dir_);
  peers->set_probe_timeouts(kShort);
  FakeServer far(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
  // Loading gave an empty list, so this save would wipe out the damaged text unless it had been
  // moved to the .bad file by then.
  ASSERT_TRUE(peers->add("127.0.0.1:" + std::to_string(far.port()), "me"));
  std::ifstream aside(dir_ / "manual_peers.json.bad");
  std::stringstream s;
  s << aside.rdbuf();
  EXPECT_EQ(s.str(), "[{\"id\": broken");
  EXPECT_EQ(ManualPeers::load(dir_)->list().size(), 1u);
}

// Root reads any file, so the node runs as another user in a child process:
// a file it may not open is moved aside before the first save overwrites it.
TEST_F(ConfigDir, AFileThatCannotBeOpenedIsMovedAsideNotOverwritten) {
  const std::string kept = R"([{"id":"a","name":"A","os":"linux","host":"h","port":1}])";
  write(kept);
  ::chmod(file().c_str(), 0);
  ::chmod(dir_.c_str(), 0777);
  // Capturing starts before the fork, so the child inherits the redirected stderr and the parent
  // can read its warning afterwards.
  testing::internal::CaptureStderr();
  const pid_t child = ::fork();
  if (child == 0) {
    // Leaves root before the load, or mode 0 would not stop the read. The folder's mode 0777 lets
    // the new user rename the file and create another. Exit code 2 tells a failed switch from a
    // failed add, which gives 1.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto peers = ManualPeers::load(dir_);
    peers->set_probe_timeouts(kShort);
    // Started in the child, because the threads of the parent do not carry over a fork.
    FakeServer far(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
    // The child leaves through _exit, which skips destructors and the fixture's TearDown, so only
    // the parent deletes the folder.
    const bool added = peers->add("127.0.0.1:" + std::to_string(far.port()), "me").has_value();
    ::_exit(added && peers->list().size() == 1 ? 0 : 1);
  }
  // If waitpid failed, -1 would stay in place, which does not count as a normal exit and fails the
  // check below.
  int status = -1;
  ::waitpid(child, &status, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A rename keeps mode 0, so the file is made readable again before its contents are compared.
  const auto aside = dir_ / "manual_peers.json.bad";
  ::chmod(aside.c_str(), 0600);
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
  EXPECT_EQ(err, "core   : " + file().string() + " tidak terbaca, disimpan sebagai " +
                     aside.string() + "\n");
  auto now = ManualPeers::load(dir_)->list();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].id, "far");
}

TEST_F(ConfigDir, AFailedSaveKeepsTheEntryInMemory) {
  // A regular file in the middle of the path makes it impossible to create the folder. The add
  // reports that error, yet the entry stays in the list.
  std::ofstream(dir_ / "plain") << "a file, not a folder";
  auto peers = ManualPeers::load(dir_ / "plain" / "config");
  peers->set_probe_timeouts(kShort);
  FakeServer far(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
  auto r = peers->add("127.0.0.1:" + std::to_string(far.port()), "me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(peers->list().size(), 1u);

  // The file's own place taken by a folder: the write's text names the path.
  auto blocked = ManualPeers::load(dir_ / "d");
  // Made only after the load, so that the load finds nothing to move aside and the save is what
  // meets the folder.
  std::filesystem::create_directories(dir_ / "d" / "manual_peers.json");
  blocked->set_probe_timeouts(kShort);
  FakeServer far2(FakeServer::Mode::websocket, {{quellora::ws::Kind::text, kInfo}});
  auto w = blocked->add("127.0.0.1:" + std::to_string(far2.port()), "me");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("simpan " + (dir_ / "d" / "manual_peers.json").string() + ": "))
      << w.error();
}

TEST(Merge, DiscoveredFirstThenAddressOnly) {
  const std::vector<Peer> discovered = {
      {"a", "A found", "linux", {"169.254.1.1", "10.0.0.1"}, 47800, false},
      {"b", "B found", "macos", {"10.0.0.2"}, 47801, false},
  };
  const std::vector<Saved> saved = {
      {"z", "Zed", "linux", "zed.lan", 47900},
      {"b", "B typed", "linux", "10.0.0.2", 1234},  // host already listed: not repeated
      {"a", "A typed", "linux", "a.lan", 47999},
      {"a", "A again", "linux", "a2.lan", 1},  // a hand-edited second entry
  };
  // Discovered peers keep their order, name and port; the saved hosts they lack are appended. "a"
  // stays on port 47800 and gains a.lan and a2.lan, while the saved ports 47999 and 1 are dropped.
  // The last flag turns true for each id that is also saved, and "z", known only by address,
  // follows at the end.
  EXPECT_EQ(
      quellora::peers::merge(saved, discovered),
      (std::vector<Peer>{
          {"a", "A found", "linux", {"169.254.1.1", "10.0.0.1", "a.lan", "a2.lan"}, 47800, true},
          {"b", "B found", "macos", {"10.0.0.2"}, 47801, true},
          {"z", "Zed", "linux", {"zed.lan"}, 47900, true},
      }));
  // Without discovery the second "a" joins the first one's entry.
  EXPECT_EQ(quellora::peers::merge(saved, {}),
            (std::vector<Peer>{
                {"z", "Zed", "linux", {"zed.lan"}, 47900, true},
                {"b", "B typed", "linux", {"10.0.0.2"}, 1234, true},
                {"a", "A typed", "linux", {"a.lan", "a2.lan"}, 47999, true},
            }));
  // With nothing saved, the list passes through unchanged and the flags stay false.
  EXPECT_EQ(quellora::peers::merge({}, discovered), discovered);
}

}  // namespace
