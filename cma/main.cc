// cmasort: corvail's benchmark where a child finds its half in its copy of
// its parent's memory, and the parent copies the sorted half straight out of
// the child's memory with process_vm_readv (cross-memory attach).
//   cmasort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "cma/cma_tree.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<CmaLink>>(argc, argv, this_program);
}
