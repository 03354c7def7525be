// Start-up: the probe of the control port and the core program started from
// the shell's folder.
#include "quellora_ui/core_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace core = quellora_ui::core;

namespace {

// A listening loopback socket on a port of the system's choice.
struct Listener {
  // The port in the zeroed address is 0, so bind lets the kernel pick a free one and getsockname
  // reads it back. Nothing here calls accept: the kernel completes connections into the listen
  // queue, which is enough for a probe to succeed.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

// A port on which nothing listens: taken by a socket that is then closed.
std::uint16_t closed_port() { return Listener().port; }

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "quellora-ui-start-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// Waits for the fake core's report.
std::string report_of(const fs::path& file) {
  // Polls every 10 ms for up to 10 s and returns an empty string on timeout, which then fails the
  // caller's comparison.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    // Being able to open the file is enough: the fake core renames it into place only once it is
    // fully written.
    std::ifstream in(file);
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return {};
}

}  // namespace

TEST(CoreProbe, TellsAListeningPortFromAClosedOne) {
  Listener listening;
  EXPECT_TRUE(core::probe(listening.port, core::probe_timeout));
  EXPECT_FALSE(core::probe(closed_port(), core::probe_timeout));
}

TEST(CoreStart, StartsNothingAndSaysNothingWhenACoreAnswers) {
  Listener listening;
  Folder folder;
  // A startable core lies in the folder, so the empty result below comes from the answering port
  // and not from a missing program.
  fs::create_symlink(QUELLORA_FAKE_CORE, folder.path / "quellora");
  std::ostringstream err;
  EXPECT_FALSE(core::ensure_running(err, folder.path / "quellora-ui", listening.port));
  EXPECT_EQ(err.str(), "");
}

TEST(CoreStart, SaysSoWhenNoCoreLiesBesideTheShell) {
  Folder folder;
  const std::expected<fs::path, std::string> no_exe = std::unexpected(std::string("gone"));
  // Three ways to find no core: a folder without one, a bare file name with no folder part, and a
  // shell path that could not be determined. All give the same message, and the text "gone" is not
  // passed on.
  for (const auto& exe : {std::expected<fs::path, std::string>(folder.path / "quellora-ui"),
                          std::expected<fs::path, std::string>(fs::path("quellora-ui")), no_exe}) {
    std::ostringstream err;
    EXPECT_FALSE(core::ensure_running(err, exe, closed_port()));
    EXPECT_EQ(err.str(), "core quellora tidak ditemukan di samping UI\n");
  }
}

TEST(CoreStart, ReportsAFailedStart) {
  Folder folder;
  // Executing a directory fails with EACCES, hence "Permission denied" below; since the name
  // exists, the not-found message does not apply.
  fs::create_directory(folder.path / "quellora");  // present, but no program
  std::ostringstream err;
  EXPECT_FALSE(core::ensure_running(err, folder.path / "quellora-ui", closed_port()));
  EXPECT_EQ(err.str(), "gagal menyalakan core: Permission denied\n");
}

TEST(CoreStart, StartsServeWithOnlyTheStandardStreamsAndReapsTheChild) {
  Folder folder;
  fs::create_symlink(QUELLORA_FAKE_CORE, folder.path / "quellora");
  const fs::path report = folder.path / "report";
  ::setenv("QUELLORA_FAKE_CORE_OUT", report.c_str(), 1);
  ::setenv("QUELLORA_FAKE_CORE_MARK", "inherited", 1);
  // Descriptors of ours without close-on-exec must not reach the core.
  const int loose = ::open("/dev/null", O_RDONLY);
  // With `loose` these make three inheritable descriptors. If any of them leaked, the report would
  // list more than fds=0,1,2.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  std::ostringstream err;
  const auto child = core::ensure_running(err, folder.path / "quellora-ui", closed_port());
  ASSERT_TRUE(child);
  EXPECT_EQ(err.str(), "");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The expected folder is the test's own working directory, not the one holding the program: the
  // core inherits it, as it does the environment marker.
  EXPECT_EQ(report_of(report),
            std::string("arg=serve\ncwd=") + cwd + "\nmark=inherited\nfds=0,1,2\n");

  // Never waited for by the shell, yet no zombie stays behind.
  const fs::path proc = "/proc/" + std::to_string(*child);
  // The fake core ends right after its report. An unreaped child would keep its /proc entry as a
  // zombie, so the entry's disappearance shows that it was reaped.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       fs::exists(proc) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc));
  ::close(loose);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
