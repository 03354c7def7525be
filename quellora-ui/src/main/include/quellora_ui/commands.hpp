#pragma once

// The six commands that the page may invoke, and what they need from the
// desktop around them. Arguments and results travel as JSON text; an error is
// a text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quellora_protocol/expected.hpp"

namespace quellora_ui {

// The texts of the tray menu's three items.
struct Labels {
  std::string open;
  std::string autostart;
  std::string quit;
  bool operator==(const Labels&) const = default;
};

// Reads the arguments of `set_tray_labels` ({"labels": {...}}, all three texts
// required) with the record reader's error texts.
std::expected<Labels, std::string> read_labels(std::string_view args);

class Desktop {
 public:
  using Chosen = std::function<void(std::optional<std::string>)>;  // a path, or none: cancelled

  virtual ~Desktop() = default;
  virtual void exit_app() = 0;
  virtual void set_tray_labels(const Labels& labels) = 0;
  virtual void sync_autostart() = 0;
  // Opens a dialog with the "Quellora"/"json" filter and returns at once;
  // `done` runs later, on the same thread, exactly once.
  virtual void choose_save_path(const std::string& suggested_name, Chosen done) = 0;
  virtual void choose_open_path(Chosen done) = 0;
};

// The result as JSON text ("null" for none), or the error text.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// Runs one command; `reply` runs exactly once, at once or after a dialog.
void run_command(Desktop& desktop, std::string_view command, std::string_view args, Reply reply);

}  // namespace quellora_ui
