// drenmoor: sorts a seeded array with a merge sort spread over a tree of
// forked processes that relink the nodes of one shared-memory segment in
// place, and reports the sort time on standard error.
//   drenmoor [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "shm/shm_tree.h"

int main(int argc, char** argv) {
  return run_program<Segment>(argc, argv, this_program);
}
