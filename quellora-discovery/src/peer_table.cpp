#include "peer_table.hpp"

#include <algorithm>

#include "quellora_text/utf8.hpp"

namespace quellora_discovery {

namespace {

namespace utf8 = quellora_text::utf8;

// A TXT string holds 255 bytes; repaired text can grow (one byte becomes the
// three of U+FFFD), so it is cut back to that at a character boundary.
constexpr std::size_t kMaxText = 255;

std::string clean(std::string_view text) {
  return std::string(utf8::cut(utf8::repair(text), kMaxText));
}

}  // namespace

std::map<std::string, std::string> properties(const dns::Txt& txt) {
  std::map<std::string, std::string> out;
  for (const auto& s : txt) {
    const auto eq = s.find('=');
    std::string key = dns::lower_name(s.substr(0, eq));
    if (key.empty()) continue;
    // Announcements come from anyone on the network: their text enters as
    // valid UTF-8, since it goes out in every `peers` event.
    out.try_emplace(clean(key), eq == std::string::npos ? "" : clean(s.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> address_texts(std::vector<dns::Ipv4> addrs) {
  const auto link_local = [](const dns::Ipv4& a) { return a[0] == 169 && a[1] == 254; };
  std::sort(addrs.begin(), addrs.end(), [&](const dns::Ipv4& a, const dns::Ipv4& b) {
    if (link_local(a) != link_local(b)) return link_local(a);
    return a < b;  // byte-wise, which is the big-endian number order
  });
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    out.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                  "." + std::to_string(a[3]));
  }
  return out;
}

PeerTable::Change PeerTable::apply(const mdns::BrowseEvent& event) {
  const std::string key = dns::lower_name(event.full_name);
  if (event.kind == mdns::BrowseEvent::Kind::Removed) {
    auto it = names_.find(key);
    if (it == names_.end()) return {};
    Change change;
    if (peers_.erase(it->second)) change.erase = it->second;
    names_.erase(it);
    return change;
  }
  // The own id is checked on the raw text too: an announcement whose id only
  // becomes ours after repair (or the other way round) never stands for us.
  for (const auto& s : event.txt) {
    if (dns::lower_name(s.substr(0, s.find('='))) == "id" && s.size() > 3 &&
        s.substr(3) == own_id_) {
      return {};
    }
  }
  const auto props = properties(event.txt);
  const auto id = props.find("id");
  if (id == props.end() || id->second == own_id_) return {};
  Found f;
  f.id = id->second;
  const auto name = props.find("name");
  f.name = name != props.end() ? name->second : f.id;
  const auto os = props.find("os");
  f.os = os != props.end() ? os->second : "";
  f.addrs = address_texts(event.addrs);
  f.control_port = event.port;
  names_[key] = f.id;
  peers_[f.id] = f;
  return {std::move(f), std::nullopt};
}

}  // namespace quellora_discovery
