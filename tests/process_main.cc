// Test entry for the process tests: the test process adopts the orphans of
// every tree it starts, so a test can wait until a whole run has ended.
#include <gtest/gtest.h>

#include "tests/process_util.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  become_subreaper();
  return RUN_ALL_TESTS();
}
