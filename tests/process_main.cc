// Test entry for the process tests: the test process adopts the orphans of
// every tree it starts, so a test can wait until a whole run has ended; and,
// where it may (as root), it keeps System V segments in an IPC namespace of
// its own, so that what a test finds in /proc/sysvipc/shm (by its creator's
// number, which the system gives again once a process is reaped) is only
// what this test's runs made, and what it removes is only its own.
#include <gtest/gtest.h>
#include <sched.h>

#include "tests/process_util.h"

int main(int argc, char** argv) {
  // Before any thread: a namespace is a thread's, and new threads take it.
  ::unshare(CLONE_NEWIPC);
  testing::InitGoogleTest(&argc, argv);
  become_subreaper();
  return RUN_ALL_TESTS();
}
