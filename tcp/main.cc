// tcpsort: socketsort's benchmark with each child joined to its parent by
// one TCP connection over the loopback interface instead of a Unix-domain
// socket pair.
//   tcpsort [--size N] [--depth D] [--min-size M] [--seed S] [--print]
#include "driver/run.h"
#include "tcp/tcp_tree.h"

int main(int argc, char** argv) {
  return run_program<LinkedArray<TcpLink>>(argc, argv, this_program);
}
