/*
 * Runs the control server's request dispatcher inside the test process: a test builds a
 * ClientAccess for one kind of connection, passes it to guarded() with a request and a real Node,
 * and checks the event that comes back. guarded() can change that ClientAccess, so consecutive
 * requests on the same object behave like one connection that logs in, gets refused or loses its
 * standing. Refusals are compared word for word in English and Indonesian, which makes the
 * language setting state shared by all tests here. The fixture therefore resets the language
 * before and after each test and keeps the configuration in a temporary directory.
 */
#include "control/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <variant>

#include "quellora_test/temp_dir.hpp"
#include "quellora_text/text.hpp"

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using quellora::serve::ClientAccess;
using quellora::serve::guarded;

namespace {

// A node with its own configuration directory and phone control switched on.
class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUELLORA_CONFIG_DIR", dir_.path().c_str(), 1);
    // The expected texts are English unless a test switches the language itself.
    quellora_text::set_english(true);
    // Remote::load() is given no path, so the environment variable has to name the temporary
    // directory before this line runs.
    node_ = std::make_shared<quellora::serve::Node>(quellora::remote::Remote::load());
    // The name is quoted in the "not paired" refusal, so the expected texts below contain "Studio"
    // too.
    node_->name = "Studio";
    node_->info.id = "studio";
    node_->info.name = "Studio";
    node_->info.audio_buffer_ms = 120;
    // The first argument switches phone control on, the second asks for no token reset. A fatal
    // failure here makes googletest skip the test body, so no phone test runs without a usable
    // token.
    ASSERT_TRUE(node_->remote.set(true, false));
  }
  // The language is not part of the node and outlives it. A test that ends in Indonesian would
  // otherwise change the texts seen by the test that follows.
  void TearDown() override { quellora_text::set_english(true); }

  // Sets up a standing directly, without a login request. The three flags are independent, so a
  // connection can be peer and phone at once, and with all three false it is a stranger.
  ClientAccess connection(bool trusted, bool peer, bool phone) {
    ClientAccess a;
    a.trusted = trusted;
    if (peer) a.peer = "other-pc";
    if (phone) {
      a.phone = true;
      // The phone standing is tied to the token that is current now. Once the node's token is
      // reset, a standing built earlier no longer matches and is withdrawn at its next request.
      a.phone_token = node_->remote.saved().token;
    }
    return a;
  }

  // The reply's error text, or "<kind>" for any other event.
  std::string reply(const proto::Request& r, ClientAccess& a) {
    // A success comes back in angle brackets and a refusal as plain text, so a test can tell them
    // apart by the first character alone.
    proto::Event e = guarded(r, *node_, a);
    if (auto* err = std::get_if<ev::Error>(&e)) return err->message;
    // The prefix keeps a failed login distinct from an ordinary error, even if both carried the
    // same message.
    if (auto* failed = std::get_if<ev::AuthFailed>(&e)) return "auth_failed: " + failed->message;
    return "<" + std::string(proto::kind_name(e)) + ">";
  }

  // Declared before node_ because members are destroyed in reverse order: the fixture lets go of
  // its node before the directory is removed.
  quellora_test::TempDir dir_;
  std::shared_ptr<quellora::serve::Node> node_;
};

// Refusal texts in pairs, English and Indonesian. The matrix test translates an expected English
// text by looking for an exact match, so both halves of a pair have to change together.
const std::string local_en = "this command only works from this PC itself";
const std::string phone_en =
    "from a phone you can only turn existing sources on or off and adjust their sync";
const std::string unpaired_en =
    "this PC (Studio) is not paired with that PC yet; pair them from the PC list first";
const std::string local_id = "perintah ini hanya dari PC ini sendiri";
const std::string phone_id =
    "dari HP hanya bisa menyalakan, mematikan, dan mengatur sync sumber yang sudah ada";
const std::string unpaired_id =
    "PC ini (Studio) belum dipasangkan dengan PC itu; pasangkan dulu dari daftar PC";

}  // namespace

// access() sees nothing but the request, and its class follows from the kind, so
// default-constructed requests are enough for this table.
TEST_F(Dispatch, AccessClassTable) {
  using quellora::serve::Access;
  constexpr auto open = Access::open, local = Access::local_only, phone = Access::phone_capable,
                 save = Access::save, general = Access::general;
  struct Case {
    proto::Request request;
    Access cls;
  };
  // Every request kind, each with its class.
  const std::vector<Case> cases = {
      {rq::Hello{}, open},
      {rq::ListSources{}, general},
      {rq::ListPeers{}, general},
      {rq::StartSend{}, general},
      {rq::StopRoute{}, general},
      {rq::RequestKeyframe{}, general},
      {rq::SetAudioBuffer{}, general},
      {rq::ListOutputs{}, general},
      {rq::ListSourceConfigs{}, general},
      {rq::SaveSource{}, save},
      {rq::RemoveSource{}, general},
      {rq::ListenSource{}, phone},
      {rq::ShowSourceWindow{}, phone},
      {rq::FpsStart{}, general},
      {rq::FpsMark{}, general},
      {rq::InstallAudioDriver{}, general},
      {rq::InstallMonitorDriver{}, general},
      {rq::CalibrateStart{}, general},
      {rq::CalibrateOpen{}, general},
      {rq::SetObs{}, local},
      {rq::ObsCommand{}, phone},
      {rq::RemoteAuth{}, open},
      {rq::SetRemote{}, local},
      {rq::Shutdown{}, local},
      {rq::SetLanguage{}, local},
      {rq::AddPeer{}, local},
      {rq::RemovePeer{}, local},
      {rq::RemoveVirtualDevice{}, general},
      {rq::Auth{}, open},
      {rq::PairRequest{}, open},
      {rq::PairStep{}, open},
      {rq::PairConfirm{}, open},
      {rq::PairBegin{}, local},
      {rq::PairPin{}, local},
      {rq::PairCancel{}, local},
      {rq::Unpair{}, local},
      {rq::SignAuth{}, local},
  };
  // Holds the variant index of each request seen so far, which identifies its kind whatever the
  // field values are.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    // insert() reports false for an index already present, so a kind listed twice fails here
    // instead of hiding a kind that was left out.
    EXPECT_TRUE(kinds.insert(c.request.index()).second) << proto::kind_name(c.request);
    EXPECT_EQ(quellora::serve::access(c.request), c.cls) << proto::kind_name(c.request);
  }
  // With duplicates ruled out, equal counts mean the table covers the whole variant. A newly added
  // request kind fails here until it gets a row and thereby a deliberate class.
  EXPECT_EQ(kinds.size(), std::variant_size_v<proto::Request>);
  // The literal also catches a kind removed together with its row, when the line above would still
  // compare equal.
  EXPECT_EQ(kinds.size(), 37u);
}

// One request stands for each access class: hello for open, set_language for local_only,
// list_peers for general, listen_source for phone_capable and save_source for save. Five rows,
// five connections and two languages give 50 replies.
TEST_F(Dispatch, ClassByConnectionMatrixInBothLanguages) {
  // These two texts prove admission, not refusal: the request passed the access check and then met
  // a node that cannot carry it out.
  const std::string listen_na = "listen_source is not available on this node yet";
  const std::string save_na = "save_source is not available on this node yet";
  // The five texts in a row follow the order of the connections array in the loop below, so
  // reordering one means reordering the other. The fourth column shows that peer standing adds to
  // phone standing: list_peers is refused to a phone but answered to a phone that is also a peer.
  struct Row {
    proto::Request request;
    // trusted, peer, phone, phone + peer, none
    std::array<std::string, 5> en;
  } rows[] = {
      {rq::Hello{}, {"<info>", "<info>", "<info>", "<info>", "<info>"}},
      {rq::SetLanguage{"en"}, {"<info>", local_en, local_en, local_en, local_en}},
      {rq::ListPeers{}, {"<peers>", "<peers>", phone_en, "<peers>", unpaired_en}},
      {rq::ListenSource{"s1", true}, {listen_na, listen_na, listen_na, listen_na, unpaired_en}},
      {rq::SaveSource{}, {save_na, save_na, phone_en, save_na, unpaired_en}},
  };
  for (bool english : {true, false}) {
    for (auto& row : rows) {
      // Built anew for each row, because guarded() may alter a standing and one row must not
      // affect the next.
      ClientAccess connections[] = {connection(true, false, false), connection(false, true, false),
                                    connection(false, false, true), connection(false, true, true),
                                    connection(false, false, false)};
      for (int i = 0; i < 5; ++i) {
        // Set before every single request, because the set_language row really switches to English
        // on the trusted connection. Setting it once per round would leave the rest of the
        // Indonesian round in English.
        quellora_text::set_english(english);
        std::string want = row.en[static_cast<std::size_t>(i)];
        // Replies such as "<info>" name an event kind and are the same in both languages, so they
        // pass through untranslated.
        if (!english) {
          if (want == local_en) want = local_id;
          if (want == phone_en) want = phone_id;
          if (want == unpaired_en) want = unpaired_id;
          if (want == listen_na) want = "listen_source belum tersedia di node ini";
          if (want == save_na) want = "save_source belum tersedia di node ini";
        }
        EXPECT_EQ(reply(row.request, connections[i]), want)
            << proto::kind_name(row.request) << " connection " << i << " english " << english;
      }
    }
  }
}

TEST_F(Dispatch, PhoneLoginAndItsRevocation) {
  // Starts as a stranger; the same object is used up to the reset, so what the login and the reset
  // do to it can be followed step by step.
  ClientAccess phone = connection(false, false, false);
  EXPECT_EQ(reply(rq::RemoteAuth{"wrong"}, phone),
            "auth_failed: this link is no longer valid, or phone control is off. Scan the QR code "
            "in Quellora Settings again.");
  EXPECT_FALSE(phone.phone);
  // Copied, so that the old token can still be tried after the reset.
  std::string token = node_->remote.saved().token;
  EXPECT_EQ(reply(rq::RemoteAuth{token}, phone), "<info>");
  EXPECT_TRUE(phone.phone);
  EXPECT_EQ(phone.phone_token, token);
  // list_sources is in the general class. The phone refusal, rather than the "not paired" one,
  // shows that the login took effect and grants phone standing but no more.
  EXPECT_EQ(reply(rq::ListSources{}, phone), phone_en);

  // A reset takes the standing away at the next request.
  ASSERT_TRUE(node_->remote.set(std::nullopt, true));
  // listen_source is open to phones, so this refusal can only come from the lost standing. The
  // nullopt above left the on/off switch alone and the true asked for a new token.
  EXPECT_EQ(reply(rq::ListenSource{"s1", true}, phone), unpaired_en);
  EXPECT_FALSE(phone.phone);
  EXPECT_FALSE(phone.phone_token);
  // Twelve characters is the length of "auth_failed:", so this checks the kind of answer and not
  // its wording.
  EXPECT_EQ(reply(rq::RemoteAuth{token}, phone).substr(0, 12), "auth_failed:");

  // Switching phone control off does the same.
  ClientAccess again = connection(false, false, false);
  // The new token works without switching phone control on again, so the reset did not turn it
  // off.
  EXPECT_EQ(reply(rq::RemoteAuth{node_->remote.saved().token}, again), "<info>");
  ASSERT_TRUE(node_->remote.set(false, false));
  EXPECT_EQ(reply(rq::ObsCommand{}, again), unpaired_en);
  quellora_text::set_english(false);
  // Even the token that is saved now is refused while phone control is off.
  EXPECT_EQ(reply(rq::RemoteAuth{node_->remote.saved().token}, again),
            "auth_failed: alamat ini sudah tidak berlaku, atau kontrol dari HP dimatikan. Pindai "
            "lagi kode QR di Settings Quellora.");
}

// The accepted range is 20 to 1000 ms. For example, 5 becomes 20 and 5000 becomes 1000, while 20
// and 120 stay as they are.
TEST_F(Dispatch, AudioBufferIsClamped) {
  ClientAccess local = connection(true, false, false);
  for (auto [ms, want] : {std::pair{5u, 20u}, {20u, 20u}, {120u, 120u}, {5000u, 1000u}}) {
    proto::Event e = guarded(rq::SetAudioBuffer{ms}, *node_, local);
    auto* info = std::get_if<ev::Info>(&e);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audio_buffer_ms, want);
    // The reply alone could show a clamped value that was never stored, so the node's own copy is
    // checked as well.
    EXPECT_EQ(node_->info_copy().audio_buffer_ms, want);
  }
}

// The rows run in order on one shared setting. "ID" right after "id" ends in English, so the code
// is compared with its case; the second "id" goes back to Indonesian so that "en" has something to
// change.
TEST_F(Dispatch, LanguageSwitch) {
  ClientAccess local = connection(true, false, false);
  for (auto [lang, english] :
       {std::pair{"id", false}, {"ID", true}, {"id", false}, {"en", true}, {"", true}}) {
    EXPECT_EQ(reply(rq::SetLanguage{lang}, local), "<info>");
    EXPECT_EQ(quellora_text::english(), english) << lang;
  }
}

// The node has no routes here, so route 7 and the source "src" cannot be found.
TEST_F(Dispatch, FixedAnswers) {
  ClientAccess local = connection(true, false, false);
  EXPECT_EQ(reply(rq::StopRoute{7}, local), "route 7 does not exist");
  // Unlike stop_route, a keyframe request for an unknown route is no error; it is answered with
  // the route list.
  EXPECT_EQ(reply(rq::RequestKeyframe{7}, local), "<routes>");
  EXPECT_EQ(reply(rq::InstallMonitorDriver{}, local),
            "the virtual monitor is only available on Windows");
  EXPECT_EQ(reply(rq::CalibrateStart{"src", 10}, local),
            "that source is not sending from this PC; turn it on first");
  EXPECT_EQ(reply(rq::StartSend{}, local), "start_send is not available on this node yet");
  EXPECT_EQ(reply(rq::ListSourceConfigs{}, local), "<source_configs>");
  EXPECT_EQ(reply(rq::ListOutputs{}, local), "<outputs>");
  // Neither a new on/off state nor a reset is asked for, so this reads the phone control state
  // without changing it.
  EXPECT_EQ(reply(rq::SetRemote{std::nullopt, false}, local), "<remote>");
  quellora_text::set_english(false);
  EXPECT_EQ(reply(rq::StopRoute{7}, local), "route 7 tidak ada");
  EXPECT_EQ(reply(rq::InstallMonitorDriver{}, local), "monitor virtual hanya ada di Windows");
  EXPECT_EQ(reply(rq::CalibrateStart{"src", 10}, local),
            "sumber itu tidak sedang mengirim dari PC ini; nyalakan dulu");
}

TEST_F(Dispatch, LoginAndPairingRequestsReachThePairingState) {
  // The fixture leaves pairing unset, so a test that needs it loads it here, from the same
  // temporary directory.
  node_->pairing = quellora::pair::Pairing::load("studio", "Studio", dir_.path());
  ClientAccess stranger = connection(false, false, false);
  const std::string failed =
      "auth_failed: authentication failed: that PC is not paired, or its key differs";
  // The identifier belongs to no paired PC. The two-digit values further down get the same text,
  // so the answer does not reveal which part of the login was wrong.
  EXPECT_EQ(reply(rq::Auth{"other-pc", std::string(32, '0'), std::string(64, '0')}, stranger),
            failed);
  EXPECT_FALSE(stranger.peer);

  // A failed login leaves an earlier one in place.
  ClientAccess peer = connection(false, true, false);
  EXPECT_EQ(reply(rq::Auth{"third-pc", "00", "00"}, peer), failed);
  EXPECT_EQ(peer.peer, "other-pc");

  ClientAccess local = connection(true, false, false);
  // Cancelling with no pairing under way is accepted and returns the current pairing state.
  EXPECT_EQ(reply(rq::PairCancel{}, local), "<pairing>");
  // Checks just that some error text comes back, since event kinds start with an angle bracket;
  // the wording is left open.
  EXPECT_NE(reply(rq::SignAuth{"unknown-pc", std::string(32, 'a')}, local).front(), '<');
  // The reply may be any other text: the point is that unpair has a handler on this node.
  EXPECT_NE(reply(rq::Unpair{"unknown-pc"}, local), "unpair is not available on this node yet");
  // pair_request is in the open class, as it has to be: the PC that sends it is by definition not
  // paired yet.
  EXPECT_EQ(reply(rq::PairRequest{"other-pc", "Other"}, stranger), "<pair_started>");
  // A pairing that was begun and then cancelled must leave nobody in the paired list.
  proto::Event state = guarded(rq::PairCancel{}, *node_, local);
  ASSERT_TRUE(std::holds_alternative<ev::Pairing>(state));
  EXPECT_TRUE(std::get<ev::Pairing>(state).paired.empty());

  quellora_text::set_english(false);
  EXPECT_EQ(reply(rq::Auth{"other-pc", "00", "00"}, stranger),
            "auth_failed: autentikasi gagal: PC itu belum dipasangkan, atau kuncinya beda");
}

TEST_F(Dispatch, CalibrationNeedsARunningRouteWithTheTag) {
  // The calibration gets its waiting as a function, and an empty one lets its steps run without
  // real delays.
  node_->calibration = std::make_shared<quellora::calibrate::Calibration>(
      [](std::chrono::seconds) {});  // no waiting in the test
  ClientAccess local = connection(true, false, false);
  {
    // The block limits the lock to the change of the list, so the mutex is free again when the
    // request below is handled.
    std::lock_guard lock(node_->routes.mutex);
    // Tag and number fit the request below, so its refusal can come from nothing but the failed
    // state.
    quellora::serve::SendRoute failed;
    failed.tag = "src";
    failed.state = proto::RouteState::failed;
    failed.video_route = 10;
    node_->routes.list.push_back(std::move(failed));
  }
  EXPECT_EQ(reply(rq::CalibrateStart{"src", 10}, local),
            "that source is not sending from this PC; turn it on first");
  {
    std::lock_guard lock(node_->routes.mutex);
    // Same tag, default state and video_route 12. The unchanged request is now accepted although
    // the failed entry still stands first in the list, so the search goes past routes that are not
    // usable.
    quellora::serve::SendRoute running;
    running.tag = "src";
    running.video_route = 12;
    node_->routes.list.push_back(std::move(running));
  }
  EXPECT_EQ(reply(rq::CalibrateStart{"src", 10}, local), "<calibration>");
  std::lock_guard lock(node_->routes.mutex);
  node_->routes.list.clear();
}
