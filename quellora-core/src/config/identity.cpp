#include "config/identity.hpp"

#include <cstdio>
#include <system_error>

#include "config/files.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora::serve {

namespace utf8 = quellora_text::utf8;

Identity resolve_identity(const std::filesystem::path& config_dir,
                          const std::optional<std::string>& env_id, const std::string& host,
                          const SettingFn& setting) {
  if (env_id && !env_id->empty() && utf8::valid(*env_id)) return {*env_id, *env_id};

  Identity me;
  auto file = config_dir / "node_id";
  if (auto text = files::read(file); text && utf8::valid(*text)) me.id = quellora_text::trim(*text);
  if (me.id.empty()) {
    me.id = host.substr(0, host.find('.'));
    std::error_code ec;
    auto paired = std::filesystem::status(config_dir / "paired.json", ec);
    if (ec || !std::filesystem::exists(paired)) {
      if (auto local = setting("LocalHostName")) me.id = *local;
    }
    if (me.id.empty()) me.id = "quellora";
    std::filesystem::create_directories(config_dir, ec);
    if (auto written = files::write_atomic(file, me.id); !written)
      std::fprintf(stderr, "core   : ID PC tidak bisa disimpan ke %s: %s\n", file.c_str(),
                   written.error().c_str());
  }
  me.name = setting("ComputerName").value_or(me.id);
  return me;
}

}  // namespace quellora::serve
