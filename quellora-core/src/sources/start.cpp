// One start attempt of a saved source, and the choices it makes.
#include <sys/random.h>

#include <array>

#include "quellora_pair/pair.hpp"
#include "quellora_text/text.hpp"
#include "sources/manager.hpp"

namespace quellora::sources {

namespace proto = quellora_protocol;
namespace rq = quellora_protocol::request;
using quellora_text::pick;

namespace {

// Folds only ASCII A to Z ('C' is 67, plus 32 gives 99, 'c'); other bytes must be equal, so
// accented letters are compared exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Programs that may fill the screen without being a game. Whole names are compared without case,
// so "Chrome.EXE" matches but "chrome" does not. Keep the array size equal to the number of
// entries: a larger size would add empty names, which match a window with an empty process name.
constexpr std::array<std::string_view, 27> not_games = {"explorer.exe",
                                                        "applicationframehost.exe",
                                                        "chrome.exe",
                                                        "msedge.exe",
                                                        "firefox.exe",
                                                        "brave.exe",
                                                        "opera.exe",
                                                        "vivaldi.exe",
                                                        "arc.exe",
                                                        "discord.exe",
                                                        "slack.exe",
                                                        "zoom.exe",
                                                        "ms-teams.exe",
                                                        "whatsapp.root.exe",
                                                        "obs64.exe",
                                                        "obs32.exe",
                                                        "streamlabs obs.exe",
                                                        "streamlabs desktop.exe",
                                                        "tiktok live studio.exe",
                                                        "steam.exe",
                                                        "steamwebhelper.exe",
                                                        "spotify.exe",
                                                        "vlc.exe",
                                                        "mpv.exe",
                                                        "mpc-hc64.exe",
                                                        "potplayermini64.exe",
                                                        "quellora-ui.exe"};

}  // namespace

std::string connecting() { return pick("connecting to the source PC", "menyambung ke PC sumber"); }

std::string no_game() {
  return pick("waiting for a fullscreen or borderless game on the source PC",
              "menunggu game fullscreen atau borderless di PC sumber");
}

bool excluded_from_games(std::string_view process) {
  for (auto name : not_games)
    if (iequals(name, process)) return true;
  return false;
}

// Looks only at the window in front. It gives nothing when that window is missing from the list,
// not fullscreen or excluded; resolve() does the falling back to other windows.
std::optional<proto::WindowSource> front_game(const proto::Sources& s) {
  if (!s.foreground) return std::nullopt;
  for (auto& w : s.windows)
    if (w.id == *s.foreground) {
      if (w.fullscreen && !excluded_from_games(w.process)) return w;
      return std::nullopt;
    }
  return std::nullopt;
}

// Turns the saved choice, which names processes, titles and devices, into the window ids, pids and
// device ids of this one inventory. It touches no manager state, so the same input gives the same
// result.
std::expected<Choice, Failure> resolve(const proto::SourceKind& kind, const proto::Sources& inv,
                                       const std::optional<Game>& current_game) {
  Choice choice;
  if (auto* app = std::get_if<proto::source_kind::App>(&kind)) {
    std::vector<const proto::WindowSource*> candidates;
    for (auto& w : inv.windows)
      if (iequals(w.process, app->process)) candidates.push_back(&w);
    if (candidates.empty())
      return std::unexpected(
          fail(pick("no " + app->process + " window found; is the app open?",
                    "window " + app->process + " tidak ditemukan; aplikasinya sudah dibuka?")));
    // From here to the end of the block this variable hides the text helper pick(), so the error
    // message above has to come before it.
    const proto::WindowSource* pick = nullptr;
    // An exact title beats list order: with "Notes" saved and the windows "Notes - draft" and
    // "Notes", the second is taken. Only if no title is equal does the next pass accept one that
    // contains the saved text.
    for (auto* w : candidates)
      if (w->title == app->title) {
        pick = w;
        break;
      }
    if (!pick && !app->title.empty())
      for (auto* w : candidates)
        if (w->title.find(app->title) != std::string::npos) {
          pick = w;
          break;
        }
    // Titles change while an app runs, so a window of the right process is used even when no title
    // fits.
    if (!pick) pick = candidates.front();
    choice.window = pick->id;
    if (app->include_audio) choice.audio = proto::audio_select::App{pick->pid};
    return choice;
  }
  if (auto* audio = std::get_if<proto::source_kind::Audio>(&kind)) {
    if (auto* from = std::get_if<proto::audio_from::App>(&audio->from)) {
      for (auto& a : inv.audio_apps)
        if (iequals(a.process, from->process)) {
          choice.audio = proto::audio_select::App{a.pid};
          return choice;
        }
      return std::unexpected(fail(pick(from->process + " has no audio session; is it running?",
                                       from->process + " tidak punya sesi audio; sedang dibuka?")));
    }
    // App has returned above, so the device comes from Output or else from Input; std::get throws
    // for any other alternative.
    bool output = std::holds_alternative<proto::audio_from::Output>(audio->from);
    const std::string& device = output ? std::get<proto::audio_from::Output>(audio->from).device
                                       : std::get<proto::audio_from::Input>(audio->from).device;
    for (auto& d : inv.audio_devices)
      if (d.output == output && d.name == device) {
        if (output)
          choice.audio = proto::audio_select::Output{d.id};
        else
          choice.audio = proto::audio_select::Input{d.id};
        return choice;
      }
    return std::unexpected(fail(pick("device \"" + device + "\" does not exist on the source PC",
                                     "device \"" + device + "\" tidak ada di PC sumber")));
  }
  auto& game = std::get<proto::source_kind::Game>(kind);
  // Three choices in order: the game in front, the game already streamed, then the first
  // fullscreen window that is not excluded.
  std::optional<proto::WindowSource> window = front_game(inv);
  // The streamed game is found by window id alone, without asking for fullscreen. If window 7 is
  // streaming and the user switches to a browser, front_game() gives nothing and window 7 is kept.
  if (!window && current_game)
    for (auto& w : inv.windows)
      if (w.id == current_game->window) {
        window = w;
        break;
      }
  if (!window)
    for (auto& w : inv.windows)
      if (w.fullscreen && !excluded_from_games(w.process)) {
        window = w;
        break;
      }
  // Has its own failure kind, so a caller can tell waiting for a game from a real error.
  if (!window) return std::unexpected(Failure{FailKind::no_game, no_game()});
  choice.window = window->id;
  if (game.include_audio) choice.audio = proto::audio_select::App{window->pid};
  choice.game = Game{window->id, window->process};
  return choice;
}

// Prefers the address of a live connection if the peer still lists it, then the first one that
// answers a probe.
std::expected<std::string, std::string> Manager::choose_addr(const proto::Peer& peer) {
  std::vector<std::string> candidates;
  for (auto& a : peer.addrs) candidates.push_back(a + ":" + std::to_string(peer.control_port));
  if (candidates.empty())
    return std::unexpected(pick("that PC has no address", "PC itu tanpa alamat"));
  {
    // Both locks end with this block, so the probes below run without holding up other users of
    // the clients.
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.find(peer.id);
    if (it != clients_.end()) {
      std::lock_guard state_lock(it->second->shared().mutex);
      if (it->second->shared().state.connected)
        for (auto& c : candidates)
          if (c == it->second->address()) return c;
    }
  }
  for (auto& c : candidates)
    if (deps_.probe(c)) return c;
  // Nothing answered, but the caller still gets an address to try and to name in its error.
  return candidates.front();
}

std::expected<std::string, std::string> Manager::peer_addr(const std::string& node_id) {
  // An unset peers callback counts as an empty list, so it ends in the "not visible" error.
  for (auto& p : deps_.peers ? deps_.peers() : std::vector<proto::Peer>{})
    if (p.id == node_id) return choose_addr(p);
  return std::unexpected(pick("PC " + node_id + " is not visible on the network",
                              "PC " + node_id + " tidak terlihat di jaringan"));
}

// Runs the numbered steps in order and returns at the first that fails. It blocks while it waits
// for the source list and for the start answer. The runtime is only read; what the attempt found
// goes back in StartOk.
StartResult Manager::try_start(const proto::SourceConfig& source, const Runtime& rt, Instant) {
  auto& clock = *deps_.clock;
  // 1. Target
  const bool local = source.from == deps_.own_id;
  std::string key, address;
  std::uint16_t shown_port = 0;
  // A source on this PC uses the same control protocol over loopback, with its own id as the
  // client key.
  if (local) {
    key = deps_.own_id;
    shown_port = deps_.control_port();
    address = "127.0.0.1:" + std::to_string(shown_port);
  } else {
    std::optional<proto::Peer> peer;
    for (auto& p : deps_.peers ? deps_.peers() : std::vector<proto::Peer>{})
      if (p.id == source.from) {
        peer = p;
        break;
      }
    if (!peer)
      return std::unexpected(
          fail(pick("source PC " + source.from + " is not visible on the network",
                    "PC sumber " + source.from + " tidak terlihat di jaringan")));
    auto chosen = choose_addr(*peer);
    if (!chosen) return std::unexpected(fail(chosen.error()));
    address = *chosen;
    key = peer->id;
    shown_port = peer->control_port;
  }
  // 2. Client
  auto client = client_for(key, address, local);
  // 3. Readiness
  {
    std::lock_guard lock(client.shared().mutex);
    auto& st = client.shared().state;
    // No connection and no error yet means the first attempt is still under way; a recorded error
    // becomes the detailed message instead.
    if (!st.connected) {
      if (st.last_error) {
        auto port = std::to_string(shown_port);
        return std::unexpected(fail(pick(
            "the source PC does not answer at " + address + " (" + *st.last_error +
                "). Check the cable or network, and the source PC's firewall for TCP port " + port,
            "PC sumber tidak menjawab di " + address + " (" + *st.last_error +
                "). Cek kabel atau jaringan, dan firewall PC sumber untuk port TCP " + port)));
      }
      return std::unexpected(Failure{FailKind::connecting, connecting()});
    }
    // Only a remote session must get through authentication. Pending and Challenged are still in
    // progress and count as connecting, while NotPaired and Failed are reported as errors.
    if (!local) {
      if (std::holds_alternative<auth::Pending>(st.auth) ||
          std::holds_alternative<auth::Challenged>(st.auth))
        return std::unexpected(Failure{FailKind::connecting, connecting()});
      if (std::holds_alternative<auth::NotPaired>(st.auth)) {
        auto name = st.info ? st.info->name : key;
        return std::unexpected(
            fail(pick(name + " is not paired with this PC yet; pair them from the PC list first",
                      name + " belum dipasangkan dengan PC ini; pasangkan dulu di daftar PC")));
      }
      if (auto* f = std::get_if<auth::Failed>(&st.auth)) return std::unexpected(fail(f->text));
    }
  }
  // 4. Inventory
  const Instant t0 = clock.now();
  // The start time is taken before sending, so a list stamped earlier is ignored, as its windows
  // may be gone. Taken after sending, it could reject a quick answer.
  client.send(rq::ListSources{});
  std::optional<proto::Sources> inventory;
  // Checks every 50 ms for up to 3 s, about 60 rounds. The lock is released before each sleep so
  // that the answer can be stored, and the list is read before the time check, so one that arrives
  // during the last sleep still counts.
  for (;;) {
    {
      std::lock_guard lock(client.shared().mutex);
      auto& s = client.shared().state.sources;
      if (s && s->first >= t0) {
        inventory = s->second;
        break;
      }
    }
    if (clock.now() - t0 >= std::chrono::seconds(3))
      return std::unexpected(fail(pick("the source PC did not answer with its source list",
                                       "PC sumber tidak menjawab daftar sumber")));
    clock.sleep(milliseconds(50));
  }
  // 5. Choice
  auto choice = resolve(source.kind, *inventory, rt.current_game);
  if (!choice) return std::unexpected(choice.error());
  // 6. Destination
  auto media = std::to_string(deps_.media_port());
  // A remote sender gets the port with an empty host part, so port 5000 is sent as ":5000".
  std::string to = local ? "127.0.0.1:" + media : ":" + media;
  // 7. Codec
  if (deps_.decoders.empty())
    return std::unexpected(
        fail(pick("this PC has no video decoder", "PC ini tidak punya decoder video")));
  // 8. Stream key
  std::optional<std::string> nonce_text;
  // For a local source the nonce and the key both stay empty.
  std::optional<MediaKey> stream_key;
  if (!local) {
    auto pair_key = deps_.pairing->key(key);
    if (!pair_key)
      return std::unexpected(fail(pick("the source PC is not paired with this PC",
                                       "PC sumber belum dipasangkan dengan PC ini")));
    // Each attempt draws a new nonce, so the media key differs between attempts under the same
    // pair key. Only the nonce goes into the request, as hex text.
    std::array<std::uint8_t, 16> nonce{};
    // getrandom returns the number of bytes written or -1; a short count is refused too, because
    // the rest of the nonce would still be zeros.
    if (::getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size()))
      return std::unexpected(
          fail(pick("could not create the media key", "kunci media tidak bisa dibuat")));
    nonce_text = quellora_pair::hex(nonce);
    stream_key = deps_.pairing->media_key(*pair_key, *nonce_text);
    if (!stream_key)
      return std::unexpected(
          fail(pick("could not create the media key", "kunci media tidak bisa dibuat")));
  }
  // 9. Key table
  deps_.receive->set_key(rt.video_route, stream_key);
  // Both routes get their key before the request goes out, so it is in place when the first
  // packets arrive.
  deps_.receive->set_key(rt.audio_route, stream_key);
  // 10. Start
  rq::StartSend request;
  request.window = choice->window;
  request.audio = choice->audio;
  request.to = to;
  // The first decoder in the list decides the codec; step 7 has made sure there is one.
  request.codec = deps_.decoders.front();
  request.bitrate_mbps = source.bitrate_mbps;
  request.fps = source.fps;
  request.video_route = rt.video_route;
  request.audio_route = rt.audio_route;
  // The started event repeats this tag, and Replies uses it to match that event to this request.
  request.tag = source.id;
  request.key_nonce = nonce_text;
  // Waits for the answer to this very ticket: a number is the route id on the sender, a text is
  // its refusal, and anything else means no answer came.
  auto answer = client.wait(client.send(request), clock);
  if (auto* id = std::get_if<std::uint32_t>(&answer)) {
    std::lock_guard lock(client.shared().mutex);
    return StartOk{key, *id, choice->game, client.shared().state.routes_updates};
  }
  if (auto* message = std::get_if<std::string>(&answer)) return std::unexpected(fail(*message));
  return std::unexpected(fail(pick("the source PC did not answer the start request",
                                   "PC sumber tidak menjawab permintaan mulai")));
}

}  // namespace quellora::sources
