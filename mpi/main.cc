// tarnwick: sorts a seeded array with corvail's merge sort spread over the
// ranks of an MPI job (started by mpirun), which pass value batches as
// messages, and reports the sort time on standard error from rank 0.
//   mpirun -np R tarnwick [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include <cstdlib>
#include <exception>

#include <mpi.h>

#include "driver/run.h"
#include "mpi/mpi_tree.h"
#include "os/os.h"

namespace {

// Every way out of the process, std::exit from --help included, finalizes
// first: mpirun counts a rank that ends without it as failed.
void finalize_once() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized == 0) MPI_Finalize();
}

}  // namespace

int main(int argc, char** argv) {
  // A rank started by mpirun ends with it, however mpirun ends.
  if (std::getenv("OMPI_COMM_WORLD_RANK") != nullptr) die_with_parent(parent_pid());
  MPI_Init(&argc, &argv);
  std::atexit(finalize_once);
  Rank rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank.id);
  MPI_Comm_size(MPI_COMM_WORLD, &rank.count);

  int status = 0;
  if (rank.id == 0) {
    // Bad options fail every rank alike, before any storage owes anything.
    Program rank_root = this_program;
    rank_root.forks = false;
    status = run_program<RankArray>(argc, argv, rank_root, &rank);
  } else {
    // Only rank 0 speaks: the others' standard output and error go nowhere.
    silence_standard_streams();
    Options options;
    try {
      options = parse_options(argc, argv, this_program.usage_name);
    } catch (const std::exception&) {
      // Every rank has the same options, so every rank fails alike here,
      // and none meets the others.
      status = 1;
    }
    if (status == 0) {
      // This rank did not inherit the root's trace file; it joins it.
      const TraceFile trace = TraceFile::join_run();
      try {
        serve_parent(SortRun{options, &trace}, rank);
      } catch (const std::exception&) {
        status = 1;
      }
      meet_all_ranks();
    }
  }
  finalize_once();
  return status;
}
