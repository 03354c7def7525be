#include "pairing/pairing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include "quellora_pair/pair.hpp"

#include <filesystem>

namespace {

namespace ev = quellora_protocol::event;
using namespace quellora;

struct Dir {
  Dir() {
    char t[] = "/tmp/quellora-pairing-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// A whole PIN round: this node as the initiator through the link, the other
// node's real responder on the far side; both end with the same key.
TEST(PairingLink, InitiatorThroughTheLinkPairsWithARealResponder) {
  Dir da, db;
  auto a = pair::Pairing::load("recv-a", "Receiver", da.path);
  auto b = pair::Pairing::load("send-b", "Sender", db.path);
  std::shared_ptr<sources::PairingLink> link = a;
  EXPECT_EQ(link->own_id(), "recv-a");

  ASSERT_TRUE(std::holds_alternative<ev::PairStarted>(b->on_request("recv-a", "Receiver")));
  auto incoming = b->state().incoming;
  ASSERT_TRUE(incoming);
  auto [exchange, message] = link->start_exchange(incoming->pin, "recv-a", "send-b");
  auto reply = b->on_step("recv-a", quellora_pair::hex(message));
  auto* r = std::get_if<ev::PairReply>(&reply);
  ASSERT_TRUE(r);
  auto done = exchange->finish(*quellora_pair::decode(r->msg), *quellora_pair::decode(r->confirm));
  ASSERT_TRUE(done) << done.error();
  auto confirmed = b->on_confirm("recv-a", quellora_pair::hex(done->second));
  ASSERT_TRUE(std::holds_alternative<ev::Paired>(confirmed));
  ASSERT_TRUE(link->store_key("send-b", "Sender", done->first));
  ASSERT_TRUE(b->key("recv-a") && link->key("send-b"));
  EXPECT_TRUE(*b->key("recv-a") == *link->key("send-b"));

  // The login proof made through the link checks out on the server, and the
  // server's proof checks out on the link.
  std::array<std::uint8_t, 16> challenge{};
  challenge.fill(0x5a);
  auto ch = quellora_pair::hex(challenge);
  auto signed_ = link->sign("send-b", ch);
  ASSERT_TRUE(signed_);
  auto ok = b->verify("recv-a", challenge, signed_->nonce, signed_->mac);
  ASSERT_TRUE(ok);
  auto* auth_ok = std::get_if<ev::AuthOk>(&*ok);
  ASSERT_TRUE(auth_ok);
  EXPECT_TRUE(link->server_ok("send-b", ch, signed_->nonce, auth_ok->mac));
  EXPECT_FALSE(link->server_ok("send-b", ch, signed_->nonce, std::string(64, '0')));

  // Both sides derive the same stream key from one key nonce.
  const std::string nonce = "000102030405060708090a0b0c0d0e0f";
  auto mine = link->media_key(*link->key("send-b"), nonce);
  auto theirs = b->stream_key("recv-a", *quellora_pair::decode(nonce));
  ASSERT_TRUE(mine && theirs);
  EXPECT_TRUE(*mine == *theirs);
  EXPECT_FALSE(b->stream_key("stranger", *quellora_pair::decode(nonce)));
}

TEST(PairingLink, AWrongPinFailsTheExchange) {
  Dir da, db;
  auto a = pair::Pairing::load("recv-a", "Receiver", da.path);
  auto b = pair::Pairing::load("send-b", "Sender", db.path);
  std::shared_ptr<sources::PairingLink> link = a;
  b->on_request("recv-a", "Receiver");
  std::string wrong = b->state().incoming->pin == "000000" ? "111111" : "000000";
  auto [exchange, message] = link->start_exchange(wrong, "recv-a", "send-b");
  auto reply = b->on_step("recv-a", quellora_pair::hex(message));
  auto* r = std::get_if<ev::PairReply>(&reply);
  ASSERT_TRUE(r);
  auto done = exchange->finish(*quellora_pair::decode(r->msg), *quellora_pair::decode(r->confirm));
  EXPECT_FALSE(done);
}

}  // namespace
