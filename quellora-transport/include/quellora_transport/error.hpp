#pragma once

#include <string>
#include "quellora_protocol/expected.hpp"

// Failures of the media transport: system-style input/output errors with a
// kind; their display is the text alone.
namespace quellora_transport {

enum class ErrorKind { invalid_input, other, would_block, timed_out, os };

struct IoError {
  ErrorKind kind = ErrorKind::other;
  int code = 0;  // errno for system errors, 0 for the errors made here
  std::string text;

  const std::string& message() const { return text; }

  // The system error `err` (errno), its kind taken from the code.
  static IoError from_errno(int err);
  static IoError made(ErrorKind kind, std::string text) { return {kind, 0, std::move(text)}; }
};

template <class T>
using Result = std::expected<T, IoError>;

}  // namespace quellora_transport
