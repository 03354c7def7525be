#include "config/remote.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/env.hpp"
#include "config/files.hpp"
#include "config/phone_links.hpp"
#include "quellora_pair/pair.hpp"

namespace quellora::remote {

std::string new_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return quellora_pair::hex(bytes);
}

Remote Remote::load() {
  Saved saved;
  if (auto text = files::read(env::config_dir() / "remote.json")) {
    if (auto read = quellora_protocol::read_file<Saved>(*text)) saved = std::move(*read);
  }
  if (saved.token.empty()) saved.token = new_token();
  return Remote(std::move(saved));
}

std::expected<quellora_protocol::RemoteInfo, std::string> Remote::set(std::optional<bool> enabled,
                                                                      bool reset) {
  {
    std::lock_guard lock(mutex_);
    if (enabled) saved_.enabled = *enabled;
    if (reset) saved_.token = new_token();
    auto dir = env::config_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto path = dir / "remote.json";
    auto written =
        files::write_atomic(path, quellora_protocol::write_indented(saved_), S_IRUSR | S_IWUSR);
    if (!written) return std::unexpected("simpan " + path.string() + ": " + written.error());
  }
  std::lock_guard lock(mutex_);
  return info();
}

quellora_protocol::RemoteInfo Remote::info() const {
  quellora_protocol::RemoteInfo out;
  out.enabled = saved_.enabled;
  if (!saved_.enabled) return out;
  out.urls = phone_links(lan_addresses(), env::control_port(), saved_.token);
  if (!out.urls.empty()) out.qr_svg = qr_svg(out.urls.front());
  return out;
}

bool Remote::check(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const std::string& stored = saved_.token;
  if (!saved_.enabled || token.size() != stored.size()) return false;
  // Constant time: every byte pair is compared, whatever differs first.
  return CRYPTO_memcmp(stored.data(), token.data(), stored.size()) == 0;
}

Saved Remote::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace quellora::remote
