#pragma once

// A sound server in memory that reads module arguments the way PulseAudio 16 does: key=value
// pairs split at blanks, values plain or in double or single quotes, where a backslash keeps the
// next character from ending the value and both stay in it; then the property list, whose quoted
// values resolve backslash pairs and whose plain values are taken as they are.
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "virtual_audio/sound_server.hpp"

namespace quellora_test {

// The values of a module argument text; nothing when it does not parse.
inline std::optional<std::map<std::string, std::string>> parse_module_args(const std::string& s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) break;
    auto eq = s.find('=', i);
    if (eq == std::string::npos) return std::nullopt;
    std::string key = s.substr(i, eq - i), value;
    i = eq + 1;
    char quote = (i < s.size() && (s[i] == '"' || s[i] == '\'')) ? s[i++] : 0;
    for (;; ++i) {
      if (i == s.size()) {
        if (quote) return std::nullopt;
        break;
      }
      if (s[i] == '\\') {
        if (i + 1 == s.size()) return std::nullopt;
        value += s[i++];
        value += s[i];
      } else if (quote ? s[i] == quote : std::isspace(static_cast<unsigned char>(s[i]))) {
        if (quote) ++i;
        break;
      } else {
        value += s[i];
      }
    }
    out[key] = value;
  }
  return out;
}

inline std::optional<std::map<std::string, std::string>> parse_proplist(const std::string& s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    auto eq = s.find('=', i);
    if (eq == std::string::npos) return std::nullopt;
    std::string key = s.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      const char quote = s[i++];
      for (;; ++i) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '\\') {
          if (++i == s.size()) return std::nullopt;
          value += s[i];
        } else if (s[i] == quote) {
          break;
        } else {
          value += s[i];
        }
      }
      ++i;
      if (i < s.size() && s[i] != ' ') return std::nullopt;
    } else {
      auto end = s.find(' ', i);
      value = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? s.size() : end;
    }
    out[key] = value;
  }
  return out;
}

class FakeServer final : public quellora::virtual_audio::SoundServer {
 public:
  struct Sink {
    std::string name, description;
    std::uint32_t module;
  };
  std::vector<Sink> sinks;
  std::vector<std::string> loaded_args;
  int loads = 0, unloads = 0;
  // Loads fail from this count of loads on (0: never).
  int fail_from_load = 0;

  std::expected<std::vector<quellora::virtual_audio::OwnSink>, std::string> own_sinks() override {
    std::vector<quellora::virtual_audio::OwnSink> out;
    for (auto& s : sinks)
      if (s.name.starts_with("quellora_virtual_")) out.push_back({s.module, s.description});
    return out;
  }
  std::expected<std::uint32_t, std::string> load_null_sink(const std::string& args) override {
    ++loads;
    if (fail_from_load && loads >= fail_from_load) return std::unexpected(std::string("refused"));
    auto values = parse_module_args(args);
    if (!values || !values->contains("sink_name")) return std::unexpected(std::string("bad args"));
    auto props = parse_proplist((*values)["sink_properties"]);
    if (!props) return std::unexpected(std::string("Invalid properties"));
    loaded_args.push_back(args);
    sinks.push_back({(*values)["sink_name"], (*props)["device.description"], next_module_});
    return next_module_++;
  }
  std::expected<void, std::string> unload(std::uint32_t module) override {
    ++unloads;
    std::erase_if(sinks, [&](const Sink& s) { return s.module == module; });
    return {};
  }
  std::vector<std::string> descriptions() const {
    std::vector<std::string> out;
    for (auto& s : sinks) out.push_back(s.description);
    return out;
  }

 private:
  std::uint32_t next_module_ = 20;
};

}  // namespace quellora_test
