#include "quellora_pair/store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace quellora_pair {
namespace {

namespace fs = std::filesystem;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      wipe(out);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  return out;
}

std::string save_error(const fs::path& path, int err) {
  return "simpan " + path.string() + ": " + std::strerror(err);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Paired::~Paired() { wipe(key); }

std::optional<Key> Paired::decoded_key() const {
  if (key.size() != 64) return std::nullopt;
  auto bytes = decode(key);
  if (!bytes) return std::nullopt;
  auto out = Key::from(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

PairStore PairStore::load(const fs::path& dir) {
  PairStore store;
  store.path_ = dir / "paired.json";
  auto text = read_all(store.path_);
  if (!text && text.error() == ENOENT) return store;
  std::string why;
  if (!text) {
    why = std::strerror(text.error());
  } else {
    auto entries = quellora_protocol::read_file<std::vector<Paired>>(*text);
    wipe(*text);
    if (entries) {
      store.entries_ = std::move(*entries);
      return store;
    }
    why = entries.error();
  }
  fs::path bad = store.path_;
  bad += ".bad";
  std::error_code ec;
  fs::rename(store.path_, bad, ec);
  std::cerr << "pairing: " << store.path_.string() << " tidak terbaca (" << why << "); "
            << (ec ? "tidak bisa dipindah: " + ec.message() : "dipindah ke " + bad.string())
            << std::endl;
  return store;
}

std::optional<Key> PairStore::key(std::string_view id) const {
  for (const Paired& p : entries_) {
    if (p.id == id) return p.decoded_key();
  }
  return std::nullopt;
}

std::expected<void, std::string> PairStore::add(std::string id, std::string name, const Key& key) {
  std::erase_if(entries_, [&](const Paired& p) { return p.id == id; });
  entries_.push_back(Paired{std::move(id), std::move(name), hex(key.bytes())});
  return save();
}

std::expected<void, std::string> PairStore::remove(std::string_view id) {
  std::erase_if(entries_, [&](const Paired& p) { return p.id == id; });
  return save();
}

std::expected<void, std::string> PairStore::save() const {
  std::error_code ec;
  const fs::path dir = path_.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::string text = quellora_protocol::write_indented(entries_);

  std::string tmp = path_.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created with mode 0600 before any byte is written
  if (fd < 0) {
    const int err = errno;
    wipe(text);
    return std::unexpected(save_error(path_, err));
  }
  int err = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  wipe(text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(save_error(path_, err));
  }
  // The rename itself is made durable by syncing the folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quellora_pair
