#include "serve.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include "control.hpp"
#include "env.hpp"
#include "identity.hpp"
#include "node.hpp"
#include "quellora_protocol/records.hpp"
#include "recv.hpp"
#include "remote.hpp"
#include "tcp.hpp"
#include "version.hpp"

namespace quellora::serve {

std::string serve(std::uint32_t audio_buffer_ms) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Id and name.
  auto config = env::config_dir();
  Identity me = resolve_identity(config, env::get("QUELLORA_NODE_ID"), host_name(),
                                 [](std::string_view key) { return mac_setting(key); });

  // The pairing state is loaded here, before the address-added peers, once it exists.
  auto manual = peers::ManualPeers::load(config);

  quellora_protocol::NodeInfo info;
  info.id = me.id;
  info.name = me.name;
  info.os = "linux";
  info.version = version;
  info.protocol = 3;
  info.can_send = true;
  info.can_send_video = true;
  info.decoders = recv::decoders();
  info.audio_buffer_ms = audio_buffer_ms;

  std::printf("core   : %s (%s), kontrol ws://0.0.0.0:%u, media UDP %u\n", info.name.c_str(),
              info.os.c_str(), unsigned(env::control_port()), unsigned(env::media_port()));
  std::printf("decoder: %s\n", quellora_protocol::codec_list_text(info.decoders).c_str());
  std::fflush(stdout);

  std::unique_ptr<quellora_discovery::Discovery> discovery;
  if (auto started = quellora_discovery::Discovery::start(info, env::control_port())) {
    discovery = std::move(*started);
  } else {
    std::fprintf(stderr, "discovery mati: %s\n", started.error().c_str());
    std::fflush(stderr);
  }

  auto receive = recv::ReceiveShared::create(audio_buffer_ms);

  // The source manager starts here (its threads with it) once it exists.

  auto node = std::make_shared<Node>(remote::Remote::load());
  node->info = std::move(info);
  node->name = me.name;
  node->receive = std::move(receive);
  node->discovery = std::move(discovery);
  node->manual = std::move(manual);
  node->fps = std::make_shared<fps::FpsTest>(config);
  node->calibration = std::make_shared<calibrate::Calibration>();
  // The OBS bridge joins the node here (its thread starts when enabled).

  std::uint16_t port = env::control_port();
  auto listener = tcp::listen("0.0.0.0", port);
  if (!listener)
    return "buka port kontrol " + std::to_string(env::control_port()) + ": " + listener.error();

  // The route sampler starts before the accept loop once send routes exist.
  std::thread(accept_loop, std::move(*listener), node).detach();

  if (auto r = recv::start(env::media_port(), node->receive, false); !r) return r.error();
  auto loop = recv::park_main();
  return loop ? std::string() : loop.error();
}

}  // namespace quellora::serve
