#include "quellora_ui/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "quellora_text/utf8.hpp"

namespace quellora_ui::files {
namespace {

std::string system_text(int error) { return std::strerror(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and tells whether that went well (a late write error shows here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::size_t limit) {
  const std::string shown = path.string();
  const auto failed = [&](const std::string& error) {
    return std::unexpected("baca " + shown + ": " + error);
  };
  // Non-blocking, so that opening a pipe with no writer returns at once.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(st.st_mode)) return failed("bukan berkas biasa");
  const auto too_big = std::unexpected(std::string("berkas terlalu besar untuk ekspor Quellora"));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_big;
  // One byte past the limit tells a file that grew since its size was read.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(system_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_big;
  text.resize(got);
  if (!quellora_text::utf8::valid(text)) return failed("isinya bukan teks UTF-8");
  return text;
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path,
                                             std::string_view contents) {
  std::error_code ignored;
  // Through a symbolic link the file it names is replaced, not the link.
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ignored);
  const std::filesystem::path& real = target.empty() ? path : target;

  std::optional<mode_t> keep;  // a replaced file keeps its mode
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("bukan berkas biasa"));
    keep = st.st_mode & 07777;
  }

  // A new name beside the file; created with 0666, so the umask applies as it
  // does to any new file.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int made = -1;
  for (int attempt = 0; attempt < 100 && made < 0; ++attempt) {
    temp =
        (real.parent_path() / ("." + real.filename().string() + "." + std::to_string(::getpid()) +
                               "." + std::to_string(counter++) + ".tmp"))
            .string();
    made = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (made < 0 && errno != EEXIST) break;
  }
  Fd fd(made);
  if (fd.get() < 0) return std::unexpected(system_text(errno));
  const auto failed = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  };
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (keep && ::fchmod(fd.get(), *keep) != 0) return failed(errno);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (!fd.close()) return failed(errno);
  if (::rename(temp.c_str(), real.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace quellora_ui::files
