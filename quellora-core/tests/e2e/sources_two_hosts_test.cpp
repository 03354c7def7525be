// Sources between two hosts: the receiving node in the test's network namespace, the sending
// node in another one joined to it by a veth pair, paired by PIN, the stream encrypted.
#include <unistd.h>

#include <algorithm>
#include <future>

#include "quellora_test/netns.hpp"
#include "quellora_test/proc.hpp"
#include "quellora_test/pulse.hpp"
#include "quellora_thread/thread.hpp"
#include "sources_support.hpp"
#include "support/tone.hpp"

namespace sources_e2e {
namespace {

namespace netns = quellora_test::netns;

// What a process holds and uses, as the system shows it.
std::size_t threads_of(pid_t pid) {
  return quellora_thread::running_names(std::to_string(pid)).size();
}
long rss_mb(pid_t pid) { return quellora_test::rss_kib(pid) / 1024; }

// The share of one core the process uses over `span`.
double cpu_share(pid_t pid, std::chrono::milliseconds span) {
  const double before = quellora_test::cpu_seconds(pid);
  std::this_thread::sleep_for(span);
  return (quellora_test::cpu_seconds(pid) - before) / std::chrono::duration<double>(span).count();
}

class TwoHosts : public SourcesEndToEnd {
 protected:
  void SetUp() override {
    SourcesEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    far = netns::veth_peer("qr0", "qs0", "10.79.0.1", "10.79.0.2");
    ASSERT_GE(far, 0) << "veth pair not made";
  }
  void TearDown() override {
    if (far >= 0) ::close(far);
  }

  // Starts both nodes, pairs them, and restarts the sender judging the receiver as remote.
  void start_paired() { start_paired(node("recv-a")); }
  void start_paired(const ServeNode::Options& receiver) {
    a.emplace(receiver);
    auto opts = node("send-b");
    opts.netns = far;
    b.emplace(opts);
    pa = Client::open(a->control_port);
    ASSERT_TRUE(pa) << a->child->err_so_far();
    netns::inside(far, [&] { pb = Client::open(b->control_port); });
    ASSERT_TRUE(pb) << b->child->err_so_far();
    ASSERT_NO_FATAL_FAILURE(
        pair_with(*pa, *pb, "send-b", "10.79.0.2:" + std::to_string(b->control_port), *a));
    pb.reset();
    b->kill();
    b->env["QUELLORA_NO_LOCAL_TRUST"] = "1";
    b->start();
  }

  // Saves a source from the sender and waits until it runs with pictures arriving; its id.
  std::string run_source() {
    pa->send(rq::SaveSource{window_source("send-b")});
    std::string id;
    std::optional<proto::SourceStatus> last;
    const bool ok =
        pa->until(
              [&](const proto::Event& e) {
                auto* sc = std::get_if<ev::SourceConfigs>(&e);
                if (!sc || sc->status.empty()) return false;
                id = sc->sources.at(0).id;
                last = sc->status[0];
                return last->state == proto::RouteState::running && last->stats.video_fps >= 20;
              },
              30s)
            .has_value();
    EXPECT_TRUE(ok) << (last && last->error ? *last->error : "no status") << "\n"
                    << a->child->err_so_far() << b->child->err_so_far();
    return ok ? id : std::string();
  }
  void remove_source(const std::string& id) {
    pa->send(rq::RemoveSource{id});
    EXPECT_TRUE(pa->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          return sc && sc->sources.empty();
        },
        10s));
  }

  // Source statuses as the receiver pushes them, until `limit`: `pick` sees each.
  template <class F>
  void watch(std::chrono::milliseconds limit, F pick) {
    pa->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          if (sc) pick(*sc);
          return false;
        },
        limit);
  }

  int far = -1;
  std::optional<ServeNode> a, b;
  std::optional<Client> pa, pb;
};

// A still window (a paused game, a menu) stays running at its frame rate: no second of a
// dozen reads as stopped or falls to a keyframe a second, and the route never leaves the
// sender. Several sources in turn, since the fault showed in most runs but not all.
TEST_F(TwoHosts, AStillWindowKeepsItsSourceRunningAtItsFrameRate) {
  window = quellora_test::open_test_window({"Source Window", "640", "480", "still"});
  ASSERT_NE(window.id, 0u);
  ASSERT_NO_FATAL_FAILURE(start_paired());
  for (int run = 0; run < 4; ++run) {
    const std::string id = run_source();
    ASSERT_FALSE(id.empty()) << "run " << run;
    std::vector<std::string> seen;
    int samples = 0;
    watch(12s, [&](const ev::SourceConfigs& sc) {
      if (sc.status.empty()) return;
      const auto& st = sc.status[0];
      ++samples;
      if (st.state != proto::RouteState::running || st.stats.video_fps < 20) {
        static const char* states[] = {"starting", "running", "stopped", "failed"};
        seen.push_back(std::string(states[static_cast<int>(st.state)]) + " at " +
                       std::to_string(st.stats.video_fps) + " fps" +
                       (st.error ? ": " + *st.error : ""));
      }
    });
    EXPECT_GE(samples, 8) << "run " << run;
    EXPECT_TRUE(seen.empty()) << "run " << run << ": " << seen.size() << " seconds off, first "
                              << (seen.empty() ? "" : seen.front()) << "\nsender:\n"
                              << b->child->out_so_far() << b->child->err_so_far() << "\nreceiver:\n"
                              << a->child->out_so_far() << a->child->err_so_far();
    remove_source(id);
  }
}

// Sources come and go: once one is removed, the receiver holds no window, decoder or player
// for it (nothing in flight builds them again) and goes back to the threads and CPU it had
// after the first (which leaves the display and sound libraries loaded), and the sender's
// memory stays near what it held after the first source.
TEST_F(TwoHosts, RemovedSourcesLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  const pid_t receiver = a->child->pid(), sender = b->child->pid();
  std::size_t idle_threads = 0;
  std::vector<long> sender_mb;
  for (int cycle = 0; cycle < 6; ++cycle) {
    const std::size_t before = threads_of(receiver);
    const std::string id = run_source();
    ASSERT_FALSE(id.empty()) << "cycle " << cycle;
    EXPECT_GT(threads_of(receiver), before) << "a window and a player while it runs";
    remove_source(id);
    if (cycle == 0) {
      std::this_thread::sleep_for(3s);
      idle_threads = threads_of(receiver);
    }
    const auto names = [&] {
      return testing::PrintToString(quellora_thread::running_names(std::to_string(receiver)));
    };
    EXPECT_TRUE(quellora_test::eventually([&] { return threads_of(receiver) <= idle_threads; }, 8s))
        << "cycle " << cycle << ": " << threads_of(receiver) << " threads, idle " << idle_threads
        << ": " << names();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(threads_of(receiver), idle_threads) << "cycle " << cycle << ": rebuilt " << names();
    EXPECT_LT(cpu_share(receiver, 2s), 0.05) << "cycle " << cycle;
    sender_mb.push_back(rss_mb(sender));
  }
  EXPECT_LE(sender_mb.back(), sender_mb.front() + 20)
      << "sender MB after each cycle: " << testing::PrintToString(sender_mb);
}

// The sound of one application that plays several streams (three processes of one program):
// two start at the same moment as the source, a third joins while it runs, and all three arrive
// whole at the receiver's output, in every round.
TEST_F(TwoHosts, EveryStreamOfAnApplicationArrives) {
  quellora_test::Pulse pulse;
  ASSERT_TRUE(pulse.ok()) << "PulseAudio did not start";
  constexpr float kLevel = 0.2f;
  for (int f : {440, 1000, 1700})
    tone::write(pulse.dir() / (std::to_string(f) + ".raw"), f, kLevel, 60);
  auto play = [&](int f) {
    return quellora_test::Child({"pacat", "--playback", "-d", "cap", "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=2",
                                 (pulse.dir() / (std::to_string(f) + ".raw")).string()});
  };
  // The receiver plays on the default sink, whose monitor the test records.
  auto receiver = node("recv-a");
  receiver.env["SDL_AUDIODRIVER"] = "pulseaudio";
  ASSERT_NO_FATAL_FAILURE(start_paired(receiver));

  proto::SourceConfig sound;
  sound.name = "Tones";
  sound.enabled = true;
  sound.from = "send-b";
  sound.kind = proto::source_kind::Audio{proto::audio_from::App{"pacat"}};
  sound.audio_out = proto::AudioOutput{proto::audio_output::Default{}};
  sound.bitrate_mbps = 4;
  sound.fps = 30;
  for (int round = 0; round < 5; ++round) {
    quellora_test::Child low = play(440), mid = play(1000);
    std::optional<proto::SourceStatus> last;
    std::string id;
    // The source may find no stream of the program for a moment: it retries.
    pa->send(rq::SaveSource{sound});
    ASSERT_TRUE(pa->until(
        [&](const proto::Event& e) {
          auto* sc = std::get_if<ev::SourceConfigs>(&e);
          if (!sc || sc->status.empty()) return false;
          id = sc->sources.at(0).id;
          last = sc->status[0];
          return last->state == proto::RouteState::running;
        },
        30s))
        << "round " << round << ": " << (last && last->error ? *last->error : "no status");
    auto heard = std::async(std::launch::async, [] { return tone::record("play.monitor", 7); });
    std::this_thread::sleep_for(3s);
    quellora_test::Child high = play(1700);
    const std::vector<float> got = heard.get();
    ASSERT_GE(got.size(), 2u * 48000 * 6) << "round " << round;
    // The last three seconds, in 100 ms windows: each tone at its level in most of them. The
    // receiver's drift correction may play up to 0.5 % fast or slow for a while, so a tone is
    // looked for that far around its pitch.
    const std::span<const float> tail = std::span(got).subspan(got.size() - 2 * 3 * 48000);
    for (int f : {440, 1000, 1700}) {
      std::vector<float> levels;
      for (std::size_t at = 0; 2 * (at + 4800) <= tail.size(); at += 4800) {
        const auto w = tail.subspan(2 * at, 2 * 4800);
        float best = 0;
        for (double bend : {0.995, 1.0, 1.005}) best = std::max(best, tone::amplitude(w, f * bend));
        levels.push_back(best);
      }
      std::ranges::sort(levels);
      EXPECT_GT(levels[levels.size() / 2], 0.7f * kLevel)
          << "round " << round << ", " << f << " Hz: median " << levels[levels.size() / 2];
    }
    remove_source(id);
  }
}

}  // namespace
}  // namespace sources_e2e
