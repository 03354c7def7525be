#include "serve.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "control.hpp"
#include "env.hpp"
#include "identity.hpp"
#include "node.hpp"
#include "quellora_protocol/records.hpp"
#include "remote.hpp"
#include "tcp.hpp"
#include "version.hpp"

namespace quellora::serve {

std::string serve(std::uint32_t audio_buffer_ms) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Id and name.
  Identity me = resolve_identity(env::config_dir(), env::get("QUELLORA_NODE_ID"), host_name(),
                                 [](std::string_view key) { return mac_setting(key); });

  // The pairing state and the address-added peers are loaded here once they exist.

  quellora_protocol::NodeInfo info;
  info.id = me.id;
  info.name = me.name;
  info.os = "linux";
  info.version = version;
  info.protocol = 3;
  info.can_send = true;
  info.can_send_video = true;
  info.decoders = {quellora_protocol::Codec::hevc};
  info.audio_buffer_ms = audio_buffer_ms;

  std::printf("core   : %s (%s), kontrol ws://0.0.0.0:%u, media UDP %u\n", info.name.c_str(),
              info.os.c_str(), unsigned(env::control_port()), unsigned(env::media_port()));
  std::printf("decoder: %s\n", quellora_protocol::codec_list_text(info.decoders).c_str());
  std::fflush(stdout);

  // Discovery, the shared receive state and the source manager start here, in
  // that order, once they exist.

  auto node = std::make_shared<Node>(remote::Remote::load());
  node->info = std::move(info);
  node->name = me.name;
  // The frame-rate test, calibration and the OBS bridge join the node here.

  std::uint16_t port = env::control_port();
  auto listener = tcp::listen("0.0.0.0", port);
  if (!listener)
    return "buka port kontrol " + std::to_string(env::control_port()) + ": " + listener.error();

  // The route sampler starts before the accept loop once send routes exist.
  std::thread(accept_loop, std::move(*listener), node).detach();

  // The media receiver and the application event loop take the main thread
  // once they exist; until then it only waits.
  for (;;) ::pause();
}

}  // namespace quellora::serve
