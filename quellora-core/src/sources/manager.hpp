#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "quellora_protocol/expected.hpp"
#include "quellora_protocol/records.hpp"
#include "sources/links.hpp"
#include "sources/peer_client.hpp"

// The source manager: the saved sources of this receiving node, kept in
// sources.json and kept running through control clients to the sending nodes.
namespace quellora::sources {

using PeersFn = std::function<std::vector<quellora_protocol::Peer>()>;

struct Stream {
  std::string key;  // the clients key of the sending node
  std::uint32_t route_id = 0;
  // The client's count of `routes` events once the start was answered: only a later list
  // can tell that the route is gone (an earlier one never had it).
  std::uint64_t routes_seen = 0;
  bool operator==(const Stream&) const = default;
};

struct Game {
  std::uint64_t window = 0;
  std::string process;
  bool operator==(const Game&) const = default;
};

struct PendingGame {
  std::uint64_t window = 0;
  Instant seen;
  bool operator==(const PendingGame&) const = default;
};

// The running state of one saved source.
struct Runtime {
  std::uint16_t video_route = 0;
  std::uint16_t audio_route = 0;
  quellora_protocol::RouteState state = quellora_protocol::RouteState::stopped;
  std::optional<std::string> error;
  std::optional<quellora_protocol::SourceConfig> applied;
  std::optional<Stream> current_stream;
  std::optional<Game> current_game;
  std::optional<PendingGame> pending_game;
  Instant retry_at;
  Instant next_game_check;
};

// Why a start attempt failed: the retry delay follows the kind, never the text.
enum class FailKind { connecting, no_game, other };
struct Failure {
  FailKind kind = FailKind::other;
  std::string text;
};
Failure fail(std::string text);

struct StartOk {
  std::string key;
  std::uint32_t route_id = 0;
  std::optional<Game> game;
  std::uint64_t routes_seen = 0;
};
using StartResult = std::expected<StartOk, Failure>;

// The texts with a meaning of their own, in the current language.
std::string connecting();
std::string no_game();

// What to ask the sender for.
struct Choice {
  std::optional<std::uint64_t> window;
  std::optional<quellora_protocol::AudioSelect> audio;
  std::optional<Game> game;
};
std::expected<Choice, Failure> resolve(const quellora_protocol::SourceKind& kind,
                                       const quellora_protocol::Sources& inventory,
                                       const std::optional<Game>& current_game);
// The sender's foreground window when it counts as a game.
std::optional<quellora_protocol::WindowSource> front_game(const quellora_protocol::Sources& s);
// One of the 27 process names never taken as a game (ASCII case ignored).
bool excluded_from_games(std::string_view process);

// Everything the manager reaches outside itself.
struct Deps {
  std::filesystem::path path;  // sources.json
  std::string own_id;
  std::shared_ptr<ReceiveSide> receive;
  std::shared_ptr<PairingLink> pairing;
  PeersFn peers;
  std::vector<quellora_protocol::Codec> decoders;
  std::function<std::uint16_t()> control_port;  // read at every attempt
  std::function<std::uint16_t()> media_port;
  // Makes the named virtual audio device exist.
  std::function<std::expected<void, std::string>(const std::string&)> ensure_device;
  std::shared_ptr<Clock> clock;
  // Creates the control client of a key (default: a real client thread).
  std::function<std::shared_ptr<PeerClient>(const std::string& key, const std::string& address,
                                            bool local)>
      make_client;
  // Tries a TCP connection to "host:port" within 500 ms (default: a real one).
  std::function<bool(const std::string& address)> probe;
};

class Manager {
 public:
  // Loads sources.json and starts the reconcile and keyframe threads, which
  // the manager owns: they end when it goes.
  static std::shared_ptr<Manager> start(Deps deps);
  // Loads sources.json and starts no thread; the caller runs the turns.
  static std::shared_ptr<Manager> create(Deps deps);
  // Stops and joins its threads (after the turn in progress) and stops its clients.
  ~Manager();

  // One reconcile turn, and one source in one turn (reconcile thread only).
  void reconcile();
  void step(const quellora_protocol::SourceConfig& source, Runtime& runtime, Instant now);
  StartResult try_start(const quellora_protocol::SourceConfig& source, const Runtime& runtime,
                        Instant now);
  void stop_sending(const Runtime& runtime);
  void forward_keyframe_requests(std::map<std::uint16_t, Instant>& last_request);
  std::expected<void, std::string> persist();

  ClientHandle client_for(const std::string& key, const std::string& address, bool local);
  std::expected<std::string, std::string> choose_addr(const quellora_protocol::Peer& peer);
  std::expected<std::string, std::string> peer_addr(const std::string& node_id);

  // The operations behind the control requests.
  std::expected<void, std::string> save(quellora_protocol::SourceConfig source);
  std::expected<void, std::string> remove(const std::string& id);
  std::expected<void, std::string> listen(const std::string& id, bool on);
  std::expected<void, std::string> show_window(const std::string& id);
  std::pair<std::vector<quellora_protocol::SourceConfig>,
            std::vector<quellora_protocol::SourceStatus>>
  snapshot();
  bool phone_may_save(const quellora_protocol::SourceConfig& source);
  std::optional<std::string> device_user(const std::string& device);
  std::expected<void, std::string> pair_begin(const std::string& peer_id);
  std::expected<void, std::string> pair_pin(const std::string& peer_id, const std::string& pin);

  // Reads for status and tests.
  std::optional<Runtime> runtime(const std::string& id);
  std::vector<quellora_protocol::SourceConfig> configs();
  std::shared_ptr<PeerClient> client(const std::string& key);
  const std::filesystem::path& path() const { return deps_.path; }

 private:
  explicit Manager(Deps deps);
  void load();
  quellora_protocol::RouteStats stats(const Runtime& runtime);  // `clients_mutex_` held
  void register_routes(const quellora_protocol::SourceConfig& source, const Runtime& runtime);
  void game_check(Runtime& runtime, Instant now);

  Deps deps_;
  std::mutex configs_mutex_;
  std::vector<quellora_protocol::SourceConfig> configs_;
  std::mutex runtimes_mutex_;
  std::map<std::string, Runtime> runtimes_;
  std::mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<PeerClient>> clients_;
  std::atomic<std::uint16_t> route_counter_{10};
  std::mutex persist_mutex_;                         // one write at a time, each of the newest list
  std::jthread reconcile_thread_, keyframe_thread_;  // hold no reference to the manager
};

}  // namespace quellora::sources
