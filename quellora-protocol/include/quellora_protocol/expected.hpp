#pragma once

// `std::expected`, the value-or-error-text result of every operation that can
// fail. The fuzz build's clang announces the concepts level that libstdc++ needs
// for it (see cmake/Quellora.cmake), so every build uses the standard one.
#include <expected>
