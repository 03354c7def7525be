/*
 * Wraps libpulse's callback interface in calls that block: a Pulse owns one context and the thread
 * of its main loop, and a query takes the loop's lock, starts an operation and sleeps until a
 * callback signals its end. connect() must have succeeded before anything is asked. The lists are
 * copied into plain structs as the entries arrive, because libpulse's own data is valid only
 * during the callback. The facts about a process come from /proc and need no connection.
 */
#include "pulse_link.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quellora_text/text.hpp"

namespace quellora_capture::mac::audio::pulse {
namespace {

using quellora_text::english;

std::unexpected<std::string> connect_failed(int err) {
  return std::unexpected(
      english() ? fmt::format("could not connect to PulseAudio ({})", pa_strerror(err))
                : fmt::format("tidak tersambung ke PulseAudio ({})", pa_strerror(err)));
}

// Names and properties may be missing in libpulse's structs, and a std::string cannot be built
// from null.
std::string text(const char* s) { return s != nullptr ? s : ""; }

// Collects one list query's entries.
template <class Info, class Out>
void collect(Pulse& p, Out& out,
             pa_operation* (*start)(pa_context*, void (*)(pa_context*, const Info*, int, void*),
                                    void*)) {
  // The callback runs on the loop's thread, once per entry and once more with a non-zero `eol` and
  // no entry. `out` may live on the caller's stack, since finish() returns only when the operation
  // has ended. A failed query leaves the list short or empty, with no error.
  Pulse::Lock lock(p.loop());
  p.finish(start(
      p.context(),
      [](pa_context*, const Info* i, int eol, void* ud) {
        if (eol == 0 && i != nullptr) static_cast<Out*>(ud)->add(*i);
      },
      &out));
}

struct StreamsOut {
  std::vector<ServerStream>* v;
  void add(const pa_sink_input_info& i) {
    v->push_back({i.index, i.sink,
                  text(pa_proplist_gets(i.proplist, PA_PROP_APPLICATION_PROCESS_ID)),
                  i.corked != 0});
  }
};
struct SinksOut {
  std::vector<Sink>* v;
  void add(const pa_sink_info& i) {
    v->push_back({i.index, text(i.name), text(i.description), text(i.monitor_source_name)});
  }
};
struct SourcesOut {
  std::vector<SourceInfo>* v;
  void add(const pa_source_info& i) {
    v->push_back({text(i.name), text(i.description), i.monitor_of_sink != PA_INVALID_INDEX});
  }
};

}  // namespace

// Returns a connection that is ready for queries, or the reason there is none. An early return
// destroys the half-built object, which is why the destructor checks each pointer.
std::expected<std::unique_ptr<Pulse>, std::string> Pulse::connect() {
  auto p = std::unique_ptr<Pulse>(new Pulse());
  p->ml_ = pa_threaded_mainloop_new();
  if (p->ml_ == nullptr) return connect_failed(PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(p->ml_, "tangkap-audio");
  p->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(p->ml_), "Quellora");
  if (p->ctx_ == nullptr) return connect_failed(PA_ERR_INTERNAL);
  // Set before connecting, so that no change of state is missed.
  pa_context_set_state_callback(p->ctx_, &Pulse::state_changed, p.get());
  if (pa_context_connect(p->ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return connect_failed(pa_context_errno(p->ctx_));
  }
  if (pa_threaded_mainloop_start(p->ml_) < 0) return connect_failed(PA_ERR_INTERNAL);
  // Declared after `p`, so on an error it is unlocked before the destructor stops the loop.
  Lock lock(p->ml_);
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(p->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return connect_failed(pa_context_errno(p->ctx_));
    pa_threaded_mainloop_wait(p->ml_);
  }
  return p;
}

// The thread is stopped first, after which no callback can run and the context needs no lock. The
// loop is freed last because the context uses its API. Must not be called with the lock held or on
// the loop's own thread.
Pulse::~Pulse() {
  if (ml_ != nullptr) pa_threaded_mainloop_stop(ml_);
  if (ctx_ != nullptr) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (ml_ != nullptr) pa_threaded_mainloop_free(ml_);
}

// On the loop's thread. The signal wakes connect(), and a listener set by on_state_change is
// called in the same step, so it must not wait on the loop.
void Pulse::state_changed(pa_context*, void* self) {
  auto* p = static_cast<Pulse*>(self);
  pa_threaded_mainloop_signal(p->ml_, 0);
  if (p->on_change_ != nullptr) p->on_change_(p->change_data_);
}

// Takes no lock, so the caller must hold it or be on the loop's thread.
bool Pulse::ready() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

void Pulse::on_state_change(void (*on_change)(void*), void* data) {
  // The lock makes the function and its data change together as the loop's thread sees them.
  Lock lock(ml_);
  on_change_ = on_change;
  change_data_ = data;
}

// The caller holds the lock, which the wait gives up while it sleeps; on the loop's own thread
// this would never return. False means the operation could not be started. True means only that it
// ended, which a lost connection also brings about by cancelling it.
bool Pulse::finish(pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(
      op,
      [](pa_operation*, void* ml) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
      },
      ml_);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return true;
}

// The queries run one after another, not as one snapshot, so a stream can name a sink that is no
// longer in the list. Without `everything`, the sources and both default names stay empty.
Lists list_all(Pulse& p, bool everything) {
  Lists l;
  StreamsOut streams{&l.streams};
  collect<pa_sink_input_info>(p, streams, &pa_context_get_sink_input_info_list);
  SinksOut sinks{&l.sinks};
  collect<pa_sink_info>(p, sinks, &pa_context_get_sink_info_list);
  if (!everything) return l;
  SourcesOut sources{&l.sources};
  collect<pa_source_info>(p, sources, &pa_context_get_source_info_list);
  Pulse::Lock lock(p.loop());
  p.finish(pa_context_get_server_info(
      p.context(),
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* l = static_cast<Lists*>(ud);
        if (i == nullptr) return;
        l->default_sink = text(i->default_sink_name);
        l->default_source = text(i->default_source_name);
      },
      &l));
  return l;
}

ProcessFacts process_facts(std::int32_t pid) {
  ProcessFacts f;
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length comes from n. A result that fills the buffer
  // may be cut short and is treated as no path.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    f.path.emplace(buf, static_cast<std::size_t>(n));
  std::ifstream cg(proc + "/cgroup");
  std::ostringstream all;
  // A process that has ended or cannot be read leaves the text empty.
  all << cg.rdbuf();
  f.cgroup = all.str();
  return f;
}

}  // namespace quellora_capture::mac::audio::pulse
