/*
 * Holds the phone-control switch and its token in memory, backed by a JSON file, and decides
 * whether a presented token is accepted. Loading makes sure a token exists, changes go to memory
 * first and then to disk, and the reply to a change is built from memory. One mutex guards the
 * settings for changes, checks and copies.
 */
#include "config/remote.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "config/env.hpp"
#include "config/phone_links.hpp"
#include "quellora_pair/pair.hpp"
#include "quellora_protocol/stored_file.hpp"

namespace quellora::remote {

namespace stored_file = quellora_protocol::stored_file;

std::string new_token() {
  unsigned char bytes[16];
  // Without random bytes the process ends, since a token built from an unfilled buffer would be
  // predictable.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return quellora_pair::hex(bytes);
}

Remote Remote::load() {
  Saved saved;
  // An invalid file gives the defaults silently; only one that cannot be read is moved aside.
  if (auto text =
          stored_file::read(env::config_dir() / "remote.json", stored_file::tagged("core   :"))) {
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
    auto written =
        stored_file::write(env::config_dir() / "remote.json",
                           quellora_protocol::write_indented(saved_), stored_file::secret_mode);
    if (!written) return std::unexpected(written.error().text());
  }
  // The first lock ended with its block, and info() reads saved_ without locking, so the caller
  // must hold the mutex here.
  std::lock_guard lock(mutex_);
  return info();
}

quellora_protocol::RemoteInfo Remote::info() const {
  quellora_protocol::RemoteInfo out;
  out.enabled = saved_.enabled;
  // While phone control is off the reply carries neither links nor a QR code, so the token is not
  // shown.
  if (!saved_.enabled) return out;
  out.urls = phone_links(lan_addresses(), env::control_port(), saved_.token);
  if (!out.urls.empty()) out.qr_svg = qr_svg(out.urls.front());
  return out;
}

bool Remote::check(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const std::string& stored = saved_.token;
  // The sizes must match before the comparison below, which reads stored.size() bytes from both
  // buffers.
  if (!saved_.enabled || token.size() != stored.size()) return false;
  // Constant time: every byte pair is compared, whatever differs first.
  return CRYPTO_memcmp(stored.data(), token.data(), stored.size()) == 0;
}

Saved Remote::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace quellora::remote
