// The process trees of every program, with real processes: how many are
// created, that all of them are gone afterwards, what a failure anywhere in
// a tree turns into at the root, which descriptors a leaf holds; and the
// trees' sorts called in this process.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <random>
#include <system_error>
#include <tuple>

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shm/shm_tree.h"
#include "tree/pipe_link.h"
#include "tests/process_util.h"
#include "tests/tree_tracer.h"
#include "tests/programs.h"

namespace {

struct TreeCase {
  std::vector<ProgramUnderTest> programs;
  std::vector<std::string> args;
  int children;
};

TEST(ProcessTree, CreatesExactlyTheExpectedChildrenAndLeavesNone) {
  const std::vector<ProgramUnderTest> segments = programs_of({TreeKind::segment});
  const TreeCase cases[] = {
      {process_trees, {}, 14},
      {process_trees, {"--depth", "0", "--size", "1000000"}, 0},
      {process_trees, {"--min-size", "100000"}, 0},
      {process_trees, {"--size", "1", "--min-size", "0"}, 0},
      {process_trees, {"--min-size", "0", "--size", "2", "--depth", "1"}, 2},
      {process_trees, {"--min-size", "0", "--size", "3", "--depth", "5"}, 4},
      // A segment's positions end with its 4096 slots: one value per leaf
      // at depth 11, and no deeper at depth 12.
      {segments, {"--min-size", "0", "--size", "4096", "--depth", "11"}, 4094},
      {segments, {"--min-size", "0", "--size", "4096", "--depth", "12"}, 4094},
  };
  for (const TreeCase& c : cases) {
    for (const ProgramUnderTest& program : c.programs) {
      std::vector<std::string> argv{program.path};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::string shown = program.label;
      for (const auto& arg : c.args) shown += " " + arg;
      SCOPED_TRACE(shown);
      const TreeCount count = count_tree(argv);
      if (!count.supported) GTEST_SKIP() << "cannot create a PID namespace here";
      EXPECT_EQ(count.outcome.exit_code, 0);
      EXPECT_EQ(count.children, c.children);
      EXPECT_FALSE(count.leftovers);
    }
  }
}

// A list whose links are scattered, so that no half is a run of consecutive
// nodes and every process counts its list by walking it, sorts stably in
// place across the tree, and each child leaves its half's head in its slot.
TEST(ShmTree, SortsAScatteredListInPlaceAndFillsTheSlots) {
  const std::size_t n = 20003;  // odd, so that halves differ in length
  const std::size_t bytes = slots_bytes + n * sizeof(Node);
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  const SharedData data{static_cast<std::int32_t*>(base),
                        reinterpret_cast<Node*>(static_cast<char*>(base) + slots_bytes)};
  std::fill(data.slots, data.slots + slot_count, NIL);
  std::mt19937 engine(11);
  std::vector<std::int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), engine);
  for (std::size_t i = 0; i < n; ++i) {
    data.nodes[order[i]] = {static_cast<std::int32_t>(engine() % 500) - 250,
                            i + 1 < n ? order[i + 1] : NIL};
  }
  std::vector<std::int32_t> expected = order;
  std::stable_sort(expected.begin(), expected.end(), [&](std::int32_t a, std::int32_t b) {
    return data.nodes[a].value < data.nodes[b].value;
  });
  SortRun run;
  run.depth = 2;
  run.min_size = 64;
  // The root's extent as a walk finds it: n nodes, not a run of consecutive ones.
  const std::int32_t head = parallel_sort(data, order[0], Extent{n, false}, 0, run, 0);
  std::vector<std::int32_t> walked;
  for (std::int32_t at = head; at != NIL && walked.size() <= n; at = data.nodes[at].next) {
    walked.push_back(at);
  }
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(data.slots[0], NIL);
  for (std::int32_t slot = 1; slot <= 6; ++slot) EXPECT_NE(data.slots[slot], NIL) << slot;
  EXPECT_EQ(data.slots[7], NIL);
  ::munmap(base, bytes);
}

class TreeFailure : public testing::TestWithParam<ProgramUnderTest> {};

enum class Lost { delivered_left, delivered_right, before_left, before_right };

struct KilledCase {
  std::vector<std::string> args;
  TraceTarget target;
  Lost lost;  // which root error line it leads to
};

std::string error_for(const ProgramUnderTest& program, Lost lost) {
  switch (lost) {
    case Lost::delivered_left: return "left child failed";
    case Lost::delivered_right: return "right child failed";
    case Lost::before_left: return program.lost_left;
    case Lost::before_right: return program.lost_right;
  }
  return "";
}

// A child killed at a fixed point of its life ends the run with exactly the
// error line that this point leads to, and by the time the root has ended no
// process of its tree is left, nor a segment.
TEST_P(TreeFailure, KilledChildEndsTheRootWithItsErrorLine) {
  const ProgramUnderTest& program = GetParam();
  const std::vector<std::string> one_level{"--size", "100000", "--depth", "1"};
  const std::vector<std::string> two_levels{"--size", "100000", "--depth", "2"};
  const KilledCase cases[] = {
      // Killed once its result is delivered: only its status tells.
      {one_level, {{0}, TracePoint::exiting, {}}, Lost::delivered_left},
      {one_level, {{1}, TracePoint::exiting, {}}, Lost::delivered_right},
      // Killed before its result: the channel ends early, or the slot or
      // range is never filled.
      {two_levels, {{0}, TracePoint::forking, {}}, Lost::before_left},
      {two_levels, {{1}, TracePoint::forking, {}}, Lost::before_right},
      // A grandchild's failure reaches the root through its parent.
      {two_levels, {{1, 0}, TracePoint::exiting, {}}, Lost::before_right},
  };
  for (const KilledCase& c : cases) {
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::Message() << "child " << testing::PrintToString(c.target.path)
                                    << " at point " << static_cast<int>(c.target.at));
    bool acted = false;
    const Outcome outcome = run_traced(argv, c.target, &acted);
    ASSERT_TRUE(acted);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "ERROR: " + error_for(program, c.lost) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.survivors, 0);
    EXPECT_TRUE(reap_all(60));
    EXPECT_TRUE(segments_created_by(outcome.pid).empty());
  }
}

// When the right child cannot be created, the left one, already at work,
// is ended and reaped before the root writes its error line. The process
// limit is lowered to what the run already has exactly when the root has
// made its left child.
TEST_P(TreeFailure, RefusedRightChildLeavesNoLeftChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const ProgramUnderTest& program = GetParam();
  const ExecutableCopy copy = world_executable_copy(program.path);
  LaunchOptions as_nobody;
  as_nobody.before_exec = [] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
  };
  // Only a process of the same user may lower another's limit.
  TraceTarget target{{}, TracePoint::forking, [](pid_t root) {
                       const pid_t helper = ::fork();
                       if (helper == 0) {
                         const rlimit one{1, 1};
                         if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                             ::setuid(65534) != 0 || ::prlimit(root, RLIMIT_NPROC, &one, nullptr) != 0) {
                           _exit(1);
                         }
                         _exit(0);
                       }
                       int status = 0;
                       ::waitpid(helper, &status, 0);
                       ASSERT_EQ(status, 0) << "the limit could not be lowered";
                     }};
  bool acted = false;
  const NobodyLock held;
  const Outcome outcome =
      run_traced({copy.path(), "--size", "2000000", "--depth", "1"}, target, &acted, as_nobody);
  ASSERT_TRUE(acted);
  const std::string context = program.first_fork == "fork" ? "fork" : "fork right";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "ERROR: " + context + ": " + std::strerror(EAGAIN) + "\n");
  EXPECT_EQ(outcome.survivors, 0);
  EXPECT_TRUE(reap_all(30));
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
}

// A child that dies is noticed at once, whichever child it is: the right
// child killed at its first fork ends the run while the left subtree still
// sorts (its leaves hold 5 * 10^6 values each, far more than the time the
// failure takes to reach the root), so no part of the left subtree reaches
// the run's timeline, which stays whole.
TEST_P(TreeFailure, DeadRightChildEndsTheRunWithoutWaitingForTheLeft) {
  const ProgramUnderTest& program = GetParam();
  const TempFolder folder("forksort-trace");
  const std::string trace = folder / "run.json";
  LaunchOptions traced;
  traced.before_exec = [&trace] { ::setenv("FORKSORT_TRACE", trace.c_str(), 1); };
  bool acted = false;
  const Outcome outcome = run_traced({program.path, "--size", "20000000", "--depth", "2"},
                                     {{1}, TracePoint::forking, {}}, &acted, traced);
  ASSERT_TRUE(acted);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "ERROR: " + error_for(program, Lost::before_right) + "\n");
  EXPECT_EQ(outcome.survivors, 0);
  std::ifstream source(trace);
  const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"name\":\"fill\""), std::string::npos);
  ASSERT_GE(text.size(), 4U);
  EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");
  for (const char* part : {"\"L\"", "\"LL\"", "\"LR\""}) {
    EXPECT_EQ(text.find(std::string("\"name\":") + part + ",\"cat\":\"part\""), std::string::npos)
        << part << " finished before the run ended";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTree, TreeFailure, testing::ValuesIn(process_trees),
                         [](const auto& info) { return info.param.label; });

// A fork that the system refuses, under a limit on user nobody's processes.
struct RefusedForkCase {
  const char* name;
  std::vector<std::string> args;
  int processes;    // the user's limit
  bool root_first;  // the root's first fork: the root's own error line
};

const RefusedForkCase refused_fork_cases[] = {
    // The user may have one process, the run's own: the root's first fork
    // is reported with the system's words.
    {"FirstFork", {"--size", "100000"}, 1, true},
    // Deeper in the tree a refused fork ends that child with status 2, and
    // the root still ends with exactly one error line.
    {"DeepInTheTree", {"--size", "100000", "--depth", "4", "--min-size", "0"}, 6, false},
};

void PrintTo(const RefusedForkCase& c, std::ostream* os) { *os << c.name; }

class RefusedFork : public testing::TestWithParam<std::tuple<ProgramUnderTest, RefusedForkCase>> {};

TEST_P(RefusedFork, IsOneErrorLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const auto& [program, c] = GetParam();
  const ExecutableCopy copy = world_executable_copy(program.path);
  std::vector<std::string> argv{copy.path()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome outcome = run_as_nobody_limited(argv, c.processes);
  EXPECT_EQ(outcome.exit_code, 1);
  if (c.root_first) {
    EXPECT_EQ(outcome.err, "ERROR: " + program.first_fork + ": " + std::strerror(EAGAIN) + "\n");
  } else {
    EXPECT_TRUE(outcome.err.rfind("ERROR: ", 0) == 0) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
  EXPECT_TRUE(reap_all(30));
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryTree, RefusedFork,
                         testing::Combine(testing::ValuesIn(process_trees),
                                          testing::ValuesIn(refused_fork_cases)),
                         [](const auto& info) {
                           return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
                         });

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::int32_t> generated(std::uint64_t size) { return generate_input(size, 1337); }

// Both sorts called in this process: the result is sorted, and afterwards
// this process holds exactly the descriptors and segments it held before.
TEST(InProcessSort, LeavesNoDescriptorAndNoSegment) {
  const SortRun run{{200000, 4, 1000, 1337, false}};
  const std::size_t before = open_descriptors();
  std::vector<std::int32_t> expected = generated(run.size);
  PipeLink pipes;
  const std::vector<std::int32_t> sorted_by_pipes = copy_tree_sort(expected, Place{}, run, pipes);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_by_pipes, expected);
  EXPECT_EQ(open_descriptors(), before);
  {
    Segment segment(run);
    InputGenerator generator(run.seed);
    segment.fill(generator);
    const ListView sorted = segment.sort(run);
    std::vector<std::int32_t> walked;
    for (std::int32_t value : sorted) walked.push_back(value);
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(segment.data().slots[0], NIL);
    EXPECT_NE(segment.data().slots[1], NIL);
    EXPECT_NE(segment.data().slots[2], NIL);
  }
  EXPECT_TRUE(reap_all(10));
  EXPECT_TRUE(segments_created_by(::getpid()).empty());
  EXPECT_EQ(open_descriptors(), before);
}

// The descriptors a process holds, by number, and what each is.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    held.push_back(entry.path().filename().string() + " -> " +
                   std::filesystem::read_symlink(entry.path(), error).string());
  }
  std::sort(held.begin(), held.end());
  return held;
}

// A leaf of a process tree, at its first write (its result going up, or an
// in-place tree's word on a pipe that its half is sorted; where it hands
// its result up as a memfd, the message that carries it), holds its
// standard streams and the one end it writes on (and that memfd): no end
// of its parent's, its siblings' or its ancestors' channels, so that a
// failure shows at once as the end of the channel it leaves.
TEST(ProcessTrees, ALeafHoldsOnlyItsOwnEnd) {
  for (const ProgramUnderTest& program : process_trees) {
    const std::string end = program.kind == TreeKind::channel ? program.channel : "pipe";
    const bool hands_memfd = program.transfer == "memfd";
    SCOPED_TRACE(program.label);
    std::vector<std::string> held;
    // The right child of the right child: it has the most ancestors' and
    // siblings' ends to inherit.
    TraceTarget target{{1, 1}, TracePoint::calling,
                       [&held](pid_t pid) { held = descriptors_of(pid); }};
    target.call = hands_memfd ? SYS_sendmsg : SYS_write;
    bool acted = false;
    const Outcome outcome =
        run_traced(command_of(program, {"--size", "100000", "--depth", "2"}), target, &acted);
    ASSERT_TRUE(acted);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    ASSERT_EQ(held.size(), hands_memfd ? 5U : 4U) << testing::PrintToString(held);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(held[static_cast<std::size_t>(fd)].substr(0, 5), std::to_string(fd) + " -> ");
    const auto holds = [&held](const std::string& what) {
      return std::count_if(held.begin() + 3, held.end(), [&what](const std::string& one) {
        return one.find(" -> " + what) != std::string::npos;
      });
    };
    EXPECT_EQ(holds(end + ":"), 1) << testing::PrintToString(held);
    if (hands_memfd) {
      EXPECT_EQ(holds("/memfd:"), 1) << testing::PrintToString(held);
    }
    EXPECT_TRUE(reap_all(30));
  }
}

}  // namespace
