/*
 * Converts DNS messages between the Message structure and wire bytes, and holds the name helpers
 * both directions use. encode() puts the whole message through one Writer, whose table of name
 * suffixes lets later names point back at earlier ones; parse() runs one Reader over the whole
 * datagram, because a compressed name continues at an earlier offset in it. In between, names are
 * text with dots between labels and a backslash before a dot or backslash inside a label. The
 * first error ends either direction without a partial result.
 */
#include "quellora_discovery/dns.hpp"

#include <map>

namespace quellora_discovery::dns {

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Use one Writer per message: the offsets in suffixes_ count from the start of out, which must be
// the first header byte.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

  // Writes a name, replacing the longest suffix already written by a pointer. With "a.local" at
  // offset 12, its "local" starts at 14, so a later "b.local" becomes the label b and the pointer
  // 0xC00E. All labels are checked before the first byte goes out.
  std::expected<void, std::string> name(std::string_view text) {
    const auto parts = labels(text);
    // Counts the closing zero byte, then each label with its length byte: "a.local" takes 1 + 2 +
    // 6 = 9. The limit applies to the uncompressed form.
    std::size_t wire = 1;
    for (const auto& l : parts) {
      if (l.empty()) return std::unexpected("empty label in " + std::string(text));
      if (l.size() > 63)
        return std::unexpected("label longer than 63 bytes in " + std::string(text));
      wire += 1 + l.size();
    }
    if (wire > 255) return std::unexpected("name longer than 255 bytes: " + std::string(text));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      // join() escapes dots, so one label "a.b" and the two labels a and b get different keys.
      const std::string key = join(rest);  // exact case, so names read back as written
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for the offset, so a suffix starting at 0x4000 or later is not
      // remembered and is written in full next time.
      if (out.size() < 0x4000) suffixes_.emplace(key, static_cast<std::uint16_t>(out.size()));
      u8(static_cast<std::uint8_t>(parts[i].size()));
      bytes(parts[i]);
    }
    u8(0);
    return {};
  }

 private:
  std::map<std::string, std::uint16_t> suffixes_;
};

struct DataWriter {
  Writer& w;
  std::expected<void, std::string> operator()(const Raw& raw) {
    w.out.insert(w.out.end(), raw.begin(), raw.end());
    return {};
  }
  std::expected<void, std::string> operator()(const Ipv4& a) {
    w.out.insert(w.out.end(), a.begin(), a.end());
    return {};
  }
  std::expected<void, std::string> operator()(const Ptr& target) { return w.name(target); }
  std::expected<void, std::string> operator()(const Srv& srv) {
    w.u16(srv.priority);
    w.u16(srv.weight);
    w.u16(srv.port);
    return w.name(srv.target);
  }
  std::expected<void, std::string> operator()(const Txt& txt) {
    // A TXT record holds at least one string; an empty one stands for "no properties".
    if (txt.empty()) w.u8(0);
    for (const auto& s : txt) {
      if (s.size() > 255) return std::unexpected("TXT string longer than 255 bytes");
      w.u8(static_cast<std::uint8_t>(s.size()));
      w.bytes(s);
    }
    return {};
  }
};

std::expected<void, std::string> write_record(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name); !ok) return ok;
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>((r.klass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // The length is known only after the data is written, since compression can shorten the names in
  // it. Two zero bytes hold the place and are filled in by index, as the vector may move while it
  // grows.
  const std::size_t length_at = w.out.size();
  w.u16(0);
  if (auto ok = std::visit(DataWriter{w}, r.data); !ok) return ok;
  const std::size_t length = w.out.size() - length_at - 2;
  if (length > 0xFFFF) return std::unexpected("record data longer than 65535 bytes");
  w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
  w.out[length_at + 1] = static_cast<std::uint8_t>(length);
  return {};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  std::size_t pos = 0;

  // pos is compared with limit first because the unsigned subtraction would wrap. The u8, u16 and
  // u32 readers do no check of their own, so their callers must establish the length beforehand.
  std::expected<void, std::string> need(std::size_t n, std::size_t limit) const {
    if (pos > limit || limit - pos < n) {
      return std::unexpected("truncated at byte " + std::to_string(pos));
    }
    return {};
  }
  std::uint8_t u8() { return d_[pos++]; }
  std::uint16_t u16() {
    const auto v = static_cast<std::uint16_t>((d_[pos] << 8) | d_[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    // Read in its own statement: the operands of | have no fixed order of evaluation, and the two
    // halves could be swapped.
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  // Reads the name at pos; pos moves past its inline part, which must end by limit.
  std::expected<std::string, std::string> name(std::size_t limit) {
    std::vector<std::string> parts;
    std::size_t p = pos;
    std::size_t run_start = pos;  // a pointer must aim before the run it ends
    std::size_t wire = 1;
    bool jumped = false;
    for (;;) {
      if (p >= d_.size() || (!jumped && p >= limit)) {
        return std::unexpected("truncated name at byte " + std::to_string(pos));
      }
      const std::uint8_t len = d_[p];
      if (len == 0) {
        if (!jumped) pos = p + 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d_.size() || (!jumped && p + 1 >= limit)) {
          return std::unexpected("truncated name at byte " + std::to_string(pos));
        }
        const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8) | d_[p + 1];
        // Each pointer must aim before the start of the run it ends, so the targets keep falling
        // and the loop ends. A name at 20 may point to 12, but a pointer met from there must aim
        // below 12.
        if (target >= run_start) {
          return std::unexpected("compression pointer at byte " + std::to_string(p) +
                                 " does not point backward");
        }
        // Only the first pointer moves pos: the caller goes on right after its two bytes, wherever
        // the rest of the name was read.
        if (!jumped) pos = p + 2;
        jumped = true;
        p = target;
        run_start = target;
        continue;
      }
      // Top bits 11 were handled above and 00 marks a plain label, so past this check len is at
      // most 63.
      if ((len & 0xC0) != 0) {
        return std::unexpected("unknown label type at byte " + std::to_string(p));
      }
      // After a jump the label lies outside the current record, so the end of the datagram is the
      // bound instead of limit.
      const std::size_t end = jumped ? d_.size() : limit;
      if (p + 1 + len > end) return std::unexpected("truncated label at byte " + std::to_string(p));
      wire += 1 + len;
      if (wire > 255)
        return std::unexpected("name longer than 255 bytes at byte " + std::to_string(pos));
      parts.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1 + len;
    }
    return join(parts);
  }

  std::expected<Question, std::string> question() {
    Question q;
    auto n = name(d_.size());
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    if (auto ok = need(4, d_.size()); !ok) return std::unexpected(ok.error());
    q.type = u16();
    const std::uint16_t klass = u16();
    q.klass = klass & 0x7FFF;
    q.unicast = (klass & 0x8000) != 0;
    return q;
  }

  std::expected<Record, std::string> record() {
    Record r;
    auto n = name(d_.size());
    if (!n) return std::unexpected(n.error());
    r.name = std::move(*n);
    if (auto ok = need(10, d_.size()); !ok) return std::unexpected(ok.error());
    r.type = u16();
    const std::uint16_t klass = u16();
    r.klass = klass & 0x7FFF;
    r.cache_flush = (klass & 0x8000) != 0;
    r.ttl = u32();
    const std::uint16_t length = u16();
    // Checked once here, so the cases below can read up to end without asking again for the
    // datagram's bounds.
    if (auto ok = need(length, d_.size()); !ok) return std::unexpected(ok.error());
    const std::size_t start = pos;
    const std::size_t end = pos + length;
    const auto bad = [&](const char* what) {
      return std::unexpected(std::string("bad ") + what + " record at byte " +
                             std::to_string(start));
    };
    switch (r.type) {
      case kA: {
        if (length != 4) return bad("A");
        r.data = Ipv4{d_[pos], d_[pos + 1], d_[pos + 2], d_[pos + 3]};
        pos = end;
        break;
      }
      case kPtr: {
        auto target = name(end);
        if (!target) return std::unexpected(target.error());
        // The name must fill the record data exactly; leftover bytes count as an error.
        if (pos != end) return bad("PTR");
        r.data = Ptr(std::move(*target));
        break;
      }
      case kSrv: {
        // Six bytes of numbers plus at least one for the name, since even the root name takes a
        // zero byte.
        if (length < 7) return bad("SRV");
        Srv srv;
        srv.priority = u16();
        srv.weight = u16();
        srv.port = u16();
        auto target = name(end);
        if (!target) return std::unexpected(target.error());
        if (pos != end) return bad("SRV");
        srv.target = std::move(*target);
        r.data = std::move(srv);
        break;
      }
      case kTxt: {
        Txt txt;
        while (pos < end) {
          const std::uint8_t len = u8();
          // A length of zero is allowed and gives an empty string. An empty Txt, written as one
          // zero byte, therefore reads back as a list with one empty string.
          if (end - pos < len) return bad("TXT");
          txt.emplace_back(reinterpret_cast<const char*>(d_.data() + pos), len);
          pos += len;
        }
        r.data = std::move(txt);
        break;
      }
      default:
        // Types without a case are kept as raw bytes, so a compressed name inside them is not
        // expanded.
        r.data = Raw(d_.begin() + static_cast<std::ptrdiff_t>(pos),
                     d_.begin() + static_cast<std::ptrdiff_t>(end));
        pos = end;
    }
    return r;
  }

 private:
  std::span<const std::uint8_t> d_;
};

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = lower(c);
  return out;
}

// Splits at unescaped dots and removes the escapes: "my\.pc.local" gives "my.pc" and "local". An
// empty name gives no labels, while "a..b" or a trailing dot gives an empty label, which
// Writer::name() refuses. A lone backslash at the very end stands for itself.
std::vector<std::string> labels(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur.push_back(name[++i]);
    } else if (c == '.') {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next label.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += escape_label(parts[i]);
  }
  return out;
}

// Tells whether two records say the same thing: ttl and cache_flush are left out, and names,
// including those inside PTR and SRV data, compare without regard to ASCII case.
bool same_data(const Record& a, const Record& b) {
  if (a.type != b.type || a.klass != b.klass || !same_name(a.name, b.name)) return false;
  if (const auto* pa = std::get_if<Ptr>(&a.data)) {
    const auto* pb = std::get_if<Ptr>(&b.data);
    // The pointer is null when b holds another kind of data despite the equal type field.
    return pb && same_name(*pa, *pb);
  }
  if (const auto* sa = std::get_if<Srv>(&a.data)) {
    const auto* sb = std::get_if<Srv>(&b.data);
    return sb && sa->priority == sb->priority && sa->weight == sb->weight && sa->port == sb->port &&
           same_name(sa->target, sb->target);
  }
  return a.data == b.data;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  for (std::size_t n :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return std::unexpected("too many entries in one message");
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = write_record(w, r); !ok) return std::unexpected(ok.error());
    }
  }
  // out is a member, not a local variable, so without the move the bytes would be copied.
  return std::move(w.out);
}

std::expected<Message, std::string> parse(std::span<const std::uint8_t> datagram) {
  Reader r(datagram);
  // The header is six 16-bit fields, 12 bytes, so the reads below need no further check.
  if (auto ok = r.need(12, datagram.size()); !ok) return std::unexpected(ok.error());
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  // Braced initialisers are evaluated left to right, which keeps these reads in wire order.
  const std::uint16_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto q = r.question();
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = r.record();
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Bytes after the last counted record are ignored.
  return m;
}

}  // namespace quellora_discovery::dns
