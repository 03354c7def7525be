/*
 * Prepares the panel's files for serving: puts the content policy into a page, turns a request
 * path into an asset name and picks a MIME type from that name. The functions share no state and
 * read no files. Tag and extension matching both work on a lowercased copy, so letter case in the
 * input does not matter.
 */
#include "quellora_ui/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quellora_ui::assets {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The offset just past the '>' of the first tag `<name` (followed by '>' or
// white space), or npos.
std::size_t after_tag(const std::string& lowered, std::string_view name) {
  // The character after the name decides: "<header>" also contains "<head", but the "e" that
  // follows rejects it and the search moves on.
  for (std::size_t at = lowered.find(name); at != std::string::npos;
       at = lowered.find(name, at + 1)) {
    const std::size_t next = at + name.size();
    if (next < lowered.size() && (lowered[next] == '>' || std::isspace(lowered[next]))) {
      const std::size_t close = lowered.find('>', next);
      return close == std::string::npos ? close : close + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string with_policy(std::string_view html) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
  // Lowercasing maps byte to byte, so an offset found in this copy is also right for the original,
  // which keeps its case.
  const std::string lowered = lower(html);
  // Inside <head> when there is one; else where the parser opens the head by
  // itself (after <html> or the doctype), so the policy covers every element.
  std::size_t at = after_tag(lowered, "<head");
  if (at == std::string::npos) at = after_tag(lowered, "<html");
  // For "<!doctype html><p>" this gives 15, just before "<p>". Text ahead of the doctype would put
  // browsers in quirks mode.
  if (at == std::string::npos) at = after_tag(lowered, "<!doctype");
  if (at == std::string::npos) at = 0;
  std::string out(html);
  out.insert(at, meta);
  return out;
}

std::optional<std::string> asset_name(std::string_view url_path) {
  // Only one slash is dropped: "/a/b.js" gives "a/b.js", while "//a" still starts with an empty
  // segment and is refused, as is "a/".
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  if (url_path.empty()) return "index.html";
  for (std::size_t start = 0;;) {
    const std::size_t slash = url_path.find('/', start);
    // In the last segment `slash` is npos; the huge length is cut to the end of the path.
    const std::string_view segment = url_path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(url_path);
}

std::string_view content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const std::string lowered = lower(name);
  // The dot is part of each entry, so ".js" does not match "x.mjs" and the table order is free.
  // The result refers to static text, not to `lowered`.
  for (const auto& [ext, type] : types)
    if (lowered.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace quellora_ui::assets
