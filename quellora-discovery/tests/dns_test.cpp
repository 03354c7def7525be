/*
 * Checks the DNS message codec in both directions: built messages go through encode and parse and
 * must come back equal, and hand-written byte strings pin the exact wire layout. rec and
 * announcement build messages from typed records, while bytes, append and one_answer build raw
 * datagrams, so encoder and parser can be tested apart. Two tables hold input that must be
 * refused, one for each direction, and each stands next to an accepted input that stays within the
 * limit. Failure is a result that tests false and carries an error text.
 */
#include "quellora_discovery/dns.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace dns = quellora_discovery::dns;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that character literals and values such as 0xC0 can stand in one list without
// casts. Each is cut down to a byte, so a value above 255 would lose its high bits.
Bytes bytes(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// type and data are set separately and nothing here ties them together, so the caller must pass
// data that fits the type: dns::Srv with kSrv, dns::Txt with kTxt, and dns::Raw for the AAAA
// record.
dns::Record rec(std::string name, dns::Type type, std::uint32_t ttl, auto data,
                bool flush = false) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// The instance name has a dot inside its first label, escaped as a backslash and a dot in text
// form, so the round trip covers escaping as well as compression.
dns::Message announcement() {
  dns::Message m;
  m.flags = dns::kResponseFlags;
  m.questions.push_back({"_quellora._tcp.local", dns::kPtr, dns::kClassIn, true});
  m.answers.push_back(
      rec("_quellora._tcp.local", dns::kPtr, 4500, dns::Ptr("studio\\.pc._quellora._tcp.local")));
  m.answers.push_back(rec("studio\\.pc._quellora._tcp.local", dns::kSrv, 120,
                          dns::Srv{0, 0, 47800, "Studio-PC.local"}, true));
  m.answers.push_back(rec("studio\\.pc._quellora._tcp.local", dns::kTxt, 4500,
                          dns::Txt{"id=studio.pc", "name=Studio PC", "os=linux", "version=0.0.0"},
                          true));
  m.additionals.push_back(rec("Studio-PC.local", dns::kA, 120, dns::Ipv4{10, 0, 0, 5}, true));
  m.additionals.push_back(rec("Studio-PC.local", dns::kAaaa, 120, dns::Raw(16, 0xfe), true));
  return m;
}

TEST(DnsCodec, MessageRoundTripsWithCompression) {
  const auto m = announcement();
  auto wire = dns::encode(m);
  ASSERT_TRUE(wire) << wire.error();
  auto back = dns::parse(*wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // "_quellora._tcp.local" is written once, every later use is a 2-byte pointer.
  const std::string text(wire->begin(), wire->end());
  // No TXT string in the message contains the searched text, so a hit can come from a written-out
  // name alone.
  std::size_t count = 0;
  for (auto at = text.find("_quellora"); at != std::string::npos;
       at = text.find("_quellora", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  // The escaped dot does not split the name: four labels come out, not five, and the first has
  // lost its backslash.
  EXPECT_EQ(dns::labels(back->answers[1].name),
            (std::vector<std::string>{"studio.pc", "_quellora", "_tcp", "local"}));
}

TEST(DnsCodec, GoldenQuestionAndRecordBytes) {
  dns::Message m;
  m.questions.push_back({"a.local", dns::kPtr, dns::kClassIn, false});
  m.answers.push_back(rec("b.a.local", dns::kA, 0x01020304, dns::Ipv4{192, 168, 1, 20}, true));
  // The 12-byte header: id 0, flags 0, one question, one answer. The question's name therefore
  // starts at offset 12, which the pointer further down relies on.
  Bytes want = bytes({0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0});
  want.push_back(1);
  append(want, "a");
  want.push_back(5);
  append(want, "local");
  // The zero ends the name; then come type 12 (PTR) and class 1, both high byte first.
  for (int b : {0, 0, 12, 0, 1}) want.push_back(static_cast<std::uint8_t>(b));
  want.push_back(1);
  append(want, "b");
  // 0xC0, 12 points back to "a.local" at offset 12. Class 1 becomes 0x80, 1 because cache_flush
  // sets the top bit, and the TTL 0x01020304 shows the byte order.
  for (int b : {0xC0, 12, 0, 1, 0x80, 1, 1, 2, 3, 4, 0, 4, 192, 168, 1, 20}) {
    want.push_back(static_cast<std::uint8_t>(b));
  }
  auto wire = dns::encode(m);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, want);
}

TEST(DnsCodec, TxtStringsKeepOrderAndEmptyValues) {
  dns::Message m;
  // "b=" (empty value), "a" (no value) and "" are three different strings and must not be merged,
  // dropped or sorted. The last one holds UTF-8 bytes, which pass through unchanged.
  m.answers.push_back(rec("x.local", dns::kTxt, 1, dns::Txt{"b=", "a", "", "name=\xC3\xA9"}));
  auto back = dns::parse(*dns::encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<dns::Txt>(back->answers[0].data), (dns::Txt{"b=", "a", "", "name=\xC3\xA9"}));
  // An empty property list is still one (empty) string on the wire.
  dns::Message e;
  e.answers.push_back(rec("x.local", dns::kTxt, 1, dns::Txt{}));
  auto wire = dns::encode(e);
  ASSERT_TRUE(wire);
  // The final byte is the length of the empty string; the byte before it is the low half of the
  // record's data length.
  EXPECT_EQ(wire->back(), 0);
  EXPECT_EQ(wire->at(wire->size() - 2), 1);  // data length 1
}

TEST(DnsCodec, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(dns::same_name("PC._Quellora._TCP.local", "pc._quellora._tcp.LOCAL"));
  EXPECT_FALSE(dns::same_name("pc.local", "pc.loca"));
  // Upper and lower case É differ in UTF-8 (C3 89 against C3 A9), and bytes outside ASCII are not
  // folded.
  EXPECT_FALSE(dns::same_name("\xC3\x89.local", "\xC3\xA9.local"));
}

TEST(DnsCodec, EncoderRefusesWhatTheWireCannotHold) {
  struct Case {
    const char* what;
    dns::Message m;
  };
  std::vector<Case> cases;
  auto with = [](dns::Record r) {
    dns::Message m;
    m.answers.push_back(std::move(r));
    return m;
  };
  cases.push_back(
      {"64-byte label", with(rec(std::string(64, 'a') + ".local", dns::kA, 1, dns::Ipv4{}))});
  std::string long_name;
  // Each label is a legal 60 bytes, so the total alone is at fault: 5 * 61 + 6 for "local" + 1 for
  // the end makes 312 bytes.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  long_name += "local";
  cases.push_back({"name over 255", with(rec(long_name, dns::kA, 1, dns::Ipv4{}))});
  cases.push_back({"empty label", with(rec("a..local", dns::kA, 1, dns::Ipv4{}))});
  cases.push_back(
      {"256-byte TXT", with(rec("a.local", dns::kTxt, 1, dns::Txt{std::string(256, 'x')}))});
  for (const auto& c : cases) EXPECT_FALSE(dns::encode(c.m)) << c.what;
  // 63 bytes is the longest label allowed, so this one must still encode; it guards against a
  // limit set one too low.
  EXPECT_TRUE(dns::encode(with(rec(std::string(63, 'a') + ".local", dns::kA, 1, dns::Ipv4{}))));
}

// Header with one answer, then the given bytes.
Bytes one_answer(std::initializer_list<int> rest) {
  Bytes b = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  // These bytes start at offset 12 with the record's name. The callers pass a single 0 there, the
  // root name, so type, class, TTL and data length follow directly.
  for (int v : rest) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

TEST(DnsCodec, ParserRefusesMalformedDatagrams) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  // Names chained by backward pointers inside an unknown record's data, each
  // adding a 63-byte label, then a record named by the last: over 255 bytes.
  Bytes chain = bytes({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 99, 0, 1, 0, 0, 0, 0, 0, 0});
  // The header takes 12 bytes and the first record's fixed part 11, so the data starts at 23. Its
  // length is left as 0, 0 until the chain is complete.
  const std::size_t data_at = chain.size();
  std::size_t last = data_at;
  chain.push_back(63);
  chain.insert(chain.end(), 63, 'a');
  chain.push_back(0);
  for (int i = 0; i < 4; ++i) {
    // Each link is 66 bytes: a length, 63 letters and a pointer to the link before. They start at
    // 88, 154, 220 and 286; the 65-byte base at 23 ends in a zero instead.
    const std::size_t prev = last;
    last = chain.size();
    chain.push_back(63);
    chain.insert(chain.end(), 63, 'b');
    chain.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
    chain.push_back(static_cast<std::uint8_t>(prev));
  }
  // 65 + 4 * 66 = 329, stored as 1, 73. A wrong length would make the parser fail here, before it
  // reached the long name.
  const std::size_t length = chain.size() - data_at;
  chain[data_at - 2] = static_cast<std::uint8_t>(length >> 8);
  chain[data_at - 1] = static_cast<std::uint8_t>(length);
  // The second record's name is a bare pointer to 286, encoded as 0xC1, 0x1E: the top two bits
  // mark a pointer and the other 14 hold the offset. Followed through, it gives 5 * 64 + 1 = 321
  // bytes.
  chain.push_back(static_cast<std::uint8_t>(0xC0 | (last >> 8)));
  chain.push_back(static_cast<std::uint8_t>(last));
  for (int b : {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})
    chain.push_back(static_cast<std::uint8_t>(b));
  Bytes short_chain = chain;  // the same, named by the third link: 193 bytes
  {
    // Two links back from 286 is 154, which leads through 88 to 23. The pointer sits 16 bytes from
    // the end: its own 2 and the 14 that follow.
    const std::size_t second = last - 2 * 66;
    const std::size_t at = chain.size() - 16;
    short_chain[at] = static_cast<std::uint8_t>(0xC0 | (second >> 8));
    short_chain[at + 1] = static_cast<std::uint8_t>(second);
  }
  // Accepting this twin shows that the chain is well formed, so the longer one is refused for its
  // name length. As text the name has 3 * 63 letters and two dots, 191 characters.
  auto fine = dns::parse(short_chain);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->answers[1].name.size(), 3u * 64 - 1);

  // Offsets count from the datagram's start, so the first name is at 12. In the loop case the
  // pointer at 14 does go backward, but to the start of its own name, so "backward" alone is not
  // enough to stop. Bytes 0x41 and 0x80 have top bits 01 and 10, neither a length nor a pointer.
  // The data length must match its content exactly: a PTR name of 3 bytes fails with a length of 2
  // and also with 4.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", bytes({0, 0, 0, 0, 0, 1})},
      {"question missing", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"name without end", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'})},
      {"question without type", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0})},
      {"pointer to itself", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1})},
      {"pointer forward",
       bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})},
      {"pointer loop through a label",
       bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer cut off", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0})},
      {"label type 01", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1})},
      {"label type 10", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1, 0, 1})},
      {"name over 255 bytes through pointers", chain},
      {"record header cut", one_answer({0, 0, 1, 0, 1, 0, 0})},
      {"data longer than datagram", one_answer({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4})},
      {"A of 5 bytes", one_answer({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"A of 3 bytes", one_answer({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"SRV shorter than 7", one_answer({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80})},
      {"SRV target past its data",
       one_answer({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 80, 1, 'a', 0})},
      {"PTR target past its data", one_answer({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0})},
      {"PTR data longer than its name",
       one_answer({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'a', 0, 0})},
      {"TXT string past its data", one_answer({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'})},
      {"second record missing",
       bytes({0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns::parse(c.wire)) << c.what;
}

TEST(DnsCodec, ParserTakesBackwardPointersAndIgnoresTrailingBytes) {
  // "a.local" at 12, then a record named with a pointer to it, then junk.
  Bytes wire =
      bytes({0, 0, 0x84, 0, 0, 1, 0,   1,    0,  0, 0,  0,    1, 'a', 5, 'l', 'o', 'c', 'a', 'l',
             0, 0, 1,    0, 1, 1, 'x', 0xC0, 12, 0, 16, 0x80, 1, 0,   0, 0,   9,   0,   0,   0xff});
  // The record has data length 0, without even an empty string, and that still reads as an empty
  // TXT list. The 0xff after it belongs to no record.
  auto m = dns::parse(wire);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->answers[0].name, "x.a.local");
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(std::get<dns::Txt>(m->answers[0].data), dns::Txt{});
}

}  // namespace

namespace {

// A response built by python3-zeroconf (compression, cache-flush bits, NSEC),
// kept in the fuzz corpus.
TEST(DnsCodec, ReadsAPythonZeroconfResponse) {
  FILE* f = std::fopen(QUELLORA_DNS_CORPUS "/zeroconf_response", "rb");
  ASSERT_TRUE(f);
  Bytes wire(2048);
  // Cut to the count that was read, so the parser sees the file's real length and not the zero
  // fill up to 2048.
  wire.resize(std::fread(wire.data(), 1, wire.size(), f));
  std::fclose(f);
  auto m = dns::parse(wire);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(std::get<dns::Ptr>(m->answers[0].data), "py-zc._quellora._tcp.local");
  EXPECT_EQ(std::get<dns::Srv>(m->answers[1].data), (dns::Srv{0, 0, 45678, "pyhost.local"}));
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_EQ(std::get<dns::Txt>(m->answers[2].data), (dns::Txt{"id=py", "name=Python"}));
  // The A record is checked by value, the NSEC record by type alone: it must be kept and not make
  // the parse fail.
  ASSERT_EQ(m->additionals.size(), 2u);
  EXPECT_EQ(std::get<dns::Ipv4>(m->additionals[0].data), (dns::Ipv4{10, 0, 0, 7}));
  EXPECT_EQ(m->additionals[1].type, dns::kNsec);
}

}  // namespace
