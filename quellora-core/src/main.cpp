#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("quellora 0.0.0\n", stdout);
    return 0;
  }
  std::fputs("Pemakaian:\n  quellora --version\n", stderr);
  return 2;
}
