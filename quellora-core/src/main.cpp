#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Each thread that allocates would get an allocator arena of its own (up to eight a core),
  // and each arena keeps what was freed in it. A node starts and ends a few dozen threads
  // for every source it sends, so without a bound it would hold the peak of every source it
  // has ever sent; a few shared arenas keep it near what the running sources need.
  ::mallopt(M_ARENA_MAX, 4);
  quellora::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return quellora::main(args);
}
