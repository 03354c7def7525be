/*
 * Checks the links that a phone opens and the QR picture that carries them. Addresses are put in
 * order, turned into links with port and token, and a link is drawn as SVG. To test the picture by
 * its meaning, decode paints the SVG into a bitmap and has the external program zbarimg read the
 * text back.
 */
#include "config/phone_links.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quellora_test/process.hpp"
#include "quellora_test/temp_dir.hpp"

namespace remote = quellora::remote;

namespace {

in_addr ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

std::vector<std::string> texts(const std::vector<in_addr>& list) {
  std::vector<std::string> out;
  for (auto a : list) {
    char buf[INET_ADDRSTRLEN];
    out.emplace_back(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  return out;
}

// Draws the SVG's squares into a PGM picture (independently of the writer)
// and lets zbarimg read it.
std::string decode(const std::string& svg, int* size = nullptr) {
  auto at = svg.find("width=\"");
  EXPECT_NE(at, std::string::npos);
  // Skips the 7 characters of width=" and lets atoi stop at the closing quote.
  int dim = std::atoi(svg.c_str() + at + 7);
  EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(dim) + " " + std::to_string(dim) + "\""),
            std::string::npos);
  if (size) *size = dim;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(dim * dim), 255);
  // Each match such as "M10,20h5" paints a black square of 5 by 5 pixels with its corner at 10,20.
  // An M that does not fit this form is passed over.
  for (auto m = svg.find('M'); m != std::string::npos; m = svg.find('M', m + 1)) {
    int x = 0, y = 0, u = 0;
    if (std::sscanf(svg.c_str() + m, "M%d,%dh%d", &x, &y, &u) != 3) continue;
    for (int dy = 0; dy < u; ++dy)
      for (int dx = 0; dx < u; ++dx) pixels[static_cast<std::size_t>((y + dy) * dim + x + dx)] = 0;
  }
  quellora_test::TempDir dir;
  std::string file = dir.path() + "/qr.pgm";
  {
    // The inner scope closes and flushes the file before zbarimg opens it.
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << dim << " " << dim << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
  }
  auto r = quellora_test::run({"/usr/bin/zbarimg", "--raw", "-q", file});
  std::string text = r.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

TEST(PhoneLinks, AddressOrder) {
  struct Case {
    std::vector<const char*> interfaces;
    std::vector<std::string> links;
  } cases[] = {
      {{"100.70.1.2", "192.168.1.5", "127.0.0.1", "169.254.3.4", "10.0.0.3"},
       {"192.168.1.5", "10.0.0.3", "100.70.1.2"}},
      {{"172.16.0.1", "172.32.0.1", "172.31.255.255", "172.15.0.1"},
       {"172.16.0.1", "172.31.255.255", "172.32.0.1", "172.15.0.1"}},
      {{"10.0.0.1", "10.0.0.1", "192.168.0.2", "10.0.0.1"},
       {"10.0.0.1", "192.168.0.2", "10.0.0.1"}},
      {{"8.8.8.8", "10.1.1.1", "8.8.8.8"}, {"10.1.1.1", "8.8.8.8"}},  // adjacent once sorted
      {{"127.5.5.5", "169.254.0.1"}, {}},
  };
  for (auto& c : cases) {
    std::vector<in_addr> list;
    for (auto* a : c.interfaces) list.push_back(ip(a));
    EXPECT_EQ(texts(remote::order_addresses(list)), c.links);
  }
}

TEST(PhoneLinks, LinkFormAndMachineAddresses) {
  auto links = remote::phone_links({ip("192.168.1.5"), ip("10.0.0.3")}, 47810, "abc123");
  EXPECT_EQ(links, (std::vector<std::string>{"http://192.168.1.5:47810/remote#k=abc123",
                                             "http://10.0.0.3:47810/remote#k=abc123"}));
  // Uses the real interfaces, so only the exclusions can be checked; a machine with no address
  // passes as well.
  for (auto& a : texts(remote::lan_addresses())) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_FALSE(a.starts_with("169.254.")) << a;
  }
}

TEST(PhoneLinks, QrCodeDecodesToTheLink) {
  std::string link = "http://192.168.1.5:47800/remote#k=0123456789abcdef0123456789abcdef";
  auto svg = remote::qr_svg(link);
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#000\""), std::string::npos);
  // The 45 is 37 modules plus a blank margin of four on each side.
  int size = 0;
  EXPECT_EQ(decode(*svg, &size), link);
  // Level M without boost needs version 5 (37 modules) here: unit ⌈220/45⌉ = 5, 225 units.
  EXPECT_EQ(size, 225);
}

TEST(PhoneLinks, QrSizeRuleAndTooLongText) {
  // A short text: version 1 (21 modules) → unit ⌈220/29⌉ = 8 → 232.
  auto small = remote::qr_svg("hi");
  // Again 21 modules and the margin of eight make 29, and 29 times 8 is 232.
  ASSERT_TRUE(small);
  EXPECT_NE(small->find("width=\"232\" height=\"232\" viewBox=\"0 0 232 232\""), std::string::npos);
  EXPECT_EQ(decode(*small), "hi");
  // 3000 bytes are more than the largest QR code holds, so there is no picture.
  EXPECT_FALSE(remote::qr_svg(std::string(3000, 'x')));
}
