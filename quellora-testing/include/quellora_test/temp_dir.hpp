#pragma once

// A fresh folder of a test's own under TMPDIR (or /tmp), removed with all it holds when
// dropped, so tests running side by side never share files.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quellora_test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "quellora-test") {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return std::filesystem::path(path_) / name;
  }

 private:
  std::string path_;
};

}  // namespace quellora_test
