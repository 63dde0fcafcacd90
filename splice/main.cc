// splicesort: corvail's benchmark with batches handed to the pipes by
// vmsplice, so that the writer copies nothing.
//   splicesort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "tree/pipe_link.h"
#include "splice/splice_tree.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<PipeLink>>(argc, argv, this_program,
                                            PipeLink{splice_values});
}
