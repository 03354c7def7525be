#include "cli.hpp"

int main(int argc, char** argv) {
  quellora::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return quellora::main(args);
}
