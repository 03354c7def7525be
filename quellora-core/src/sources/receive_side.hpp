#pragma once

#include <memory>

#include "recv/shared.hpp"
#include "sources/links.hpp"

// The shared receive state of the receive loop as the source manager and the
// route registry see it.
namespace quellora::sources {

std::shared_ptr<ReceiveSide> receive_side(std::shared_ptr<recv::ReceiveShared> shared);

}  // namespace quellora::sources
