// Faults and load with real processes: broken pipes, the deepest trees, an
// inherited SIGCHLD disposition, and a soak of mixed runs that must leave
// nothing behind.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/os.h"
#include "tests/process_util.h"
#include "tests/tree_tracer.h"
#include "tests/programs.h"

namespace {

std::vector<std::string> with_args(const ProgramUnderTest& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.path);
  return args;
}

class Faults : public testing::TestWithParam<ProgramUnderTest> {};

// The deepest tree a program can grow, and how many children it makes: one
// value per leaf 12 levels down, but 11 in a segment, whose 4096 slots end
// its positions there.
struct DeepestTree {
  std::vector<std::string> args;
  int children;
};

DeepestTree deepest_tree_of(const ProgramUnderTest& program) {
  if (program.kind == TreeKind::segment) return {{"--depth", "11", "--min-size", "0", "--size", "65536"}, 4094};
  return {{"--depth", "12", "--min-size", "0", "--size", "16384"}, 8190};
}

// The deepest trees each program can grow finish valid and leave nothing.
TEST_P(Faults, DeepestTreeFinishesAndLeavesNothing) {
  const DeepestTree deepest = deepest_tree_of(GetParam());
  const auto argv = with_args(GetParam(), deepest.args);
  const Outcome outcome = run(argv);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.err.find(" valid=1 "), std::string::npos) << outcome.err;
  EXPECT_TRUE(reap_all(30));
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
  const TreeCount count = count_tree(argv);
  if (!count.supported) GTEST_SKIP() << "cannot create a PID namespace here";
  EXPECT_EQ(count.children, deepest.children);
  EXPECT_FALSE(count.leftovers);
}

INSTANTIATE_TEST_SUITE_P(EveryTree, Faults, testing::ValuesIn(process_trees),
                         [](const auto& info) { return info.param.label; });

// The channel trees whose channel carries a child's half down to it: all but
// cross-memory attach and memfds, whose child finds its half in its copy of
// memory.
std::vector<ProgramUnderTest> trees_handing_halves_down() {
  std::vector<ProgramUnderTest> found;
  for (const ProgramUnderTest& program : channel_trees) {
    if (program.transfer != "cma" && program.transfer != "memfd") found.push_back(program);
  }
  return found;
}

// A child that dies before it has read any of its input: with SIGPIPE at its
// default the root is ended by it and writes nothing; with SIGPIPE ignored
// the root's write fails and the run ends with one error line.
TEST(BrokenPipe, ChildDyingBeforeItsInputIsRead) {
  for (const ProgramUnderTest& program : trees_handing_halves_down()) {
    for (const bool ignore : {true, false}) {
      SCOPED_TRACE(program.label + (ignore ? ", SIGPIPE ignored" : ", SIGPIPE default"));
      LaunchOptions options;
      options.before_exec = [ignore] { std::signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL); };
      const std::vector<std::string> argv{program.path, "--size", "100000", "--depth", "1"};
      bool acted = false;
      const Outcome outcome = run_traced(argv, {{0}, TracePoint::born, {}}, &acted, options);
      ASSERT_TRUE(acted);
      if (ignore) {
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, std::string("ERROR: write: ") + std::strerror(EPIPE) + "\n");
      } else {
        EXPECT_EQ(outcome.signal, SIGPIPE);
        EXPECT_EQ(outcome.err, "");
      }
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(reap_all(30));
    }
  }
}

// What one soak run is and what it must end with.
enum class Kind { valid, bad_argument, killed_child, refused_fork };

struct SoakCase {
  Kind kind;
  const ProgramUnderTest* program;
  std::vector<std::string> args;
};

// The runs go round every process tree in turn.
SoakCase soak_case(int index, std::mt19937& random, bool root) {
  const ProgramUnderTest* program = &process_trees[static_cast<std::size_t>(index) % process_trees.size()];
  const int pick = static_cast<int>(random() % 10);
  if (pick == 0) return {Kind::bad_argument, program, {"--depth", "-1"}};
  if (pick == 1) return {Kind::killed_child, program, {"--size", "30000", "--depth", "2", "--min-size", "0"}};
  if (pick == 2 && root) return {Kind::refused_fork, program, {"--size", "50000"}};
  const char* min_sizes[] = {"0", "1", "4096", "1000000"};
  return {Kind::valid,
          program,
          {"--size", std::to_string(1 + random() % 100000), "--depth", std::to_string(random() % 6),
           "--min-size", min_sizes[random() % 4], "--seed", std::to_string(random())}};
}

TEST(Soak, TwoHundredMixedRunsLeaveNothingBehind) {
  std::mt19937 random(2026);
  const bool root = ::geteuid() == 0;
  // The copy of each tree that user nobody may run, by its path.
  std::map<std::string, ExecutableCopy> copies;
  if (root) {
    for (const ProgramUnderTest& program : process_trees) {
      copies.try_emplace(program.path, program.path, 0755U);
    }
  }
  std::vector<pid_t> pids;
  int counts[4] = {0, 0, 0, 0};  // runs of each Kind
  for (int index = 0; index < 200; ++index) {
    const SoakCase c = soak_case(index, random, root);
    std::ostringstream shown;
    shown << "run " << index << ": " << c.program->label;
    for (const auto& arg : c.args) shown << " " << arg;
    SCOPED_TRACE(shown.str());
    Outcome outcome;
    std::string expected_error;
    switch (c.kind) {
      case Kind::valid:
      case Kind::bad_argument:
        outcome = run(with_args(*c.program, c.args));
        break;
      case Kind::refused_fork: {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), copies.at(c.program->path).path());
        outcome = run_as_nobody_limited(argv, 1);
        break;
      }
      case Kind::killed_child: {
        // A child of the root, killed as it makes its first child.
        const int side = static_cast<int>(random() % 2);
        bool acted = false;
        outcome = run_traced(with_args(*c.program, c.args), {{side}, TracePoint::forking, {}}, &acted);
        EXPECT_TRUE(acted);
        expected_error = side == 0 ? c.program->lost_left : c.program->lost_right;
        break;
      }
    }
    pids.push_back(outcome.pid);
    ++counts[static_cast<int>(c.kind)];
    switch (c.kind) {
      case Kind::valid: {
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        const std::string head = "STAT: program=" + c.program->label + " size=" + c.args[1] +
                                 " depth=" + c.args[3] + " min_size=" + c.args[5] + " valid=1 time=";
        EXPECT_TRUE(is_report(outcome.err, head)) << outcome.err;
        break;
      }
      case Kind::bad_argument:
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, "ERROR: depth must be non-negative\n");
        break;
      case Kind::killed_child:
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, "ERROR: " + expected_error + "\n");
        break;
      case Kind::refused_fork:
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, "ERROR: " + c.program->first_fork + ": " + std::strerror(EAGAIN) + "\n");
        break;
    }
  }
  const int injected = counts[1] + counts[2] + counts[3];
  EXPECT_GE(injected, 20);
  EXPECT_TRUE(reap_all(60)) << "processes of the soak are still running";
  for (const pid_t pid : pids) EXPECT_TRUE(segments_created_by(pid).empty()) << pid;
  RecordProperty("bad_arguments", counts[1]);
  RecordProperty("killed_children", counts[2]);
  RecordProperty("refused_forks", counts[3]);
}

// Started with SIGCHLD ignored (a parent's choice that a program inherits),
// a kernel would reap the children itself and no wait could tell how they
// ended: a killed child would pass for a clean exit and its empty result
// for a wrong sort. A program restores the default, so the run is as ever.
TEST(InheritedSigchld, IgnoredStillTellsHowEachChildEnded) {
  LaunchOptions options;
  options.before_exec = [] { std::signal(SIGCHLD, SIG_IGN); };
  for (const ProgramUnderTest& program : process_trees) {
    SCOPED_TRACE(program.label);
    const Outcome clean = run(command_of(program, {"--size", "100000", "--depth", "2"}), options);
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    // Killed once it has made its own first child: its result is gone.
    bool acted = false;
    const Outcome killed = run_traced(command_of(program, {"--size", "100000", "--depth", "2"}),
                                      {{0}, TracePoint::forking, {}}, &acted, options);
    ASSERT_TRUE(acted);
    EXPECT_EQ(killed.exit_code, 1);
    EXPECT_EQ(killed.err, "ERROR: " + program.lost_left + "\n");
    EXPECT_TRUE(reap_all(30));
  }
}

}  // namespace
