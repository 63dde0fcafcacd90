// The failure paths that belong to one transport alone: a system that
// refuses cross-memory attach, and threads or memory that threadsort cannot
// have.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

// A program whose file its user may run but not read is not dumpable, and
// nobody may read a process that is not dumpable without the capability to
// trace it: the copy out of a child is refused as in a locked-down container,
// at the deepest parents first, and the root names the refusal.
TEST(CrossMemoryAttach, RefusedCopyIsNamedAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const ProgramUnderTest& program : programs_moving_by("cma")) {
    const ExecutableCopy copy = world_executable_copy(program.path, 0711);
    for (const char* depth : {"1", "3"}) {
      SCOPED_TRACE(program.label + ", depth " + depth);
      const Outcome outcome = run_as_nobody_limited({copy.path(), "--size", "100000", "--depth", depth}, 100);
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, std::string("ERROR: process_vm_readv: ") + std::strerror(EPERM) + "\n");
      EXPECT_TRUE(reap_all(30));
    }
    // Without children nothing is copied, so nothing is refused.
    const Outcome alone = run_as_nobody_limited({copy.path(), "--size", "100000", "--depth", "0"}, 100);
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
  }
}

struct RefusedThreadCase {
  std::vector<std::string> args;
  int tasks;          // the user's limit on processes and threads
  std::string error;  // the whole error line, or "" for any single one
};

TEST(Threads, RefusedThreadIsOneErrorLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const ProgramUnderTest& program : programs_of({TreeKind::threads})) {
    const ExecutableCopy copy = world_executable_copy(program.path);
    const RefusedThreadCase cases[] = {
        {{"--size", "100000"}, 1, std::string("ERROR: thread left: ") + std::strerror(EAGAIN) + "\n"},
        // The left thread sorts ten million values, so it still runs when the
        // right one is asked for, on any machine.
        {{"--size", "20000000", "--depth", "1"}, 2,
         std::string("ERROR: thread right: ") + std::strerror(EAGAIN) + "\n"},
        // Deeper, a thread's own children are refused: its parent says which
        // side failed. Which thread asks first once the limit is reached is
        // the scheduler's: the left subtree may take the last task before the
        // root asks for its right thread, which the root then names itself.
        {{"--size", "100000", "--depth", "4", "--min-size", "0"}, 6, ""},
    };
    for (const RefusedThreadCase& c : cases) {
      std::vector<std::string> argv{copy.path()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(testing::Message() << program.label << ", " << c.tasks << " tasks, "
                                      << testing::PrintToString(c.args));
      const Outcome outcome = run_as_nobody_limited(argv, c.tasks);
      EXPECT_EQ(outcome.exit_code, 1);
      if (!c.error.empty()) {
        EXPECT_EQ(outcome.err, c.error);
      } else {
        EXPECT_TRUE(outcome.err == "ERROR: left child failed\n" ||
                    outcome.err == "ERROR: right child failed\n" ||
                    outcome.err == std::string("ERROR: thread right: ") + std::strerror(EAGAIN) + "\n")
            << outcome.err;
      }
    }
  }
}

// Memory the system refuses, through an address-space limit: for the input
// the root says what corvail says; deeper, one error line and no report.
TEST(Threads, RefusedMemoryIsOneErrorLine) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer cannot start with a small address space";
  for (const ProgramUnderTest& program : programs_of({TreeKind::threads})) {
    SCOPED_TRACE(program.label);
    const auto limited = [&program](const char* kib, const char* size, const char* depth) {
      return run({"/bin/sh", "-c",
                  std::string("ulimit -v ") + kib + " && exec \"$0\" --size " + size + " --depth " + depth,
                  program.path});
    };
    const Outcome input = limited("200000", "100000000", "3");
    EXPECT_EQ(input.exit_code, 1);
    EXPECT_EQ(input.err, "ERROR: std::bad_alloc\n");
    const Outcome sorting = limited("400000", "40000000", "3");
    EXPECT_EQ(sorting.exit_code, 1);
    EXPECT_EQ(sorting.out, "");
    EXPECT_TRUE(sorting.err.rfind("ERROR: ", 0) == 0) << sorting.err;
    EXPECT_EQ(std::count(sorting.err.begin(), sorting.err.end(), '\n'), 1) << sorting.err;
  }
}

}  // namespace
