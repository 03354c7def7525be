// set_obs and obs_command through the dispatch, against a fake OBS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "control/dispatch.hpp"
#include "obs/fake_obs.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_test/temp_dir.hpp"
#include "quellora_test/wait.hpp"
#include "quellora_text/text.hpp"

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using namespace std::chrono_literals;

TEST(ObsDispatch, SetObsAndObsCommand) {
  // Declared first and so destroyed last, after the node. The variable is set before the load()
  // calls below.
  quellora_test::TempDir dir;
  ::setenv("QUELLORA_CONFIG_DIR", dir.path().c_str(), 1);
  quellora_text::set_english(true);
  quellora::serve::Node node(quellora::remote::Remote::load());
  node.obs = quellora::obs::Obs::load();
  quellora::serve::ClientAccess local;
  local.trusted = true;

  // Holding Hello back keeps the bridge unconnected until release(), so the refusal checked below
  // does not depend on timing.
  quellora_test::FakeObs server({.password = "pw", .held = true});
  proto::Event e = quellora::serve::guarded(rq::SetObs{true, server.port, "pw"}, node, local);
  auto* state = std::get_if<ev::Obs>(&e);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_TRUE(state->has_password);
  // The reply may say that a password is set but must not contain it.
  EXPECT_EQ(proto::write_compact(e).find("\"pw\""), std::string::npos);

  // Before the connection stands, a command is refused with the bridge's text.
  auto refused =
      quellora::serve::guarded(rq::ObsCommand{proto::obs_action::StartRecord{}}, node, local);
  ASSERT_TRUE(std::get_if<ev::Error>(&refused));
  EXPECT_EQ(std::get<ev::Error>(refused).message, "OBS is not connected");
  server.release();

  ASSERT_TRUE(quellora_test::eventually([&] { return node.obs->state().connected; }, 10s));
  // The reply comes when the command is queued, not when OBS has carried it out, so the recording
  // state is waited for separately.
  auto queued =
      quellora::serve::guarded(rq::ObsCommand{proto::obs_action::StartRecord{}}, node, local);
  ASSERT_TRUE(std::get_if<ev::Obs>(&queued));
  EXPECT_TRUE(quellora_test::eventually([&] { return node.obs->state().recording; }, 5s));
  // `server` is declared after `node` and would otherwise be destroyed first.
  node.obs.reset();  // joins the OBS thread while the server still runs
}
