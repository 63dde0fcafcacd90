#!/bin/sh
# tarnwick as a Slurm batch job: one MPI step over the job's nodes.
#
#   sbatch bench/slurm/tarnwick.sbatch
#   SIZE=100000000 DEPTH=3 sbatch --nodes 4 --ntasks 15 bench/slurm/tarnwick.sbatch
#
# Options on sbatch's command line override the lines below; the program,
# the size and the depth come from the environment (sbatch passes it on).
# The report line goes to tarnwick-JOBID.out in the folder it was submitted
# from. Open MPI's TCP transport authenticates nobody: run it only on a
# network where every host and user is trusted.
#SBATCH --job-name=tarnwick
#SBATCH --nodes=2
#SBATCH --ntasks=15
#SBATCH --output=tarnwick-%j.out
set -eu

: "${TARNWICK:=build/release/tarnwick}"
: "${SIZE:=10000000}"
: "${DEPTH:=3}"

# A parent rank waits for its children's messages most of the run: without
# this every waiting rank polls a core at full speed.
export OMPI_MCA_mpi_yield_when_idle=1

exec srun --mpi=pmix "$TARNWICK" --size "$SIZE" --depth "$DEPTH"
