/*
 * Tests destination parsing and the sending of an HEVC file at a fixed frame rate, without a
 * socket or real waiting. A small byte stream is built in memory, written to a temporary file and
 * read back by send_file. The hooks swap in a sender that records frames, a sleep that notes its
 * deadline and returns at once, and a string stream for the progress text. The Recorded object
 * belongs to the test and must outlive the call, because the hooks and the sender refer to it.
 */
#include "send/send_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "quellora_text/text.hpp"

namespace {

using namespace quellora::net;

// A missing port becomes 47801, and a bare IPv6 address gains brackets. Host names are refused,
// with or without a port.
TEST(ParseDest, Table) {
  quellora_text::set_english(true);
  struct Case {
    const char* in;
    const char* want;  // to_string of the address, or the error
  };
  const Case cases[] = {
      {"192.168.1.5", "192.168.1.5:47801"},
      {"192.168.1.5:9000", "192.168.1.5:9000"},
      {"::1", "[::1]:47801"},
      {"[fe80::1]:5000", "[fe80::1]:5000"},
      {"example.com", "invalid destination address: example.com"},
      {"example.com:80", "invalid destination address: example.com:80"},
      {"", "invalid destination address: "},
  };
  for (const Case& c : cases) {
    auto got = parse_dest(c.in);
    EXPECT_EQ(got ? got->to_string() : got.error(), c.want) << c.in;
  }
  quellora_text::set_english(false);
  EXPECT_EQ(parse_dest("host").error(), "alamat tujuan tidak sah: host");
  quellora_text::set_english(true);
}

// HEVC units: an IDR without parameter sets after one with them, and trailing pictures.
std::vector<std::uint8_t> hevc_file(bool garbage) {
  std::vector<std::uint8_t> f;
  // Bytes before the first start code, which the reader has to skip.
  if (garbage) f = {9, 9, 9};
  // Writes a 4-byte start code, the 2-byte HEVC header with the type in bits 1 to 6, and a payload
  // byte. Types below 32 are slices and get one more byte, whose top bit marks the first slice of
  // a picture. A parameter set is thus 7 bytes and a slice 8.
  auto nal = [&](int type, int first) {
    f.insert(f.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(type << 1), 1});
    if (type < 32) f.push_back(static_cast<std::uint8_t>(first ? 0x80 : 0));
    f.push_back(0x55);
  };
  // Types 32, 33 and 34 are VPS, SPS and PPS; 19 is an IDR and 1 a trailing picture. The whole
  // file holds four pictures.
  nal(32, 0), nal(33, 0), nal(34, 0), nal(19, 1);
  nal(1, 1);
  nal(19, 1);  // an IDR that lacks its parameter sets
  nal(1, 1);
  return f;
}

struct Recorded {
  std::vector<std::uint64_t> ts;
  std::vector<std::uint8_t> flags;
  std::vector<std::size_t> sizes;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  // Number of frames accepted before send_frame starts to fail; the default never gets there.
  std::size_t fail_after = SIZE_MAX;
};

struct RecSender : quellora::send::DatagramSender {
  Recorded* r;
  explicit RecSender(Recorded* rec) : r(rec) {}
  // A file is sent unencrypted, so a call to this fails the test.
  void set_key(std::optional<quellora::send::MediaKey>) override { ADD_FAILURE() << "keyed"; }
  void set_extra_flags(std::uint8_t) override {}
  std::expected<std::uint64_t, std::string> send_frame(std::uint8_t kind,
                                                       std::span<const std::uint8_t> d,
                                                       std::uint64_t ts,
                                                       std::uint8_t flags) override {
    EXPECT_EQ(kind, 1);
    // Checked before recording, so with fail_after 10 exactly ten frames are kept and the eleventh
    // gets the error.
    if (r->ts.size() >= r->fail_after) return std::unexpected(std::string("Connection refused"));
    r->ts.push_back(ts);
    r->flags.push_back(flags);
    r->sizes.push_back(d.size());
    // Pretends that each frame took two packets, which is why 4 frames are reported as 8.
    return 2;
  }
};

// The process id and the argument's address keep names apart between parallel runs. The caller
// removes the file.
std::string write_temp(const std::vector<std::uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + "/send_file_" + std::to_string(getpid()) + "_" +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&bytes)) + ".hevc";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is handed out.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

SendFileHooks hooks(Recorded& r, std::ostream& out) {
  SendFileHooks h;
  h.out = &out;
  h.sender = [&r](const SocketAddress&, std::uint16_t stream)
      -> std::expected<std::unique_ptr<quellora::send::DatagramSender>, std::string> {
    EXPECT_EQ(stream, 1);
    return std::make_unique<RecSender>(&r);
  };
  h.sleep_until = [&r](std::chrono::steady_clock::time_point t) { r.deadlines.push_back(t); };
  return h;
}

// At 2 fps the frames are 500,000 us apart. Flag 1 marks the two IDR pictures, and progress is
// printed after frames 2 and 4.
TEST(SendFile, StampsScheduleAndProgress) {
  const auto file = hevc_file(true);
  const std::string path = write_temp(file);
  Recorded r;
  std::ostringstream out;
  auto ok = send_file(path, *parse_dest("127.0.0.1:9"), 2, false, hooks(r, out));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(r.ts, (std::vector<std::uint64_t>{0, 500'000, 1'000'000, 1'500'000}));
  EXPECT_EQ(r.flags, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // The second IDR got the remembered VPS, SPS and PPS in front (3 x 7 bytes).
  EXPECT_EQ(r.sizes[2], r.sizes[0]);
  // Every deadline is start + n intervals: no drift.
  for (std::size_t i = 1; i < r.deadlines.size(); ++i) {
    EXPECT_NEAR(std::chrono::duration<double>(r.deadlines[i] - r.deadlines[0]).count(), 0.5 * i,
                1e-6);
  }
  EXPECT_EQ(out.str(), "file   : " + path +
                           ", 4 frame, kirim ke 127.0.0.1:9 @ 2 fps\n"
                           "terkirim 2 frame, 4 paket\nterkirim 4 frame, 8 paket\n"
                           "selesai: 4 frame, 8 paket\n");
  std::remove(path.c_str());
}

// The failing send is what ends the loop. With four pictures in the file, frame index 9 falls in
// the third pass, and its stamp must go on from the earlier passes instead of starting at 0.
TEST(SendFile, LoopKeepsCountingUntilASendFails) {
  const std::string path = write_temp(hevc_file(false));
  Recorded r;
  r.fail_after = 10;
  std::ostringstream out;
  auto ok = send_file(path, *parse_dest("127.0.0.1:9"), 30, true, hooks(r, out));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), "kirim UDP: Connection refused");
  ASSERT_EQ(r.ts.size(), 10u);
  EXPECT_EQ(r.ts[1], 33'333u);
  EXPECT_EQ(r.ts[2], 66'666u);
  // Stamps are computed from the frame index: 9 x 1,000,000 / 30 is 300,000. Adding a rounded
  // 33,333 each time would give 299,997.
  EXPECT_EQ(r.ts[9], 300'000u);
  EXPECT_TRUE(out.str().find(", berulang\n") != std::string::npos);
  std::remove(path.c_str());
}

// Five bytes without a start code are refused as not HEVC, and a missing file reports the system's
// error text.
TEST(SendFile, Refusals) {
  Recorded r;
  std::ostringstream out;
  const std::string none = write_temp({1, 2, 3, 4, 5});
  EXPECT_EQ(send_file(none, *parse_dest("127.0.0.1:9"), 30, false, hooks(r, out)).error(),
            none + " bukan HEVC Annex B");
  std::remove(none.c_str());
  EXPECT_EQ(send_file("/nonexistent/x.hevc", *parse_dest("127.0.0.1:9"), 30, false, hooks(r, out))
                .error(),
            "baca /nonexistent/x.hevc: No such file or directory");
}

}  // namespace
