#include <cstdio>
#include <string_view>

#include "version.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("quellora %s\n", quellora::version);
    return 0;
  }
  std::fputs("Pemakaian:\n  quellora --version\n", stderr);
  return 2;
}
