/*
 * Maps an errno value to an IoError; codes without a kind of their own stay ErrorKind::os, and
 * number and text are kept.
 */
#include "quellora_transport/error.hpp"

#include <cerrno>
#include <cstring>

namespace quellora_transport {

IoError IoError::from_errno(int err) {
  ErrorKind kind = ErrorKind::os;
  if (err == EAGAIN || err == EWOULDBLOCK) kind = ErrorKind::would_block;
  if (err == ETIMEDOUT) kind = ErrorKind::timed_out;
  if (err == EINVAL) kind = ErrorKind::invalid_input;
  return {kind, err, std::strerror(err)};
}

}  // namespace quellora_transport
