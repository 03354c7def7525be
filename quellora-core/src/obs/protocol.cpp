/*
 * Builds the messages the bridge sends to OBS and folds OBS's answers into an `ObsState`, without
 * touching a socket, lock or clock of its own. The caller first turns Hello into Identify and
 * checks the reply, then asks a `Requests` object on each loop turn what to send. Incoming text
 * goes through `response`, whose result is handed to `apply`. Responses are matched by their
 * request type rather than by id, so no table of pending requests is kept. Parsing is tolerant: a
 * missing or wrongly typed member reads as null, false, zero or empty.
 */
#include "obs/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "obs/obs.hpp"
#include "quellora_text/text.hpp"

namespace quellora::obs {

namespace json = quellora_protocol::json;
namespace act = quellora_protocol::obs_action;
using quellora_text::pick;

namespace {

// Only an unsigned integer counts as an op, so a negative, fractional or textual one matches
// nothing.
bool is_op(const json::Value& v, std::uint64_t op) {
  const json::Value* o = v.is_object() ? v.find("op") : nullptr;
  return o && o->kind == json::Value::Kind::unsigned_int && o->unsigned_int == op;
}

// Returns a reference, which is why the fallback is static: it must outlive the call. Otherwise
// the reference points into `v` and is valid only as long as that value.
const std::string& text_or_empty(const json::Value* v) {
  static const std::string empty;
  return v && v->is_string() ? v->string : empty;
}

// Accepts null and non-objects, so lookups can be nested without a check at each level.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

bool boolean_or_false(const json::Value* v) {
  return v && v->kind == json::Value::Kind::boolean && v->boolean;
}

std::uint64_t duration_or_zero(const json::Value* v) {
  return v && v->kind == json::Value::Kind::unsigned_int ? v->unsigned_int : 0;
}

// The last return covers whatever alternative the tests above did not name. An alternative added
// to `ObsAction` needs its own test here, or it would be sent as StopRecord.
std::string_view request_type(const quellora_protocol::ObsAction& a) {
  return std::visit(
      []<class T>(const T&) -> std::string_view {
        if constexpr (std::is_same_v<T, act::Scene>) return "SetCurrentProgramScene";
        if constexpr (std::is_same_v<T, act::StartStream>) return "StartStream";
        if constexpr (std::is_same_v<T, act::StopStream>) return "StopStream";
        if constexpr (std::is_same_v<T, act::StartRecord>) return "StartRecord";
        return "StopRecord";
      },
      a);
}

}  // namespace

std::expected<std::string, std::string> identify(const json::Value& hello,
                                                 std::string_view password) {
  if (!is_op(hello, 0)) return std::unexpected("obs-websocket: Hello tidak datang");
  const json::Value* auth = member(member(&hello, "d"), "authentication");
  json::Writer w;
  w.begin_object();
  w.key("d");
  w.begin_object();
  // OBS includes this object only when it wants a password. Without it, Identify goes out with no
  // authentication, even if a password is configured.
  if (auth && auth->is_object()) {
    if (password.empty())
      return std::unexpected(
          pick("OBS asks for a password; fill in the obs-websocket password in Quellora Settings",
               "OBS meminta password; isi password obs-websocket di Settings Quellora"));
    w.key("authentication");
    w.string(auth_string(password, text_or_empty(auth->find("salt")),
                         text_or_empty(auth->find("challenge"))));
  }
  w.key("rpcVersion");
  w.integer(std::uint64_t{1});
  w.end_object();
  w.key("op");
  w.integer(std::uint64_t{1});
  w.end_object();
  return w.take();
}

std::expected<void, std::string> identified(const json::Value& answer) {
  if (!is_op(answer, 2)) return std::unexpected("obs-websocket: Identify ditolak");
  return {};
}

std::string request_text(std::uint64_t id, std::string_view type, const std::string* scene_name) {
  json::Writer w;
  w.begin_object();
  w.key("d");
  w.begin_object();
  // Written even when there is no scene name, as an empty object.
  w.key("requestData");
  w.begin_object();
  if (scene_name) {
    w.key("sceneName");
    w.string(*scene_name);
  }
  w.end_object();
  w.key("requestId");
  w.string(std::to_string(id));
  w.key("requestType");
  w.string(type);
  w.end_object();
  w.key("op");
  w.integer(std::uint64_t{6});
  w.end_object();
  return w.take();
}

// Starting one second in the past makes the first turn poll immediately.
Requests::Requests(Instant now) : poll_at_(now - std::chrono::seconds(1)) {}

std::vector<std::string> Requests::turn(Instant now,
                                        const std::vector<quellora_protocol::ObsAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    const auto* scene = std::get_if<act::Scene>(&a);
    // The counter is incremented before use. With one action queued on the first turn, the action
    // gets id 1 and the polls 2, 3 and 4; a turn 100 ms later without actions sends nothing.
    out.push_back(request_text(++counter_, request_type(a), scene ? &scene->name : nullptr));
    poll_at_ = now - std::chrono::seconds(1);  // the effect shows at once
  }
  if (now - poll_at_ >= std::chrono::seconds(1)) {
    for (std::string_view type : {"GetSceneList", "GetStreamStatus", "GetRecordStatus"})
      out.push_back(request_text(++counter_, type));
    // Counted from this turn, not from when the poll was due, so a delayed loop sends one set of
    // polls and does not catch up on missed ones.
    poll_at_ = now;
  }
  return out;
}

void apply(quellora_protocol::ObsState& state, const json::Value& d) {
  const json::Value* status = member(&d, "requestStatus");
  const bool ok = boolean_or_false(member(status, "result"));
  const json::Value* data = member(&d, "responseData");
  const std::string& type = text_or_empty(member(&d, "requestType"));
  // Polls and actions part here: a poll updates the status fields and never touches `error`, while
  // an action's response changes nothing but `error`.
  if (type.starts_with("Get")) {
    // A failed poll leaves the last known values in place.
    if (!ok) return;
    if (type == "GetStreamStatus") {
      state.streaming = boolean_or_false(member(data, "outputActive"));
      state.reconnecting = boolean_or_false(member(data, "outputReconnecting"));
      state.stream_ms = duration_or_zero(member(data, "outputDuration"));
    } else if (type == "GetRecordStatus") {
      state.recording = boolean_or_false(member(data, "outputActive"));
      state.record_ms = duration_or_zero(member(data, "outputDuration"));
    } else if (type == "GetSceneList") {
      // Points at names inside `d`, which outlives this list, so sorting moves no strings.
      struct Entry {
        std::int64_t index;
        const std::string* name;
      };
      std::vector<Entry> scenes;
      const json::Value* list = member(data, "scenes");
      if (list && list->is_array()) {
        for (const auto& s : list->array) {
          const json::Value* index = member(&s, "sceneIndex");
          const json::Value* name = member(&s, "sceneName");
          if (!index || !name || !name->is_string()) continue;
          // Values above INT64_MAX are clamped, since a plain cast would turn them negative and
          // sort them to the wrong end.
          if (index->kind == json::Value::Kind::unsigned_int)
            scenes.push_back(
                {static_cast<std::int64_t>(std::min<std::uint64_t>(index->unsigned_int, INT64_MAX)),
                 &name->string});
          else if (index->kind == json::Value::Kind::signed_int)
            scenes.push_back({index->signed_int, &name->string});
        }
      }
      // Highest index first: indexes 0, 1, 2 come out as 2, 1, 0. Entries with equal indexes keep
      // the order OBS sent.
      std::stable_sort(scenes.begin(), scenes.end(),
                       [](const Entry& a, const Entry& b) { return a.index > b.index; });
      state.scenes.clear();
      for (const auto& e : scenes) state.scenes.push_back(*e.name);
      const json::Value* current = member(data, "currentProgramSceneName");
      state.scene = current && current->is_string() ? std::optional(current->string) : std::nullopt;
    }
    return;
  }
  // The error of a failed action stays visible until a later action succeeds; the polls in between
  // do not clear it.
  if (ok)
    state.error.reset();
  else
    state.error = "OBS " + type + ": " + text_or_empty(member(status, "comment"));
}

std::optional<json::Value> response(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !is_op(*v, 7)) return std::nullopt;
  json::Value* d = nullptr;
  // Finds a mutable member so that the payload can be moved out of the parsed message instead of
  // copied.
  for (auto& m : v->object)
    if (m.key == "d") {
      d = &m.value;
      break;
    }
  return d ? std::move(*d) : json::Value{};
}

}  // namespace quellora::obs
