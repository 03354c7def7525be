/*
 * Answers one control request with exactly one event. A request first has its connection's phone
 * login tested again, is then admitted or refused by the access class of its kind, and only then
 * reaches the handler chosen by its type. Handlers work on the shared node and on the connection's
 * own access record, which the login handlers change for the requests that follow. Failures of the
 * operations become error events, and most successful changes are answered with the fresh state
 * they affect.
 */
#include "control/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "control/state_events.hpp"
#include "platform/outputs.hpp"
#include "platform/platform.hpp"
#include "quellora_text/text.hpp"
#include "quellora_thread/thread.hpp"
#include "virtual_audio/virtual_audio.hpp"

namespace quellora::serve {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
namespace ev = quellora_protocol::event;
using proto::Event;
using quellora_text::pick;

namespace {

Event error(std::string text) { return ev::Error{std::move(text)}; }

// What a handler needs besides the request.
struct Context {
  // References only: a Context lives on the stack of guarded() for one call, so work that outlives
  // the handler must copy what it needs, as the Shutdown handler does.
  Node& node;
  ClientAccess& access;
  const proto::Request& request;
};

// ---- One place per request kind: its access class, then its handler. ----

constexpr Access class_of(const rq::Hello&) { return Access::open; }
Event handle(const rq::Hello&, Context& c) { return info_event(c.node); }

constexpr Access class_of(const rq::ListSources&) { return Access::general; }
Event handle(const rq::ListSources&, Context&) {
  ev::Sources out;
  // The event derives from the plain record, so assigning through the base reference fills the
  // record part and leaves the event type around it. The outputs and remote replies are built the
  // same way.
  static_cast<proto::Sources&>(out) = platform::sources();
  return out;
}

constexpr Access class_of(const rq::ListPeers&) { return Access::general; }
Event handle(const rq::ListPeers&, Context& c) { return peers(c.node); }

constexpr Access class_of(const rq::StartSend&) { return Access::general; }
Event handle(const rq::StartSend& r, Context& c) {
  // An empty start function means this node has no sending part, so the request is turned down
  // before a route is touched.
  if (!c.node.send_parts.start) return not_available(c.request);
  // The route code gets the caller's identity as a separate value: whether it is trusted, its
  // logged-in peer, its connection number and its address. These come from the connection, not
  // from fields of the request.
  Requester from{c.access.trusted, c.access.peer, c.access.conn, c.access.ip};
  return start_send(c.node.routes, c.node.send_parts, r, from, c.node.stream_key);
}

constexpr Access class_of(const rq::StopRoute&) { return Access::general; }
Event handle(const rq::StopRoute& r, Context& c) {
  if (auto stopped = stop_route(c.node.routes, r.id); !stopped) return error(stopped.error());
  return routes(c.node);
}

constexpr Access class_of(const rq::RequestKeyframe&) { return Access::general; }
Event handle(const rq::RequestKeyframe& r, Context& c) {
  request_keyframe(c.node.routes, r.id);
  return routes(c.node);
}

constexpr Access class_of(const rq::SetAudioBuffer&) { return Access::general; }
Event handle(const rq::SetAudioBuffer& r, Context& c) {
  // Out-of-range values are pulled to the nearest limit, not refused: 5 becomes 20 and 5000
  // becomes 1000. The reply's info shows what was really stored.
  std::uint32_t ms = std::clamp<std::uint32_t>(r.ms, 20, 1000);
  // The value lives in two places, the receiving side's shared state and the node info that
  // clients are told. Both must get the same clamped number; a node without a receiving side
  // updates only the info.
  if (c.node.receive_shared) c.node.receive_shared->audio_buffer_ms = ms;
  {
    // The lock ends with this block, before info_event is called on the same node.
    std::lock_guard lock(c.node.info_mutex);
    c.node.info.audio_buffer_ms = ms;
  }
  return info_event(c.node);
}

Event output_list() {
  ev::Outputs out;
  static_cast<proto::Outputs&>(out) = outputs::list();
  return out;
}

constexpr Access class_of(const rq::ListOutputs&) { return Access::general; }
Event handle(const rq::ListOutputs&, Context&) { return output_list(); }

constexpr Access class_of(const rq::ListSourceConfigs&) { return Access::general; }
Event handle(const rq::ListSourceConfigs&, Context& c) { return source_configs(c.node); }

// A source manager operation, then the saved sources with their status.
Event with_sources(Context& c,
                   const std::function<std::expected<void, std::string>(sources::Manager&)>& op) {
  // Common path of the source handlers: a missing manager gives the not-available reply, a failed
  // operation gives its own error text, and only success returns the source list. The operation
  // can therefore use its Manager reference without a null test.
  if (!c.node.sources) return not_available(c.request);
  if (auto done = op(*c.node.sources); !done) return error(done.error());
  return source_configs(c.node);
}

// The only kind in the save class. For a phone, admission looks at the content of the request as
// well as its kind, through phone_may_save; by the time the handler runs, that decision has been
// made.
constexpr Access class_of(const rq::SaveSource&) { return Access::save; }
Event handle(const rq::SaveSource& r, Context& c) {
  return with_sources(c, [&](sources::Manager& m) { return m.save(r.source); });
}

constexpr Access class_of(const rq::RemoveSource&) { return Access::general; }
Event handle(const rq::RemoveSource& r, Context& c) {
  return with_sources(c, [&](sources::Manager& m) { return m.remove(r.id); });
}

constexpr Access class_of(const rq::ListenSource&) { return Access::phone_capable; }
Event handle(const rq::ListenSource& r, Context& c) {
  return with_sources(c, [&](sources::Manager& m) { return m.listen(r.id, r.on); });
}

constexpr Access class_of(const rq::ShowSourceWindow&) { return Access::phone_capable; }
Event handle(const rq::ShowSourceWindow& r, Context& c) {
  return with_sources(c, [&](sources::Manager& m) { return m.show_window(r.id); });
}

constexpr Access class_of(const rq::FpsStart&) { return Access::general; }
Event handle(const rq::FpsStart& r, Context& c) {
  if (!c.node.fps) return not_available(c.request);
  if (auto started = c.node.fps->start(r.process); !started) return error(started.error());
  return fps_event(c.node);
}

constexpr Access class_of(const rq::FpsMark&) { return Access::general; }
Event handle(const rq::FpsMark& r, Context& c) {
  if (!c.node.fps) return not_available(c.request);
  if (auto marked = c.node.fps->mark(r.label); !marked) return error(marked.error());
  return fps_event(c.node);
}

constexpr Access class_of(const rq::InstallAudioDriver&) { return Access::general; }
Event handle(const rq::InstallAudioDriver&, Context&) {
  if (auto done = virtual_audio::install(); !done) return error(done.error());
  return output_list();
}

constexpr Access class_of(const rq::InstallMonitorDriver&) { return Access::general; }
Event handle(const rq::InstallMonitorDriver&, Context&) {
  return error(pick("the virtual monitor is only available on Windows",
                    "monitor virtual hanya ada di Windows"));
}

// Calibration measures a running send route of this node, found by its tag.
constexpr Access class_of(const rq::CalibrateStart&) { return Access::general; }
Event handle(const rq::CalibrateStart& r, Context& c) {
  // The route number is copied out under the lock, so the calibration below starts without holding
  // the routes mutex. Only a route that is running counts: a matching tag in another state is
  // passed over and the search goes on.
  std::optional<std::uint16_t> video_route;
  {
    std::lock_guard lock(c.node.routes.mutex);
    for (auto& route : c.node.routes.list) {
      if (route.tag == r.tag && route.state == proto::RouteState::running) {
        video_route = route.video_route;
        break;
      }
    }
  }
  if (!video_route)
    return error(pick("that source is not sending from this PC; turn it on first",
                      "sumber itu tidak sedang mengirim dari PC ini; nyalakan dulu"));
  // Tested after the route search, so a caller with no running route hears about that first, even
  // on a node without calibration.
  if (!c.node.calibration) return not_available(c.request);
  if (auto started =
          calibrate::Calibration::start(c.node.calibration, r.tag, *video_route, r.seconds);
      !started)
    return error(started.error());
  return calibration_event(c.node);
}

constexpr Access class_of(const rq::CalibrateOpen&) { return Access::general; }
Event handle(const rq::CalibrateOpen& r, Context& c) {
  if (!c.node.calibration) return not_available(c.request);
  if (auto opened = calibrate::open(r.process); !opened) return error(opened.error());
  return calibration_event(c.node);
}

constexpr Access class_of(const rq::SetObs&) { return Access::local_only; }
Event handle(const rq::SetObs& r, Context& c) {
  if (!c.node.obs) return not_available(c.request);
  auto state = c.node.obs->configure(r.enabled, r.port, r.password);
  if (!state) return error(state.error());
  // The reply is built from the state that configure() returned, whereas ObsCommand below asks the
  // node for its state.
  return obs_event(*state);
}

constexpr Access class_of(const rq::ObsCommand&) { return Access::phone_capable; }
Event handle(const rq::ObsCommand& r, Context& c) {
  if (!c.node.obs) return not_available(c.request);
  if (auto queued = c.node.obs->command(r.action); !queued) return error(queued.error());
  return obs_event(c.node);
}

constexpr Access class_of(const rq::RemoteAuth&) { return Access::open; }
Event handle(const rq::RemoteAuth& r, Context& c) {
  // A failed login leaves the access record as it was, so an earlier login on this connection is
  // not dropped by this handler.
  if (!c.node.remote.check(r.token))
    return ev::AuthFailed{pick(
        "this link is no longer valid, or phone control is off. Scan the QR code in Quellora "
        "Settings again.",
        "alamat ini sudah tidak berlaku, atau kontrol dari HP dimatikan. Pindai lagi kode QR di "
        "Settings Quellora.")};
  c.access.phone = true;
  // The token is kept because a login is not final: recheck_phone compares it with the current one
  // before each later request, so a reset or a switch-off also reaches connections that are
  // already open.
  c.access.phone_token = r.token;
  return info_event(c.node);
}

constexpr Access class_of(const rq::SetRemote&) { return Access::local_only; }
Event handle(const rq::SetRemote& r, Context& c) {
  auto info = c.node.remote.set(r.enabled, r.reset);
  if (!info) return error(info.error());
  ev::Remote out;
  static_cast<proto::RemoteInfo&>(out) = std::move(*info);
  return out;
}

constexpr Access class_of(const rq::Shutdown&) { return Access::local_only; }
Event handle(const rq::Shutdown&, Context& c) {
  std::printf("core   : dihentikan lewat permintaan shutdown\n");
  std::fflush(stdout);
  // The exit runs on its own detached thread so that this handler can still return its reply; the
  // 200 ms pause leaves time for it to go out. The discovery pointer is captured by value because
  // the Context is gone once guarded() returns.
  quellora_thread::start("berhenti", [discovery = c.node.discovery] {
    // No destructor runs at the exit: the other nodes are told here that this one goes.
    if (discovery) discovery->withdraw();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // _Exit is not required to flush stdio buffers, so all output streams are flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(0);  // no destructors while other threads still run
  }).detach();
  return info_event(c.node);
}

constexpr Access class_of(const rq::SetLanguage&) { return Access::local_only; }
Event handle(const rq::SetLanguage& r, Context& c) {
  // Only "id" selects Indonesian; every other value, including an empty or unknown one, selects
  // English. The setting belongs to the process, so it changes the texts for all clients, not just
  // the one that asked.
  quellora_text::set_english(r.lang != "id");
  return info_event(c.node);
}

constexpr Access class_of(const rq::AddPeer&) { return Access::local_only; }
Event handle(const rq::AddPeer& r, Context& c) {
  if (!c.node.manual) return not_available(c.request);
  // The node's own id goes along with the address, taken from a copy of the info.
  if (auto added = c.node.manual->add(r.address, c.node.info_copy().id); !added)
    return error(added.error());
  return peers(c.node);
}

constexpr Access class_of(const rq::RemovePeer&) { return Access::local_only; }
Event handle(const rq::RemovePeer& r, Context& c) {
  if (!c.node.manual) return not_available(c.request);
  if (auto removed = c.node.manual->remove(r.id); !removed) return error(removed.error());
  return peers(c.node);
}

constexpr Access class_of(const rq::RemoveVirtualDevice&) { return Access::general; }
Event handle(const rq::RemoveVirtualDevice& r, Context& c) {
  // A device still named by a source is not removed, and the error tells which source holds it.
  // Without a source manager there is no user to find, so the removal goes ahead.
  if (auto user = c.node.sources ? c.node.sources->device_user(r.name) : std::nullopt)
    return error(pick("device \"" + r.name + "\" is still used by source \"" + *user +
                          "\"; change or remove that source first",
                      "device \"" + r.name + "\" masih dipakai sumber \"" + *user +
                          "\"; ubah atau hapus sumbernya dulu"));
  if (auto done = virtual_audio::remove_device(r.name); !done) return error(done.error());
  return output_list();
}

constexpr Access class_of(const rq::Auth&) { return Access::open; }
Event handle(const rq::Auth& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  // The proof is checked against the challenge held for this very connection, not one supplied in
  // the request. Only a success reaches the assignment of peer below, which is what opens the
  // general class to a remote computer.
  auto ok = c.node.pairing->verify(r.id, c.access.challenge, r.nonce, r.mac);
  if (!ok)
    return ev::AuthFailed{pick("authentication failed: that PC is not paired, or its key differs",
                               "autentikasi gagal: PC itu belum dipasangkan, atau kuncinya beda")};
  c.access.peer = r.id;  // replaces any earlier login
  return *ok;
}

// The pairing messages are open because the computer sending them has no login yet. The sender is
// known only by the from_id it states, and the pairing object produces the whole reply, refusals
// included.
constexpr Access class_of(const rq::PairRequest&) { return Access::open; }
Event handle(const rq::PairRequest& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  return c.node.pairing->on_request(r.from_id, r.from_name);
}

constexpr Access class_of(const rq::PairStep&) { return Access::open; }
Event handle(const rq::PairStep& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  return c.node.pairing->on_step(r.from_id, r.msg);
}

constexpr Access class_of(const rq::PairConfirm&) { return Access::open; }
Event handle(const rq::PairConfirm& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  return c.node.pairing->on_confirm(r.from_id, r.confirm);
}

constexpr Access class_of(const rq::PairBegin&) { return Access::local_only; }
Event handle(const rq::PairBegin& r, Context& c) {
  if (!c.node.sources) return not_available(c.request);
  // Starting a pairing and entering its PIN go through the source manager, while cancelling and
  // unpairing go straight to the pairing object. Each pair therefore tests a different pointer,
  // yet all four answer with the pairing state.
  if (auto done = c.node.sources->pair_begin(r.peer_id); !done) return error(done.error());
  return pairing(c.node);
}

constexpr Access class_of(const rq::PairPin&) { return Access::local_only; }
Event handle(const rq::PairPin& r, Context& c) {
  if (!c.node.sources) return not_available(c.request);
  if (auto done = c.node.sources->pair_pin(r.peer_id, r.pin); !done) return error(done.error());
  return pairing(c.node);
}

constexpr Access class_of(const rq::PairCancel&) { return Access::local_only; }
Event handle(const rq::PairCancel&, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  c.node.pairing->cancel();
  return pairing(c.node);
}

constexpr Access class_of(const rq::Unpair&) { return Access::local_only; }
Event handle(const rq::Unpair& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  if (auto done = c.node.pairing->unpair(r.peer_id); !done) return error(done.error());
  return pairing(c.node);
}

// Local only, so another computer or a phone cannot have this node sign a nonce for it.
constexpr Access class_of(const rq::SignAuth&) { return Access::local_only; }
Event handle(const rq::SignAuth& r, Context& c) {
  if (!c.node.pairing) return not_available(c.request);
  auto signed_ = c.node.pairing->sign(r.peer_id, r.nonce);
  if (!signed_) return error(signed_.error());
  return ev::AuthSigned{r.peer_id, c.node.pairing->own_id(), signed_->nonce, signed_->mac,
                        signed_->server_mac};
}

// ---- Admission ----

// Whether a phone may make this save: only `enabled` and `sync_offset_ms` of
// an existing source may change.
bool phone_may_save(Node& node, const proto::Request& request) {
  auto* save = std::get_if<rq::SaveSource>(&request);
  // False for any other request kind and for a node without a source manager, so in doubt the
  // phone is refused. The comparison with the stored source is left to the manager.
  return save && node.sources && node.sources->phone_may_save(save->source);
}

// Returns the refusal to send, or nullopt when the request may run. The order of the tests
// matters: a phone sending ListenSource passes at the phone_capable test, the same phone sending
// StopRoute falls through to the phone message, and a connection with no login reaches the pairing
// message at the end.
std::optional<Event> refusal(const proto::Request& request, Node& node, const ClientAccess& a) {
  Access cls = access(request);
  if (cls == Access::open) return std::nullopt;
  // Comes before the login tests, so neither a phone nor a paired computer gets past it. A trusted
  // client goes on and is admitted further down.
  if (cls == Access::local_only && !a.trusted)
    return error(pick("this command only works from this PC itself",
                      "perintah ini hanya dari PC ini sendiri"));
  if (cls == Access::phone_capable && a.phone) return std::nullopt;
  if (cls == Access::save && a.phone && phone_may_save(node, request)) return std::nullopt;
  // Meant for connections that are a phone and nothing more. One that has also logged in as a peer
  // skips this and is admitted by the next test with a peer's rights.
  if (!a.trusted && a.phone && !a.peer)
    return error(
        pick("from a phone you can only turn existing sources on or off and adjust their sync",
             "dari HP hanya bisa menyalakan, mematikan, dan mengatur sync sumber yang sudah ada"));
  if (a.trusted || a.peer) return std::nullopt;
  return error(pick(
      "this PC (" + node.name +
          ") is not paired with that PC yet; pair them from the PC list first",
      "PC ini (" + node.name + ") belum dipasangkan dengan PC itu; pasangkan dulu dari daftar PC"));
}

}  // namespace

Access access(const proto::Request& request) {
  // The overload is picked by the request's type alone; its values play no part. Each kind in the
  // variant needs both a class_of and a handle overload, or the visits do not compile.
  return std::visit([](const auto& r) { return class_of(r); }, request);
}

void recheck_phone(Node& node, ClientAccess& a) {
  if (!a.phone) return;
  // check() fails both when phone control is off and when the token was replaced, so either ends
  // the phone login. The trusted flag and a peer login stay untouched.
  if (a.phone_token && node.remote.check(*a.phone_token)) return;
  a.phone = false;
  a.phone_token.reset();
}

Event guarded(const proto::Request& request, Node& node, ClientAccess& a) {
  // Must come before refusal(), which relies on the phone flag. After a token reset, a phone's
  // next ListenSource loses the flag here and is then refused like any connection without a login.
  recheck_phone(node, a);
  if (auto refused = refusal(request, node, a)) return *refused;
  Context c{node, a, request};
  return std::visit([&](const auto& r) { return handle(r, c); }, request);
}

Event not_available(const proto::Request& request) {
  std::string kind(proto::kind_name(request));
  return error(
      pick(kind + " is not available on this node yet", kind + " belum tersedia di node ini"));
}

}  // namespace quellora::serve
