// Stands in for `quellora` in the start-up tests: writes what it was started
// with (arguments, working folder, a marker from the environment, its open
// descriptors) to the file named by QUELLORA_FAKE_CORE_OUT, then ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* out_path = std::getenv("QUELLORA_FAKE_CORE_OUT");
  if (!out_path) return 2;
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
  char cwd[4096] = {};
  report += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  const char* mark = std::getenv("QUELLORA_FAKE_CORE_MARK");
  report += std::string("mark=") + (mark ? mark : "") + "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  std::string list;
  for (dirent* e; fds && (e = ::readdir(fds));) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
    list += (list.empty() ? "" : ",") + name;
  }
  if (fds) ::closedir(fds);
  report += "fds=" + list + "\n";
  // Written under another name and renamed, so the test never reads half of it.
  const std::string temp = std::string(out_path) + ".part";
  std::ofstream(temp) << report;
  std::rename(temp.c_str(), out_path);
  return 0;
}
