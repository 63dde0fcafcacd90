// threadsort: mmapsort's tree on threads of one process, the floor that
// shows what separate processes cost.
//   threadsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "thread/thread_tree.h"

int main(int argc, char** argv) {
  return run_program<ThreadArray>(argc, argv, this_program);
}
