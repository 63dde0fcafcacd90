// stdsort: sorts the same seeded array as corvail and drenmoor with
// std::stable_sort in one process, and reports the sort time in the same
// line, labelled "std".
//   stdsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "baseline/std_sort.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  return run_program<PlainArray>(argc, argv, this_program);
}
