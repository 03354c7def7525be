/*
 * Replaces a file in one step and reads one back whole. A write goes to a new temporary name
 * beside the target, is synced and renamed over it, and then the folder is synced, so a failure
 * before the rename leaves the old content in place. Reading hands back the bytes or an errno; the
 * read that takes an AsideLine also moves an unreadable file to a .bad name and reports it on
 * stderr.
 */
#include "quellora_protocol/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace quellora_protocol::stored_file {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// NAME.tmp-<16 random hex digits>; with the exclusive create a planted name
// costs only another try.
fs::path random_temp_name(const fs::path& target) {
  std::random_device random;
  char suffix[17];
  // Two 32-bit draws at eight digits each, plus the final NUL, fill the 17 bytes exactly.
  std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
  fs::path tmp = target;
  tmp += ".tmp-";
  tmp += suffix;
  return tmp;
}

// On false, errno tells the caller why. A short write only drops the written front and the loop
// goes on.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // write sets no errno for a zero result, and the caller reads errno, so one is supplied
      // here.
      errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename durable. A file system that cannot sync folders (EINVAL)
// has nothing to sync.
int sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  return err;
}

}  // namespace

std::string WriteError::text() const {
  if (stage == Stage::folder) return system;
  return "simpan " + where.string() + ": " + system;
}

namespace detail {

void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

// An error from the last folder sync comes after the rename, so the new content is then already in
// place. temp_name is called afresh for each attempt.
std::expected<void, WriteError> write(const fs::path& path, std::string_view text, mode_t mode,
                                      const std::function<fs::path(const fs::path&)>& temp_name) {
  const auto failed = [&](int err) {
    return std::unexpected(WriteError{WriteError::Stage::file, path, system_text(err)});
  };
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(WriteError{WriteError::Stage::folder, parent, ec.message()});
  }

  // A taken name (a crash's leftover, or a planted link) is left alone.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name leads to another try; a different error ends the loop with errno still set
    // for the report.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failed(errno);

  int err = 0;
  // The umask or a default ACL may have changed the mode; set it exactly before any byte.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return failed(err);
  }
  // A bare file name has an empty parent, which open would refuse, so "." stands for the folder.
  if (const int synced = sync_folder(parent.empty() ? fs::path(".") : parent); synced != 0)
    return failed(synced);
  return {};
}

}  // namespace detail

std::expected<void, WriteError> write(const fs::path& path, std::string_view text, mode_t mode) {
  return detail::write(path, text, mode, random_temp_name);
}

std::expected<std::string, int> read_bytes(const fs::path& path) {
  // Non-blocking, so a pipe in the file's place cannot hang start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  std::size_t size = 4096;
  // One byte beyond the file size: a 100-byte file gets 101, so the read that returns 0 still has
  // room and no growth is needed.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::size_t>(st.st_size) + 1;
  // Read into place; on growth copy and wipe, so no stray copy of a secret stays in freed memory.
  std::string out(size, '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow first, since a read of zero bytes would return 0 and pass for the
    // end of the file.
    if (used == out.size()) {
      std::string bigger(out.size() * 2, '\0');
      std::memcpy(bigger.data(), out.data(), used);
      detail::wipe(out);
      out.swap(bigger);
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      detail::wipe(out);
      return std::unexpected(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

AsideLine tagged(std::string tag) {
  return [tag = std::move(tag)](const Unreadable& u) {
    std::string line = tag + " " + u.path.string() + " tidak terbaca (" + u.why + "); ";
    if (u.move_error.empty()) return line + "dipindah ke " + u.bad.string();
    return line + "tidak bisa dipindah: " + u.move_error;
  };
}

// An earlier .bad file is replaced by the rename. If the move fails, the file stays where it was
// and the line says why.
void set_aside(const fs::path& path, std::string why, const AsideLine& line) {
  Unreadable u{path, path, std::move(why), {}};
  u.bad += ".bad";
  if (::rename(path.c_str(), u.bad.c_str()) != 0) u.move_error = system_text(errno);
  const std::string text = line(u) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// nullopt covers both a missing file and an unreadable one; only the second is moved and reported.
std::optional<std::string> read(const fs::path& path, const AsideLine& line) {
  auto bytes = read_bytes(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() != ENOENT && bytes.error() != ENOTDIR)
    set_aside(path, system_text(bytes.error()), line);
  return std::nullopt;
}

}  // namespace quellora_protocol::stored_file
