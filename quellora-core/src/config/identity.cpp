/*
 * Settles which id and name this node goes by. A usable id from the environment wins and leaves
 * the disk alone; otherwise the stored id is taken, and only when that is blank is a new one
 * derived and saved, so later starts find the same id.
 */
#include "config/identity.hpp"

#include <cstdio>
#include <system_error>

#include "quellora_protocol/stored_file.hpp"
#include "quellora_text/ascii.hpp"
#include "quellora_text/utf8.hpp"

namespace quellora::serve {

namespace stored_file = quellora_protocol::stored_file;
namespace utf8 = quellora_text::utf8;

Identity resolve_identity(const std::filesystem::path& config_dir,
                          const std::optional<std::string>& env_id, const std::string& host,
                          const SettingFn& setting) {
  if (env_id && !env_id->empty() && utf8::valid(*env_id)) return {*env_id, *env_id};

  Identity me;
  auto file = config_dir / "node_id";
  // Invalid UTF-8 makes a new id silently; a file that cannot be read is moved aside first.
  if (auto text = stored_file::read(file, stored_file::tagged("core   :"));
      text && utf8::valid(*text))
    me.id = quellora_text::trim(*text);
  if (me.id.empty()) {
    // "desk.lan" gives "desk"; a name without a dot is kept whole.
    me.id = host.substr(0, host.find('.'));
    std::error_code ec;
    auto paired = std::filesystem::status(config_dir / "paired.json", ec);
    // A failed status check counts as not paired.
    if (ec || !std::filesystem::exists(paired)) {
      if (auto local = setting("LocalHostName")) me.id = *local;
    }
    if (me.id.empty()) me.id = "quellora";
    // A failed write only prints a line; the id still serves this run.
    if (auto written = stored_file::write(file, me.id, stored_file::plain_mode); !written)
      std::fprintf(stderr, "core   : ID PC tidak bisa disimpan ke %s: %s\n", file.c_str(),
                   written.error().system.c_str());
  }
  me.name = setting("ComputerName").value_or(me.id);
  return me;
}

}  // namespace quellora::serve
