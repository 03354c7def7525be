#include "serve.hpp"

namespace quellora::serve {

std::string serve(std::uint32_t) { return "serve belum tersedia di versi ini."; }

}  // namespace quellora::serve
