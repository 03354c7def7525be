// Start at login: where the autostart entry lives, what it says, and writing
// and removing it.
#include "quellora_ui/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env_fixture.hpp"
#include "quellora_ui/core_start.hpp"

namespace fs = std::filesystem;
namespace imp = quellora_ui::autostart::imp;

// A null pointer stands for an unset variable. Either variable alone can be enough, but a relative
// XDG path with an empty HOME leaves no place at all.
TEST(AutostartPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/quellora.desktop"},
      {"/cfg", nullptr, "/cfg/autostart/quellora.desktop"},
      {"relative", "/home/u", "/home/u/.config/autostart/quellora.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/quellora.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/quellora.desktop"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(imp::path_for(c.xdg, c.home), c.path)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST(AutostartEntry, QuotesAndEscapesTheProgramPathForTheExecKey) {
  // The right side is the text as it stands in the file, after both escapings. /a"b is first
  // quoted as "/a\"b" and then has its backslash doubled; a backslash in the path is doubled twice
  // and ends up as four. A percent sign is doubled without causing quotes, and a real line break
  // is quoted and written as \n.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quellora-ui", "/usr/bin/quellora-ui"},
      {"/opt/My Apps/quellora-ui", R"("/opt/My Apps/quellora-ui")"},
      {"/a&b<c>d", R"("/a&b<c>d")"},
      {"/it's", R"("/it's")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/q", "/100%%/q"},
      {"/line\nbreak", R"("/line\nbreak")"},
      {"/café/ui", "/café/ui"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(imp::exec_argument(path), exec) << path;
  EXPECT_EQ(imp::entry_text("/opt/q/quellora-ui"),
            "[Desktop Entry]\nType=Application\nName=Quellora\n"
            "Exec=/opt/q/quellora-ui --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

using Autostart = TempHome;

TEST_F(Autostart, WritesAndRemovesTheEntry) {
  EXPECT_FALSE(imp::enabled());
  ASSERT_TRUE(imp::set(true));  // creates the missing folders
  EXPECT_TRUE(imp::enabled());
  std::ifstream in(entry());
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // self_exe() is this test program here, so the entry must name it.
  EXPECT_EQ(text, imp::entry_text(quellora_ui::core::self_exe()->string()));
  ASSERT_TRUE(imp::set(true));  // again: replaced
  // The folder holds the entry alone: the second write neither added another file nor left a
  // temporary one behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 1);

  ASSERT_TRUE(imp::set(false));
  EXPECT_FALSE(imp::enabled());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(imp::set(false));  // removing a missing entry succeeds
}

// The entry must go to the XDG folder and must not appear at the usual place as well.
TEST_F(Autostart, UsesXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  ASSERT_TRUE(imp::set(true));
  EXPECT_TRUE(fs::exists(home / "cfg/autostart/quellora.desktop"));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, ReportsEachFailure) {
  ::unsetenv("HOME");
  // With no folder to work in, turning on and turning off fail alike, while enabled() just says
  // no.
  EXPECT_EQ(imp::set(true).error(), "HOME tidak ada");
  EXPECT_EQ(imp::set(false).error(), "HOME tidak ada");
  EXPECT_FALSE(imp::enabled());
  ::setenv("HOME", home.c_str(), 1);

  // The entry's place is taken by a folder with something in it.
  fs::create_directories(entry() / "x");
  // The folder needs something in it for the second check: std::filesystem::remove would delete an
  // empty one and succeed.
  EXPECT_EQ(imp::set(true).error(), "tulis " + entry().string() + ": bukan berkas biasa");
  EXPECT_EQ(imp::set(false).error(), "hapus " + entry().string() + ": Directory not empty");
  // Clears the folder away so that a plain file can take the name .config next.
  fs::remove_all(home / ".config");

  // A file where the folder should be: the folder's own error text.
  std::ofstream(home / ".config") << "";
  // create_directories fails before anything is written, and its message is passed on without the
  // "tulis" prefix.
  EXPECT_EQ(imp::set(true).error(), "Not a directory");
}
