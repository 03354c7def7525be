// The process list and the streams each capture takes.
#include "processes.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace quellora_capture::mac::audio;

// The whole text has to be digits: a sign, a leading blank or a trailing letter rejects it, where
// a strtol-style parse would accept "+5", " 12" and the 12 of "12a". 2147483647 is the largest
// 32-bit id, and one more gives nothing instead of wrapping to a negative number.
TEST(ParsePid, OnlyPositiveDecimalIds) {
  const std::map<std::string, std::optional<std::int32_t>> cases = {
      {"1234", 1234},
      {"1", 1},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
  };
  // Quotes around the text keep the empty string and the leading blank visible in a failure
  // message.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pid(text), want) << '"' << text << '"';
}

// Either the path or the control group can mark a process as a system one. With an empty cgroup
// the path decides alone, and libexec counts deeper in the path too, while /usr/lib by itself does
// not, as firefox-esr shows. /usr/bin/mpd is marked by its cgroup.
TEST(SystemProcess, DaemonsAndHelpersNotEveryProgramUnderUsr) {
  struct Case {
    const char* path;
    const char* cgroup;
    bool system;
  };
  const Case cases[] = {
      {"/usr/bin/mpv", "0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"/usr/lib/firefox-esr/firefox-esr",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-1234.scope\n",
       false},
      {"/home/me/.steam/steamapps/common/Game/game.x86_64", "", false},
      {"/usr/games/supertux2", "0::/\n", false},
      {"/usr/sbin/speech-dispatcherd", "", true},
      {"/usr/libexec/gsd-media-keys", "", true},
      {"/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd", "", true},
      {"/usr/lib/systemd/systemd-logind", "", true},
      // Run as a service: of the system, or of the user's session.
      {"/usr/bin/mpd", "0::/system.slice/mpd.service\n", true},
      {"/usr/bin/pipewire",
       "0::/user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service\n", true},
      // An app that the user manager started is not a service of the session.
      {"/usr/bin/foot",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-foot.service\n", false},
      {"/usr/bin/game", "0::/system.slice/docker-1234.scope\n", false},
      // Control group version 1 lines.
      {"/usr/bin/mpd",
       "12:pids:/system.slice/mpd.service\n1:name=systemd:/system.slice/mpd.service\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(system_process(c.path, c.cgroup), c.system) << c.path;
}

// Facts of a few made-up processes, counting the look-ups.
struct Facts {
  // 14 and 15 spell the same directory in Latin-1 and in UTF-8, so the encoding is all that
  // separates them.
  std::map<std::int32_t, ProcessFacts> known = {
      {10, {"/opt/Game Studio/Game.app/Contents/MacOS/game", ""}},
      {11, {"/usr/bin/mpv", ""}},
      {12, {"/usr/libexec/gsd-media-keys", ""}},
      {13, {std::nullopt, ""}},           // gone, or another user's
      {14, {"/opt/caf\xe9/player", ""}},  // not valid UTF-8
      {15, {"/opt/caf\xc3\xa9/player", ""}},
  };
  int looks = 0;
  // The returned function keeps a pointer to this object, so the object must outlive it and stay
  // in place. Unknown ids count as look-ups too and get default facts.
  FactsOf of() {
    return [this](std::int32_t pid) {
      ++looks;
      auto it = known.find(pid);
      return it == known.end() ? ProcessFacts{} : it->second;
    };
  }
};

TEST(ProcessList, SkipsWhatCannotBeAProcessOfAnApplication) {
  const std::vector<ServerStream> streams = {
      {1, 0, "10", false},  {2, 1, "10", true},  // one process, two streams on two sinks
      {3, 0, "", false},    {4, 0, "0", false},  {5, 0, "-3", false},
      {6, 0, "99", false},  // this process
      {7, 0, "13", false},  {8, 0, "14", false}, {9, 0, "12", true},
      {10, 1, "15", false}, {11, 0, "11", true},
  };
  Facts facts;
  const std::vector<Process> got = process_list(streams, 99, facts.of());
  // The last field of a stream comes out inverted as the fourth here: stream 1 has false and gives
  // true. The name is taken from the .app bundle where the path has one, otherwise from the last
  // path component.
  const std::vector<Process> want = {
      {"Game", 1, 10, true, false, 0},           {"Game", 2, 10, false, false, 1},
      {"gsd-media-keys", 9, 12, false, true, 0}, {"player", 10, 15, true, false, 1},
      {"mpv", 11, 11, false, false, 0},
  };
  EXPECT_EQ(got, want);
  // The six are 10, 13, 14, 12, 15 and 11. 13 and 14 are dropped only after their look-up; the
  // texts that give no id, and our own 99, are dropped before one.
  EXPECT_EQ(facts.looks, 6);  // once per process
}

TEST(GroupApps, SystemProcessesOnlyWhilePlaying) {
  const std::vector<Process> procs = {
      {"gsd-media-keys", 1, 10, false, true, 0},
      {"speech-dispatcher", 2, 20, true, true, 0},
      {"mpv", 3, 30, false, false, 0},
  };
  // The idle system process is left out, the idle mpv stays. The result has an order of its own:
  // mpv was last in the input.
  const std::vector<AudioApp> want = {{"mpv", 30, false}, {"speech-dispatcher", 20, true}};
  EXPECT_EQ(group_apps(procs), want);
}

TEST(TargetGroup, FromTheListThenFromThePath) {
  Facts facts;
  const std::vector<Process> list = {{"Game", 1, 10, true, false, 0}};
  EXPECT_EQ(target_group(list, 10, facts.of()), "Game");
  // The path of 10 would give "Game" as well, so the count is what proves that the list answered.
  EXPECT_EQ(facts.looks, 0);
  EXPECT_EQ(target_group(list, 11, facts.of()), "mpv");  // not playing anything yet
  EXPECT_EQ(target_group(list, 13, facts.of()), std::nullopt);
  EXPECT_EQ(target_group(list, 14, facts.of()), std::nullopt);
  EXPECT_EQ(target_group(list, 0, facts.of()), std::nullopt);
  EXPECT_EQ(target_group(list, -7, facts.of()), std::nullopt);
}

TEST(CaptureStreams, AnApplicationEverywhereADeviceAllButOurOwn) {
  const std::vector<Process> list = {
      {"Game", 1, 10, true, false, 0},
      {"Game", 2, 10, false, false, 1},
      {"Game", 3, 16, true, false, 0},  // another process of the same application
      {"mpv", 4, 11, true, false, 0},
  };
  // Matching goes by name, not by process id, so 16 is included, as is stream 2, which is not
  // playing. Each pick pairs a stream with its sink.
  EXPECT_EQ(app_streams(list, "Game"), (std::vector<Pick>{{1, 0}, {2, 1}, {3, 0}}));
  EXPECT_TRUE(app_streams(list, "Other").empty());

  const std::vector<ServerStream> streams = {
      {1, 0, "10", false}, {2, 0, "99", false},  // our own player
      {3, 0, "", false},                         // no process id: still something that plays there
      {4, 1, "11", false},                       // another sink
      {5, 0, "11", true},
  };
  // This works on the server's raw streams because process_list would drop stream 3, which has no
  // process id.
  EXPECT_EQ(device_streams(streams, 0, 99), (std::vector<Pick>{{1, 0}, {3, 0}, {5, 0}}));
}

}  // namespace
