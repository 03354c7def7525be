/*
 * Isolates tests that read or write under the home folder by changing the process environment in
 * the constructor and undoing it in the destructor. `entry()` is derived from the temporary
 * folder, so tests can check for the autostart file there.
 */
#pragma once

// A temporary HOME (and no XDG_CONFIG_HOME) for one test, the old values back
// afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class TempHome : public ::testing::Test {
 protected:
  // The old values are read in the initialiser list, before the body overwrites them; nullopt
  // records a variable that was unset.
  TempHome() : home_(saved("HOME")), xdg_(saved("XDG_CONFIG_HOME")) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quellora-ui-home-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() override {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
    std::filesystem::remove_all(home);
  }

  std::filesystem::path entry() const { return home / ".config/autostart/quellora.desktop"; }

  std::filesystem::path home;

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> home_, xdg_;
};
