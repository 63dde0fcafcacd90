// mmapsort: sorts the seeded array as plain values in one anonymous shared
// mapping, each child of the process tree sorting its range in place.
//   mmapsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "mmap/mmap_tree.h"

int main(int argc, char** argv) {
  return run_program<SharedArray>(argc, argv, this_program);
}
