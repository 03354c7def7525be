#pragma once

// How the embedded panel is served under the shell's own scheme.

#include <optional>
#include <string>
#include <string_view>

namespace quellora_ui::assets {

inline constexpr std::string_view scheme = "quellora";
inline constexpr std::string_view host = "localhost";
inline constexpr std::string_view origin = "quellora://localhost";
inline constexpr std::string_view start_page = "quellora://localhost/index.html";

// Scripts, styles and pictures only from the shell itself; WebSocket
// connections to any core node.
inline constexpr std::string_view policy =
    "default-src 'self'; connect-src 'self' ws:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

// The page with the policy as the first element of its head.
std::string with_policy(std::string_view html);

// The asset name of a request path ("/" and "" name "index.html"); none for a
// path with an empty, "." or ".." segment.
std::optional<std::string> asset_name(std::string_view url_path);

// The MIME type by file extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view name);

}  // namespace quellora_ui::assets
