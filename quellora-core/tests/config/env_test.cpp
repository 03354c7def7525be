/*
 * Checks how the config directory and the two ports come out of environment variables. Each case
 * builds a Vars guard that records the present values, installs the case's own and restores the
 * old ones at scope end, so the guard must outlive the call under test.
 */
#include "config/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// Sets and clears variables for one case and puts the old values back.
class Vars {
 public:
  using Map = std::map<std::string, std::optional<std::string>>;
  explicit Vars(Map vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // Unset is kept as nullopt, apart from an empty string, so the destructor removes the
      // variable again.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      set(k, v);
    }
  }
  ~Vars() {
    for (auto& [k, v] : saved_) set(k, v);
  }

 private:
  static void set(const std::string& k, const std::optional<std::string>& v) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(Environment, ConfigDirectoryOrder) {
  using V = std::optional<std::string>;
  // Here {} is unset and "" is set but empty: an empty QUELLORA_CONFIG_DIR still wins over HOME.
  struct Case {
    V config, home, xdg;
    std::string expected;
  } cases[] = {
      {"/c", "/h", "/x", "/c"},
      {"", "/h", "/x", ""},
      {{}, "/h", "/x", "/h/Library/Application Support/Quellora"},
      {{}, {}, "/x", "/x/quellora"},
      {{}, {}, {}, (std::filesystem::current_path() / "quellora").string()},
  };
  for (auto& c : cases) {
    Vars vars(
        Vars::Map{{"QUELLORA_CONFIG_DIR", c.config}, {"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}});
    EXPECT_EQ(quellora::env::config_dir().string(), c.expected);
  }
}

TEST(Environment, PortsAreReadAtEveryUse) {
  // 47800 is the fallback for text that is not a number from 0 to 65535; one plus sign and leading
  // zeros pass.
  struct Case {
    std::optional<std::string> value;
    std::uint16_t expected;
  } cases[] = {{{}, 47800},       {"", 47800},   {"abc", 47800},   {"65536", 47800},
               {"+47810", 47810}, {"0", 0},      {"65535", 65535}, {"++1", 47800},
               {" 1", 47800},     {"-1", 47800}, {"47900", 47900}, {"0047900", 47900}};
  for (auto& c : cases) {
    Vars vars(Vars::Map{{"QUELLORA_CONTROL_PORT", c.value}});
    EXPECT_EQ(quellora::env::control_port(), c.expected) << c.value.value_or("<unset>");
  }
  // Lives to the end of the test, so it also undoes the direct setenv below.
  Vars media(Vars::Map{{"QUELLORA_MEDIA_PORT", "5000"}});
  EXPECT_EQ(quellora::env::media_port(), 5000);
  ::setenv("QUELLORA_MEDIA_PORT", "5001", 1);
  EXPECT_EQ(quellora::env::media_port(), 5001);
}
