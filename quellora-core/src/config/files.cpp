/*
 * Loads whole files and replaces them in one step. A write goes to a sibling temporary file, and
 * the target's name is touched only by the final rename, after the data is synced and the
 * descriptor closed.
 */
#include "config/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "net/tcp.hpp"

namespace quellora::files {

std::optional<std::string> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Inserting an empty file sets a failure flag on ss, not on in, so it returns an empty string
  // rather than nothing.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view text, unsigned mode) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(rd());
  // O_EXCL makes a name that is already taken an error instead of reusing that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(tcp::error_text(errno));
  auto fail = [&](int err) -> std::unexpected<std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(tcp::error_text(err));
  };
  // The umask may have narrowed the mode; a secret file must not be wider either.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take only part of the text; the loop continues with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(tcp::error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(tcp::error_text(err));
  }
  return {};
}

}  // namespace quellora::files
