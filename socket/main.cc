// socketsort: corvail's benchmark with each child joined to its parent by a
// Unix-domain stream socket pair instead of two pipes.
//   socketsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "socket/socket_tree.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<SocketLink>>(argc, argv, this_program);
}
