/*
 * Runs the PIN exchange against a Pairing object on a clock moved by hand, then checks what the
 * finished round leaves behind: login proofs, media keys and stored peers. The order of a round is
 * fixed: on_request makes the PIN, the PIN starts the initiator's exchange, on_step answers its
 * message and on_confirm stores the key. The fixture's node-b is the responder, while Initiator
 * plays node-a with the raw exchange primitives. Events are flattened to text and compared as
 * strings, so results also depend on the global language switch, which tests set back to English
 * when done.
 */
#include "pairing/pairing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quellora_text/text.hpp"

namespace {

using namespace quellora::pair;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace event = quellora_protocol::event;
using quellora_pair::decode;
using quellora_pair::Exchange;
using quellora_pair::hex;
using quellora_pair::Shared;

// What an event says, in one comparable line.
std::string say(const Event& e) {
  // The error text and the paired id are kept because the tests tell cases apart by them. The id
  // in a Paired event is the responder's own, so node-a confirming at node-b reads "paired
  // node-b".
  if (auto* err = std::get_if<event::Error>(&e)) return "error: " + err->message;
  if (std::holds_alternative<event::PairStarted>(e)) return "pair_started";
  if (std::holds_alternative<event::PairReply>(e)) return "pair_reply";
  if (auto* p = std::get_if<event::Paired>(&e)) return "paired " + p->peer_id;
  if (std::holds_alternative<event::AuthOk>(e)) return "auth_ok";
  return "other";
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string passed through data().
    std::string t = (fs::temp_directory_path() / "quellora-pair-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Time stands still unless a test adds to t or the code under test sleeps, so limits can be hit to
// the millisecond. It starts at 1000 hours, which keeps instants shortly before the start
// positive.
struct FakeClock final : quellora::Clock {
  quellora::Instant t{std::chrono::hours(1000)};
  quellora::Instant now() override { return t; }
  std::int64_t wall_us() override { return 0; }
  void sleep(std::chrono::milliseconds d) override { t += d; }
  // Not owned: the test keeps the clock alive longer than the pairing state.
  std::shared_ptr<quellora::Clock> clock() { return {std::shared_ptr<void>{}, this}; }
};

// The initiator's half, run with the library primitives as the source-PC
// client does.
struct Initiator {
  std::string id = "node-a";
  // start fills exchange, and a successful take_reply trades it for shared. Callers look at these
  // two to see how far the round has come.
  std::optional<Exchange> exchange;
  std::optional<Shared> shared;
  std::string message;
  void start(const std::string& pin, const std::string& responder) {
    auto s = Exchange::start(pin, id, responder, true);
    message = hex(s.message);
    exchange = std::move(s.exchange);
  }
  // Returns false for an event that is no reply, leaving the exchange usable, and for a message
  // that finish refuses. finish consumes the exchange either way, hence the reset before the
  // result is looked at. The responder's own confirm in the reply is not checked here.
  bool take_reply(const Event& e) {
    auto* reply = std::get_if<event::PairReply>(&e);
    if (!reply) return false;
    auto r = std::move(*exchange).finish(decode(reply->msg).value());
    exchange.reset();
    if (!r) return false;
    shared = std::move(*r);
    return true;
  }
  // Needs a take_reply that returned true, since shared is dereferenced without a check.
  std::string confirm() const { return hex(shared->my_confirm()); }
};

class PairingTest : public testing::Test {
 protected:
  // The language is set before each test because the expected messages are English unless a test
  // switches.
  void SetUp() override {
    quellora_text::set_english(true);
    b = Pairing::load("node-b", "Studio", dir.path, clock.clock());
  }
  void TearDown() override { quellora_text::set_english(true); }
  // Throws, and so fails the test, when no request is pending or its PIN has expired.
  std::string pin() const { return b->state().incoming.value().pin; }
  // Members are destroyed in reverse order, so dir and clock outlive b. That matters because b
  // holds the clock through a pointer that owns nothing.
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<Pairing> b;
  Initiator a;
};

// The stages of the one incoming pairing: nothing pending, a request accepted and its PIN made, or
// the first message answered and the confirm awaited.
enum class Slot { empty, asked, stepped };
enum class Do {
  step,
  step_bad_hex,
  step_short,
  confirm,
  confirm_bad_hex,
  confirm_wrong,
  request,
  cancel
};

// One case: bring the slot to before, let elapsed pass, do action from node-a (or node-c when
// same_id is false) in the given language, then compare the text and the slot.
struct Row {
  const char* name;
  Slot before;
  Do action;
  bool same_id;
  std::chrono::milliseconds elapsed;
  bool english;
  std::string says;
  Slot after;
};

// Every slot state against every handler; the slot afterwards is probed by a
// confirm, which tells the three states apart (and empties the slot).
TEST_F(PairingTest, SlotStateMachine) {
  // A refused step mentions an expired PIN because on_step checks the age of the PIN. A confirm
  // does not, so its refusal has the shorter text, and a confirm 300 s after the request still
  // pairs.
  const std::string expired_en = "error: no pairing is waiting for that PC, or its PIN expired";
  const std::string expired_id =
      "error: tidak ada pairing yang menunggu dari PC itu, atau PIN-nya kedaluwarsa";
  const std::string none_en = "error: no pairing is waiting for that PC";
  const std::string order_id = "error: urutan pairing tidak sah";
  // The rules in these rows: a PIN works at 119,999 ms and is refused at 120,000 ms, yet the
  // expired slot stays occupied. A new request is refused until 2,000 ms have passed, whoever
  // sends it. A step with bad hex leaves the slot as it was, but one that decodes and is then
  // refused by SPAKE2 empties it. Every confirm empties the slot, even one from another PC.
  const Row rows[] = {
      {"step, nothing pending", Slot::empty, Do::step, true, 0ms, true, expired_en, Slot::empty},
      {"step", Slot::asked, Do::step, true, 0ms, true, "pair_reply", Slot::stepped},
      {"step at 119.999 s", Slot::asked, Do::step, true, 119'999ms, false, "pair_reply",
       Slot::stepped},
      {"step at 120 s", Slot::asked, Do::step, true, 120'000ms, true, expired_en, Slot::asked},
      {"step, other PC", Slot::asked, Do::step, false, 0ms, false, expired_id, Slot::asked},
      {"second step", Slot::stepped, Do::step, true, 0ms, true, expired_en, Slot::stepped},
      {"step, bad hex", Slot::asked, Do::step_bad_hex, true, 0ms, true,
       "error: invalid pairing message", Slot::asked},
      {"step, bad hex (id)", Slot::asked, Do::step_bad_hex, true, 0ms, false,
       "error: pesan pairing tidak sah", Slot::asked},
      {"step, SPAKE2 refuses", Slot::asked, Do::step_short, true, 0ms, true,
       "error: pesan pairing tidak sah: WrongLength", Slot::empty},
      {"confirm after the limit", Slot::stepped, Do::confirm, true, 300'000ms, true,
       "paired node-b", Slot::empty},
      {"confirm, other PC", Slot::stepped, Do::confirm, false, 0ms, true, none_en, Slot::empty},
      {"confirm, nothing pending", Slot::empty, Do::confirm, true, 0ms, false,
       "error: tidak ada pairing yang menunggu dari PC itu", Slot::empty},
      {"confirm before step", Slot::asked, Do::confirm, true, 0ms, false, order_id, Slot::empty},
      {"confirm, bad hex", Slot::stepped, Do::confirm_bad_hex, true, 0ms, true,
       "error: pairing steps arrived out of order", Slot::empty},
      {"confirm, wrong", Slot::stepped, Do::confirm_wrong, true, 0ms, true,
       "error: wrong PIN; ask for a new one", Slot::empty},
      {"confirm, wrong (id)", Slot::stepped, Do::confirm_wrong, true, 0ms, false,
       "error: PIN salah; minta PIN baru", Slot::empty},
      {"request within 2 s", Slot::stepped, Do::request, true, 1'999ms, true,
       "error: a pairing was requested moments ago; try again in a few seconds", Slot::stepped},
      {"request within 2 s (id)", Slot::asked, Do::request, false, 0ms, false,
       "error: pairing baru saja diminta; coba lagi beberapa detik lagi", Slot::asked},
      {"request replaces", Slot::stepped, Do::request, false, 2'000ms, true, "pair_started",
       Slot::asked},
      {"cancel", Slot::stepped, Do::cancel, true, 0ms, true, "", Slot::empty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, clock and pairing, so the request delay and the slot of one
    // row can't affect the next.
    TempDir d;
    FakeClock fake;
    auto p = Pairing::load("node-b", "Studio", d.path, fake.clock());
    Initiator init;
    testing::internal::CaptureStdout();
    if (row.before != Slot::empty) {
      ASSERT_EQ(say(p->on_request(init.id, "Desk")), "pair_started");
      init.start(p->state().incoming->pin, "node-b");
    }
    if (row.before == Slot::stepped) {
      ASSERT_TRUE(init.take_reply(p->on_step(init.id, init.message)));
    }
    // Rows that start empty have no PIN to use. Any PIN gives a well-formed message, and the empty
    // slot refuses it before the PIN could matter.
    if (!init.exchange && !init.shared) init.start("000000", "node-b");
    fake.t += row.elapsed;
    // Only the action runs in the row's language. Setup and probe run in English, so their
    // expected texts need no second version.
    quellora_text::set_english(row.english);
    const std::string from = row.same_id ? init.id : "node-c";
    std::string said;
    switch (row.action) {
      case Do::step: {
        Event e = p->on_step(from, init.message);
        said = say(e);
        // Taking the reply here gives the initiator the shared secret, without which the probe
        // could not send a valid confirm to a stepped slot.
        if (said == "pair_reply") {
          ASSERT_TRUE(init.take_reply(e));
        }
        break;
      }
      case Do::step_bad_hex:
        // The length is even, so it is the digit g that makes this undecodable.
        said = say(p->on_step(from, "0g"));
        break;
      case Do::step_short:
        // Two hex digits are one byte: the message still decodes but is one byte short, so the
        // refusal comes from SPAKE2 and not from the hex check.
        said = say(p->on_step(from, init.message.substr(2)));
        break;
      case Do::confirm:
        // Without a shared secret there is no real confirm to send. "00" is enough, because an
        // empty or merely asked slot refuses before comparing it.
        said = say(p->on_confirm(from, init.shared ? init.confirm() : "00"));
        break;
      case Do::confirm_bad_hex:
        said = say(p->on_confirm(from, "xyz"));
        break;
      case Do::confirm_wrong:
        // This decodes as hex, so it is answered as a wrong PIN, while the undecodable "xyz" above
        // counts as a step out of order.
        said = say(p->on_confirm(from, std::string(64, '0')));
        break;
      case Do::request:
        said = say(p->on_request(from, "Other"));
        break;
      case Do::cancel:
        p->cancel();
        break;
    }
    quellora_text::set_english(true);
    EXPECT_EQ(said, row.says);

    // Probe the slot from the PC that holds it now.
    const std::string holder = row.action == Do::request && said == "pair_started" ? from : init.id;
    // After "request replaces" the slot belongs to node-c and is back at asked, so even the valid
    // confirm from node-a's finished exchange is answered as out of order.
    std::string probe = say(p->on_confirm(holder, init.shared ? init.confirm() : "00"));
    testing::internal::GetCapturedStdout();
    switch (row.after) {
      case Slot::empty:
        EXPECT_EQ(probe, none_en);
        break;
      case Slot::asked:
        EXPECT_EQ(probe, "error: pairing steps arrived out of order");
        break;
      case Slot::stepped:
        EXPECT_EQ(probe, "paired node-b");
        break;
    }
  }
}

TEST_F(PairingTest, TwoNodesPairThenLogInBothWaysAndDeriveOneMediaKey) {
  TempDir a_dir;
  auto node_a = Pairing::load("node-a", "Desk", a_dir.path);
  testing::internal::CaptureStdout();
  b->on_request("node-a", "Desk");
  auto started = Exchange::start(pin(), "node-a", "node-b", true);
  Event reply = b->on_step("node-a", hex(started.message));
  auto* r = std::get_if<event::PairReply>(&reply);
  ASSERT_TRUE(r);
  auto shared = std::move(started.exchange).finish(decode(r->msg).value());
  ASSERT_TRUE(shared);
  // Has to be read first: check_their_confirm consumes the shared secret on the next line.
  const std::string my_confirm = hex(shared->my_confirm());
  auto key = std::move(*shared).check_their_confirm(decode(r->confirm).value());
  ASSERT_TRUE(key);
  ASSERT_EQ(say(b->on_confirm("node-a", my_confirm)), "paired node-b");
  ASSERT_TRUE(node_a->store_key("node-b", "Studio", *key));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(node_a->key("node-b"), b->key("node-a"));

  // A logs in at B, then B at A; each checks the other's proof.
  for (auto [client, server] : {std::pair{node_a, b}, std::pair{b, node_a}}) {
    // sign and server_ok take the challenge as hex text, while verify takes the raw bytes.
    const Bytes challenge(16, 0x5c);
    auto signed_ = client->sign(server->own_id(), hex(challenge));
    ASSERT_TRUE(signed_);
    auto ok = server->verify(client->own_id(), challenge, signed_->nonce, signed_->mac);
    ASSERT_TRUE(ok);
    const std::string& mac = std::get<event::AuthOk>(*ok).mac;
    // sign also works out the proof the server will have to give, so the client can know it before
    // the server answers.
    EXPECT_EQ(mac, signed_->server_mac);
    EXPECT_TRUE(client->server_ok(server->own_id(), hex(challenge), signed_->nonce, mac));
    // Sending the client's own proof back does not pass as the server's, because the two are made
    // with different words.
    EXPECT_FALSE(client->server_ok(server->own_id(), hex(challenge), signed_->nonce, signed_->mac));
  }
  // Media keys derived from one key nonce agree.
  auto ka = media_key(*node_a->key("node-b"), "00112233445566778899aabbccddeeff");
  auto kb = media_key(*b->key("node-a"), "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
  // One hex digit is half a byte, so the nonce does not decode and no key is derived.
  EXPECT_FALSE(media_key(*b->key("node-a"), "0"));
}

TEST_F(PairingTest, LoginRefusals) {
  Key key;
  key.data()[0] = 9;
  ASSERT_TRUE(b->store_key("node-a", "Desk", key));
  const Bytes challenge(16, 1), nonce(16, 2);
  // Makes proofs with the right key, challenge and nonce, so a row built from it is wrong only in
  // the word or in the order of the ids.
  auto mac_with = [&](bool server, const char* client_id, const char* server_id) {
    return hex(quellora_pair::auth_mac(key, server, challenge, nonce, client_id, server_id));
  };
  struct Row {
    const char* name;
    std::string client, nonce, mac;
    bool ok;
  };
  const std::string good = mac_with(false, "node-a", "node-b");
  // Upper case passes because the MAC is compared as bytes. Cutting two digits from the 64 leaves
  // 31 bytes, while the bad hex row drops one digit and adds a g to keep the length at 64.
  const Row rows[] = {
      {"right", "node-a", hex(nonce), good, true},
      {"upper-case hex", "node-a", hex(nonce),
       [&] {
         std::string u = good;
         for (char& c : u) c = static_cast<char>(std::toupper(c));
         return u;
       }(),
       true},
      {"server word", "node-a", hex(nonce), mac_with(true, "node-a", "node-b"), false},
      {"swapped ids", "node-a", hex(nonce), mac_with(false, "node-b", "node-a"), false},
      {"31-byte MAC", "node-a", hex(nonce), good.substr(2), false},
      {"bad hex", "node-a", hex(nonce), good.substr(1) + "g", false},
      {"bad nonce", "node-a", "zz", good, false},
      {"unpaired PC", "node-x", hex(nonce), good, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(b->verify(r.client, challenge, r.nonce, r.mac).has_value(), r.ok) << r.name;
  }

  EXPECT_EQ(b->sign("node-x", "00").error(), "PC node-x is not paired");
  quellora_text::set_english(false);
  EXPECT_EQ(b->sign("node-x", "00").error(), "PC node-x belum dipasangkan");
  // The peer is paired here, so it is the odd-length challenge that is refused.
  EXPECT_EQ(b->sign("node-a", "0").error(), "challenge tidak sah");
  quellora_text::set_english(true);
  EXPECT_EQ(b->sign("node-a", "0").error(), "invalid challenge");
  // An empty challenge signs an empty challenge.
  auto empty = b->sign("node-a", "");
  ASSERT_TRUE(empty);
  // The signer is the client in this login, so node-b comes first even though it was the responder
  // when pairing.
  EXPECT_EQ(empty->mac,
            hex(quellora_pair::auth_mac(key, false, Bytes{}, decode(empty->nonce).value(), "node-b",
                                        "node-a")));
  EXPECT_FALSE(b->server_ok("node-x", "", empty->nonce, empty->server_mac));
  EXPECT_TRUE(b->server_ok("node-a", "", empty->nonce, empty->server_mac));
}

TEST_F(PairingTest, ConsoleLinesStripControlCharactersFromThePeerName) {
  testing::internal::CaptureStdout();
  b->on_request("node-a", "Desk\x1b[2J\n\tPC\xc2\x85\x7f");
  // ESC, newline, tab, U+0085 (the bytes c2 85) and DEL are dropped, while "[2J" stays as ordinary
  // text. The line is Indonesian although English is on: console lines don't follow the switch.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "pairing: Desk[2JPC minta dipasangkan; PIN tampil di UI PC ini\n");
  a.start(pin(), "node-b");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(a.take_reply(b->on_step("node-a", a.message)));
  ASSERT_EQ(say(b->on_confirm("node-a", a.confirm())), "paired node-b");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "pairing: dipasangkan dengan Desk[2JPC\n");
  // The stored name stays as the peer gave it.
  EXPECT_EQ(b->state().paired.at(0).name, "Desk\x1b[2J\n\tPC\xc2\x85\x7f");
  // Filtering goes by character, not by byte: 日 contains the byte 0x97, which would count as a
  // control code if read alone.
  EXPECT_EQ(printable("é ü 日本"), "é ü 日本");
}

TEST_F(PairingTest, StateShowsTheLivePinTheStoreAndTheOutgoingRecord) {
  testing::internal::CaptureStdout();
  b->on_request("node-a", "Desk");
  testing::internal::GetCapturedStdout();
  auto s = b->state();
  ASSERT_TRUE(s.incoming);
  EXPECT_EQ(s.incoming->from_id, "node-a");
  EXPECT_EQ(s.incoming->from_name, "Desk");
  EXPECT_EQ(s.incoming->pin.size(), 6u);
  clock.t += 119'999ms;
  EXPECT_TRUE(b->state().incoming);
  clock.t += 1ms;
  // The total is now exactly 120,000 ms, the first moment at which the PIN is no longer shown.
  EXPECT_FALSE(b->state().incoming);

  EXPECT_FALSE(b->outgoing_for("node-c"));
  b->set_outgoing("node-c", PairOutgoingState::failed, "no");
  EXPECT_EQ(b->outgoing_for("node-c"), PairOutgoingState::failed);
  // The record is about one peer, so asking for another id gives nothing even while a record
  // exists.
  EXPECT_FALSE(b->outgoing_for("node-d"));
  EXPECT_EQ(b->state().outgoing->error, "no");
  b->cancel();
  EXPECT_FALSE(b->state().outgoing);
  b->cancel();  // nothing pending: no change, no failure

  Key key;
  ASSERT_TRUE(b->store_key("node-c", "C", key));
  ASSERT_TRUE(b->unpair("node-c"));
  EXPECT_TRUE(b->state().paired.empty());
  // Removing a peer that was not stored counts as success.
  EXPECT_TRUE(b->unpair("never"));
}

TEST_F(PairingTest, StateListsStoredPeersWhoseKeyDoesNotDecode) {
  TempDir d;
  // The temporary stream closes at the end of this statement, so the file is complete before load
  // reads it.
  std::ofstream(d.path / "paired.json") << R"([{"id": "x", "name": "X", "key": "nothex"}])";
  auto p = Pairing::load("node-b", "Studio", d.path);
  ASSERT_EQ(p->state().paired.size(), 1u);
  EXPECT_EQ(p->state().paired[0].id, "x");
  // The list shows stored records as they are, and only asking for the key finds that it can't be
  // decoded.
  EXPECT_FALSE(p->key("x"));
}

TEST_F(PairingTest, LoadsFromTheConfigurationDirectory) {
  TempDir d;
  Key key;
  key.data()[5] = 5;
  // The pairing is a temporary that is gone after this line, so the key can reach the second load
  // only through the directory.
  ASSERT_TRUE(Pairing::load("node-x", "X", d.path)->store_key("node-a", "Desk", key));
  ::setenv("QUELLORA_CONFIG_DIR", d.path.c_str(), 1);
  auto p = Pairing::load("node-x", "X");
  ::unsetenv("QUELLORA_CONFIG_DIR");
  EXPECT_EQ(p->key("node-a"), key);
  EXPECT_EQ(p->own_id(), "node-x");
}

}  // namespace
