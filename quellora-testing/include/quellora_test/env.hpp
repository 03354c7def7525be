#pragma once

// A variable of this process's environment set for as long as the owner lives, and put back
// as it was (or removed) after.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace quellora_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) before_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(ScopedEnv&& o) noexcept
      : name_(std::exchange(o.name_, std::string())), before_(std::move(o.before_)) {}
  ScopedEnv& operator=(ScopedEnv&& o) noexcept {
    if (this != &o) {
      restore();
      name_ = std::exchange(o.name_, std::string());
      before_ = std::move(o.before_);
    }
    return *this;
  }
  ~ScopedEnv() { restore(); }

 private:
  void restore() {
    if (name_.empty()) return;
    if (before_)
      ::setenv(name_.c_str(), before_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    name_.clear();
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace quellora_test
