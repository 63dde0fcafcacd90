// memfdsort: cmasort's tree, where a child hands its sorted half up as a
// sealed memfd passed over a Unix-domain socket, and its parent maps it and
// merges from it.
//   memfdsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "memfd/memfd_tree.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<MemfdLink>>(argc, argv, this_program);
}
