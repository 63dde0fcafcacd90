// corvail: sorts a seeded array with a merge sort spread over a tree of
// forked processes that exchange value batches over pipes, and reports the
// sort time on standard error.
//   corvail [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "pipe/pipe_tree.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<PipeLink>>(argc, argv, this_program);
}
