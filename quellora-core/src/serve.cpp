/*
 * Builds the node from its parts and then keeps the process running. Identity and pairing come
 * first, since discovery, the source manager and the control server all need them. The parts are
 * then gathered in one shared Node, which the sampler and accept threads hold by shared pointer.
 * The main thread ends up parked, and a return happens only when the control port, the receive
 * side or the parking fails.
 */
#include "serve.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "config/env.hpp"
#include "config/identity.hpp"
#include "config/remote.hpp"
#include "control/server.hpp"
#include "net/tcp.hpp"
#include "node.hpp"
#include "quellora_protocol/records.hpp"
#include "quellora_thread/thread.hpp"
#include "recv/recv.hpp"
#include "recv/shared.hpp"
#include "send/routes.hpp"
#include "sources/manager.hpp"
#include "version.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace quellora::serve {

std::string serve(std::uint32_t audio_buffer_ms) {
  // Line buffering makes each log line appear at its newline even when standard output is a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Id and name.
  auto config = env::config_dir();
  Identity me = resolve_identity(config, env::get("QUELLORA_NODE_ID"), host_name(),
                                 [](std::string_view key) { return mac_setting(key); });

  auto pairing = pair::Pairing::load(me.id, me.name);
  std::shared_ptr<peers::ManualPeers> manual = peers::ManualPeers::load(config);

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

  // Discovery is optional: when it does not start, the pointer stays null, the node runs on, and
  // the peer list below holds only what the manual peers supply.
  std::shared_ptr<quellora_discovery::Discovery> discovery;
  if (auto started = quellora_discovery::Discovery::start(info, env::control_port())) {
    discovery = std::move(*started);
  } else {
    std::fprintf(stderr, "discovery mati: %s\n", started.error().c_str());
    std::fflush(stderr);
  }

  auto receive_shared = recv::ReceiveShared::create(audio_buffer_ms);
  // The virtual devices come back now and after every restart of the sound server.
  virtual_audio::keep();

  sources::Deps deps;
  deps.path = config / "sources.json";
  deps.own_id = info.id;
  deps.receive = receive_shared;
  deps.pairing = pairing;
  // Called whenever the manager needs the peers, so each call merges the current discovery result.
  // The captured shared pointers keep both lists alive as long as the manager holds this function.
  deps.peers = [manual, discovery] {
    std::vector<quellora_protocol::Peer> discovered;
    if (discovery) discovered = discovery->peers();
    return manual->merge(discovered);
  };
  // Copied here because info is moved into the node further down and must not be read after that.
  deps.decoders = info.decoders;
  deps.control_port = [] { return env::control_port(); };
  deps.media_port = [] { return env::media_port(); };
  deps.ensure_device = [](const std::string& name) { return virtual_audio::ensure_device(name); };
  auto manager = sources::Manager::start(std::move(deps));

  auto node = std::make_shared<Node>(remote::Remote::load());
  node->info = std::move(info);
  node->name = pairing->own_name();
  node->pairing = pairing;
  node->stream_key = [pairing](const std::string& peer, std::span<const std::uint8_t> nonce) {
    return pairing->stream_key(peer, nonce);
  };
  node->receive_shared = receive_shared;
  node->sources = manager;
  node->discovery = discovery;
  node->manual = manual;
  node->fps = std::make_shared<fps::FpsTest>(config);
  node->calibration = std::make_shared<calibrate::Calibration>();
  node->send_parts = real_send_parts(node->calibration->recorder());
  node->obs = obs::Obs::load();  // its thread starts when enabled

  std::uint16_t port = env::control_port();
  // The port is opened before the threads start, so a port already in use ends serve with an error
  // text instead of leaving a node that nobody can control.
  auto listener = tcp::listen("0.0.0.0", port);
  if (!listener)
    return "buka port kontrol " + std::to_string(env::control_port()) + ": " + listener.error();

  // The thread is detached because sample_routes never returns. Its captured node pointer keeps
  // the routes and the heard map alive, which is why the inner lambda can hold a plain reference.
  quellora_thread::start("sampel-rute", [node] {
    sample_routes(
        node->routes,
        [&node = *node](std::uint64_t conn) -> std::optional<Instant> {
          std::lock_guard lock(node.heard_mutex);
          // A connection missing from the map gives no time, which tells the silence rule that it
          // is gone.
          auto it = node.heard.find(conn);
          if (it == node.heard.end()) return std::nullopt;
          return it->second;
        },
        *steady_clock());
  }).detach();
  // The listener is moved into the thread, which then owns it; mutable is needed to move it on
  // into accept_loop.
  quellora_thread::start("kontrol-dengar", [listener = std::move(*listener), node]() mutable {
    accept_loop(std::move(listener), node);
  }).detach();

  if (auto started = recv::start(env::media_port(), receive_shared, false); !started)
    return started.error();
  if (auto parked = recv::park_main(); !parked) return parked.error();
  // pause returns after every handled signal, so the loop is what keeps serve from running off its
  // end.
  for (;;) ::pause();
}

}  // namespace quellora::serve
