// The six commands against a fake desktop: result and error texts, the tray
// labels, and the settings file through stubbed dialogs.
#include "quellora_ui/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "env_fixture.hpp"
#include "quellora_ui/files.hpp"

namespace fs = std::filesystem;
using quellora_ui::Labels;

namespace {

// Records what the commands ask of the desktop. A dialog request only parks its callback in
// `pending`, so the dialog counts as open until somebody calls it.
class FakeDesktop : public quellora_ui::Desktop {
 public:
  void exit_app() override { ++exits; }
  void set_tray_labels(const Labels& l) override { labels.push_back(l); }
  void sync_autostart() override { ++syncs; }
  void choose_save_path(const std::string& name, Chosen done) override {
    suggested = name;
    pending = std::move(done);
  }
  void choose_open_path(Chosen done) override { pending = std::move(done); }

  int exits = 0;
  int syncs = 0;
  std::vector<Labels> labels;
  std::string suggested;
  Chosen pending;
};

class Commands : public TempHome {
 protected:
  // Runs a command; when it opened a dialog, answers it with `chosen`.
  std::expected<std::string, std::string> run(std::string_view command, std::string_view args,
                                              std::optional<std::string> chosen = std::nullopt) {
    // The outer optional tells a command that never replied from one that replied with an error;
    // the first case is returned as the error "no reply".
    std::optional<std::expected<std::string, std::string>> got;
    int replies = 0;
    // The callback captures locals by reference, so it has to run before this function returns:
    // either inside this call or when the parked dialog is answered below.
    quellora_ui::run_command(desktop, command, args, [&](auto result) {
      ++replies;
      got = std::move(result);
    });
    if (desktop.pending) {
      EXPECT_FALSE(got) << "answered before the dialog closed";
      // Moving the callback out first leaves `pending` empty, so the next command in the same test
      // is not taken for one that opened a dialog. A `chosen` of nullopt plays the cancelled
      // dialog.
      std::exchange(desktop.pending, nullptr)(std::move(chosen));
    }
    EXPECT_EQ(replies, 1) << command;
    return got.value_or(std::unexpected(std::string("no reply")));
  }

  FakeDesktop desktop;
};

}  // namespace

TEST_F(Commands, SetsTheTrayLabelsOnlyFromAWholeRecord) {
  EXPECT_EQ(
      run("set_tray_labels",
          R"({"labels":{"open":"Buka Quellora","autostart":"Mulai saat login","quit":"Keluar"}})"),
      "null");
  ASSERT_EQ(desktop.labels.size(), 1u);
  EXPECT_EQ(desktop.labels[0], (Labels{"Buka Quellora", "Mulai saat login", "Keluar"}));

  // The columns count characters from 1 up to where parsing stopped. In the first record the inner
  // closing brace is character 38, the point where `quit` can no longer follow; in the second the
  // digit 3 is character 46.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"labels":{"open":"a","autostart":"b"}})", "missing field `quit` at line 1 column 38"},
      {R"({"labels":{"open":"a","autostart":"b","quit":3}})",
       "invalid type: integer `3`, expected a string at line 1 column 46"},
      {R"({})", "missing field `labels` at line 1 column 2"},
      {R"("labels")",
       "invalid type: string \"labels\", expected struct TrayLabelsArgs at line 1 column 8"},
  };
  for (const auto& [args, error] : refused) {
    const auto result = run("set_tray_labels", args);
    ASSERT_FALSE(result) << args;
    EXPECT_EQ(result.error(), error) << args;
  }
  EXPECT_EQ(desktop.labels.size(), 1u);  // the menu stays as it was
}

TEST_F(Commands, TurnsStartAtLoginOnAndOff) {
  EXPECT_EQ(run("autostart_enabled", "{}"), "false");
  EXPECT_EQ(run("set_autostart", R"({"enabled":true})"), "true");
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_EQ(run("autostart_enabled", "{}"), "true");
  EXPECT_EQ(run("set_autostart", R"({"enabled":false})"), "false");
  EXPECT_FALSE(fs::exists(entry()));
  // Only the two successful changes count: asking for the state with autostart_enabled must not
  // synchronise anything.
  EXPECT_EQ(desktop.syncs, 2);

  EXPECT_FALSE(run("set_autostart", R"({"enabled":"yes"})"));
  ::unsetenv("HOME");
  // The fixture has already removed XDG_CONFIG_HOME, so without HOME there is no folder left to
  // derive the entry from. The fixture's destructor puts HOME back.
  EXPECT_EQ(run("set_autostart", R"({"enabled":true})"),
            std::unexpected(std::string("HOME tidak ada")));
  EXPECT_EQ(desktop.syncs, 2);  // nothing re-synchronised after a failure
}

TEST_F(Commands, ExportsToTheChosenFile) {
  const fs::path chosen = home / "backup.json";
  const std::string args =
      R"({"name":"../../etc/quellora-2025-01-31.json","contents":"{\n  \"from_pc\": \"A\"\n}"})";
  // The reply is the path as a JSON string; plain quotes around it are enough as long as the
  // temporary path holds nothing that JSON escapes.
  EXPECT_EQ(run("export_settings", args, chosen.string()), "\"" + chosen.string() + "\"");
  EXPECT_EQ(desktop.suggested, "quellora-2025-01-31.json");  // no folder from the page
  std::ifstream in(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"from_pc\": \"A\"\n}");

  EXPECT_EQ(run("export_settings", R"({"name":"x.json","contents":"{}"})"), "null");  // cancelled
  // The folder `missing` is never created, so opening the file fails and the system's own error
  // text must reach the page.
  const fs::path nowhere = home / "missing" / "x.json";
  EXPECT_EQ(run("export_settings", R"({"name":"x.json","contents":"{}"})", nowhere.string()),
            std::unexpected("simpan " + nowhere.string() + ": No such file or directory"));
  // Without `contents` the arguments must be refused. Had a dialog opened, the helper would have
  // cancelled it and the result would be "null", not an error.
  EXPECT_FALSE(run("export_settings", R"({"name":"x.json"})"));
}

TEST_F(Commands, ImportsTheChosenFileAsText) {
  const fs::path file = home / "backup.json";
  std::ofstream(file) << "{\"name\": \"Gäme \\\"1\\\"\"}\n";
  // The file's text comes back as one JSON string: its quotes, backslashes and final newline are
  // escaped, while the ä stays as it is.
  EXPECT_EQ(run("import_settings", "{}", file.string()), R"("{\"name\": \"Gäme \\\"1\\\"\"}\n")");
  EXPECT_EQ(run("import_settings", "{}"), "null");  // cancelled

  // Growing the file to one byte past the limit tests the boundary without writing that much data.
  fs::resize_file(file, quellora_ui::files::import_limit + 1);
  EXPECT_EQ(run("import_settings", "{}", file.string()),
            std::unexpected(std::string("berkas terlalu besar untuk ekspor Quellora")));
}

TEST_F(Commands, ExitsAndRefusesUnknownCommands) {
  EXPECT_EQ(run("exit_app", "{}"), "null");
  EXPECT_EQ(desktop.exits, 1);
  EXPECT_EQ(run("open_shell", "{}"),
            std::unexpected(std::string("perintah tidak dikenal: open_shell")));
}
