/*
 * Carries out the commands the page sends by name, with their arguments as JSON text, and answers
 * through a Reply that takes either JSON text or an error message. Each argument struct has a
 * json_spec that ties its JSON field names to its members, and read_file parses by it. run_command
 * picks the branch: window, tray and dialog work goes to Desktop, the rest to autostart::imp and
 * files. The two dialog commands answer from a callback, which may run after run_command has
 * returned.
 */
#include "quellora_ui/commands.hpp"

#include <filesystem>
#include <memory>

#include "quellora_protocol/json.hpp"
#include "quellora_protocol/record.hpp"
#include "quellora_ui/autostart.hpp"
#include "quellora_ui/files.hpp"

namespace quellora_ui {

// The std::type_identity parameter carries only the type, so the overloads are told apart without
// needing a Labels value.
constexpr auto json_spec(std::type_identity<Labels>) {
  using quellora_protocol::field;
  return quellora_protocol::record<Labels>("Labels", field("open", &Labels::open),
                                           field("autostart", &Labels::autostart),
                                           field("quit", &Labels::quit));
}

namespace {

struct TrayLabelsArgs {
  Labels labels;
};
constexpr auto json_spec(std::type_identity<TrayLabelsArgs>) {
  return quellora_protocol::record<TrayLabelsArgs>(
      "TrayLabelsArgs", quellora_protocol::field("labels", &TrayLabelsArgs::labels));
}

struct AutostartArgs {
  bool enabled = false;
};
constexpr auto json_spec(std::type_identity<AutostartArgs>) {
  return quellora_protocol::record<AutostartArgs>(
      "AutostartArgs", quellora_protocol::field("enabled", &AutostartArgs::enabled));
}

struct ExportArgs {
  std::string name;
  std::string contents;
};
constexpr auto json_spec(std::type_identity<ExportArgs>) {
  using quellora_protocol::field;
  return quellora_protocol::record<ExportArgs>("ExportArgs", field("name", &ExportArgs::name),
                                               field("contents", &ExportArgs::contents));
}

// Replies are JSON, so a path or a file's text has to go out as a quoted, escaped string rather
// than raw.
std::string json_text(std::string_view text) {
  std::string out;
  quellora_protocol::json::append_string(out, text);
  return out;
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// The suggested name without any folder part, so the dialog starts where the
// user is used to, not where the page would like.
std::string bare_name(const std::string& name) {
  // "/tmp/a.json" becomes "a.json" and "dir/" becomes empty; filename() returns "." and ".." as
  // they are, so those two are dropped by hand.
  std::string bare = std::filesystem::path(name).filename().string();
  return bare == "." || bare == ".." ? std::string() : bare;
}

}  // namespace

// Unwraps the one-field argument object: {"labels":{"open":"A","autostart":"B","quit":"C"}} gives
// the inner Labels.
std::expected<Labels, std::string> read_labels(std::string_view args) {
  auto read = quellora_protocol::read_file<TrayLabelsArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->labels);
}

void run_command(Desktop& desktop, std::string_view command, std::string_view args, Reply reply) {
  if (command == "exit_app") {
    // Answer first: exit_app ends the event loop, and a reply sent after it might not reach the
    // page.
    reply("null");
    desktop.exit_app();
  } else if (command == "set_autostart") {
    auto read = quellora_protocol::read_file<AutostartArgs>(args);
    if (!read) return reply(std::unexpected(std::move(read.error())));
    if (auto done = autostart::imp::set(read->enabled); !done)
      return reply(std::unexpected(std::move(done.error())));
    // The tray's check mark follows the change, and the reply reads the state back from disk
    // instead of echoing the request.
    desktop.sync_autostart();
    reply(json_bool(autostart::imp::enabled()));
  } else if (command == "set_tray_labels") {
    auto labels = read_labels(args);
    if (!labels) return reply(std::unexpected(std::move(labels.error())));
    desktop.set_tray_labels(*labels);
    reply("null");
  } else if (command == "autostart_enabled") {
    reply(json_bool(autostart::imp::enabled()));
  } else if (command == "export_settings") {
    auto read = quellora_protocol::read_file<ExportArgs>(args);
    if (!read) return reply(std::unexpected(std::move(read.error())));
    // The callback can outlive this call and its arguments, so it owns the text; copies of the
    // callback share one string.
    auto contents = std::make_shared<std::string>(std::move(read->contents));
    desktop.choose_save_path(
        bare_name(read->name), [contents, reply](std::optional<std::string> path) {
          if (!path) return reply("null");
          if (auto written = files::write_whole(*path, *contents); !written)
            return reply(std::unexpected("simpan " + *path + ": " + written.error()));
          reply(json_text(*path));
        });
  } else if (command == "import_settings") {
    // As with the export, a cancelled dialog is a success with "null", which the page can tell
    // from a failed read.
    desktop.choose_open_path([reply](std::optional<std::string> path) {
      if (!path) return reply("null");
      auto text = files::read_text(*path);
      if (!text) return reply(std::unexpected(std::move(text.error())));
      reply(json_text(*text));
    });
  } else {
    // An unknown name is answered too, so no branch ends without a reply or a callback that holds
    // one.
    reply(std::unexpected("perintah tidak dikenal: " + std::string(command)));
  }
}

}  // namespace quellora_ui
