// The floors program at its edges: what it refuses before it measures
// anything, and a fork refused while it runs, after which nothing it started
// is left.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

// The floors program lies beside the programs in the build.
std::string floors_path() {
  return (std::filesystem::path(built_programs.front().path).parent_path() / "floors").string();
}

bool one_error_line(const std::string& err) {
  return err.rfind("ERROR: ", 0) == 0 && std::count(err.begin(), err.end(), '\n') == 1 &&
         err.back() == '\n';
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Refused before the first fork: an --only name that is neither a layout nor
// a known transfer, and a tree of 2^23 - 1 processes at once, more than
// any system can number (kernel.pid_max is at most 2^22).
const RefusedCase refused_cases[] = {
    {"UnknownOnly", {"--only", "copy,bogus", "--size", "1000"}, "--only: unknown 'bogus' (known: "},
    {"TreeBeyondTheProcessTable",
     {"--size", "4194304", "--depth", "22", "--min-size", "0"},
     "a tree of 22 levels holds 8388607 processes at once, more than the "},
};

class FloorsRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(FloorsRefuses, UpFrontInOneLineAndForksNothing) {
  const RefusedCase& c = GetParam();
  std::vector<std::string> argv{floors_path()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome outcome = run(argv);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(one_error_line(outcome.err)) << outcome.err;
  EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const TreeCount count = count_tree(argv);
  if (!count.supported) GTEST_SKIP() << "cannot create a PID namespace here";
  EXPECT_EQ(count.children, 0);
  EXPECT_EQ(count.outcome.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(Floors, FloorsRefuses, testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedForkCase {
  const char* name;
  std::vector<std::string> args;
  int processes;  // the user's limit
  std::string says;
};

void PrintTo(const RefusedForkCase& c, std::ostream* os) { *os << c.name; }

const std::string refused = std::string("fork: ") + std::strerror(EAGAIN);

// As user nobody with a limit on that user's processes. The empty tree of 7
// levels (254 processes at once) cannot fit in 40, after starts that do;
// in 66, the 32 or 64 peers that fork an in-place tree's level at once
// start, but not the two children each forks (each peer's first child is
// still counted when it forks its second).
const RefusedForkCase refused_fork_cases[] = {
    {"InTheEmptyTree",
     {"--only", "copy", "--size", "2000", "--depth", "7", "--min-size", "0"},
     40,
     "ERROR: an empty tree of 7 levels (254 processes at once): " + refused + "\n"},
    {"InAPeer",
     {"--only", "list", "--size", "2000", "--depth", "7", "--min-size", "0"},
     66,
     "ERROR: " + refused + "\n"},
};

class FloorsRefusedFork : public testing::TestWithParam<RefusedForkCase> {};

// The program says which fork was refused, and it has ended and reaped its
// whole tree when it exits (this suite is the reaper of orphans: one left by
// the tree would be its child now).
TEST_P(FloorsRefusedFork, EndsInOneLineAndLeavesNoProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const RefusedForkCase& c = GetParam();
  const ExecutableCopy copy = world_executable_copy(floors_path());
  std::vector<std::string> argv{copy.path()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome outcome = run_as_nobody_limited(argv, c.processes);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, c.says);
  EXPECT_EQ(unreaped_children(), std::vector<pid_t>{});
  EXPECT_TRUE(reap_all(30));
}

INSTANTIATE_TEST_SUITE_P(Floors, FloorsRefusedFork, testing::ValuesIn(refused_fork_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
