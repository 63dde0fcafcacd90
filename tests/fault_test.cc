// Faults and load with real processes: broken pipes, the deepest trees,
// descriptors after an in-process sort, and a soak of mixed runs that must
// leave nothing behind.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/os.h"
#include "tree/pipe_link.h"
#include "shm/shm_tree.h"
#include "tests/process_util.h"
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
// cross-memory attach, whose child finds its half in its copy of memory.
std::vector<ProgramUnderTest> trees_handing_halves_down() {
  std::vector<ProgramUnderTest> found;
  for (const ProgramUnderTest& program : channel_trees) {
    if (program.transfer != "cma") found.push_back(program);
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

// A signal that comes while drenmoor's segment exists but is not yet marked
// for removal waits until it is: the run ends by it and leaves no segment.
TEST(SegmentSetUp, SignalBetweenCreationAndRemovalLeavesNoSegment) {
  for (const ProgramUnderTest& program : programs_of({TreeKind::segment})) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(program.label + ", " + strsignal(signal));
      TraceTarget target{{}, TracePoint::calling, [signal](pid_t pid) { signal_held(pid, signal); }};
      target.call = SYS_shmat;
      bool acted = false;
      const Outcome outcome = run_traced({program.path, "--size", "1000"}, target, &acted);
      ASSERT_TRUE(acted);
      EXPECT_EQ(outcome.signal, signal);
      EXPECT_TRUE(segments_created_by(outcome.pid).empty());
    }
  }
}

// A cgroup v2 of the test's own below the test's cgroup, frozen from the
// start, thawed and removed when it goes; path() is "" when the system has
// none to give (no cgroup v2, or no right to make one).
class FrozenCgroup {
 public:
  FrozenCgroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string mount;
    while (mount.empty() && std::getline(mounts, line)) {
      // "... <mount point> <options> [optional fields] - cgroup2 <source> ..."
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (line.find(" - cgroup2 ") != std::string::npos) mount = point;
    }
    std::ifstream own("/proc/self/cgroup");
    std::string in;
    while (std::getline(own, line)) {
      if (line.rfind("0::", 0) == 0) in = line.substr(3);
    }
    if (mount.empty() || in.empty()) return;
    std::string pattern = mount + (in == "/" ? "" : in) + "/forksort-birth-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    made_ = pattern;
    if (std::ofstream(made_ + "/cgroup.freeze") << "1" << std::flush) path_ = made_;
  }
  ~FrozenCgroup() {
    if (made_.empty()) return;
    std::ofstream(made_ + "/cgroup.freeze") << "0" << std::flush;
    ::rmdir(made_.c_str());
  }
  FrozenCgroup(const FrozenCgroup&) = delete;
  FrozenCgroup& operator=(const FrozenCgroup&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string made_;
  std::string path_;
};

// A signal that reaches a new process before its birth stop is handed on,
// and the birth is its SIGSTOP: birth_signal's child is made in a frozen
// cgroup and gets SIGUSR1 there, before it can take any signal, so that
// SIGUSR1 certainly comes first. A tracer that took that stop for the birth
// would swallow the signal (the child would not run its handler) and hold
// the child at the wrong stop.
TEST(Tracer, ASignalBeforeTheBirthStopIsHandedOn) {
  const FrozenCgroup group;
  if (group.path().empty()) GTEST_SKIP() << "cannot make a frozen cgroup v2 here";
  int birth_stop = 0;
  const TraceTarget target{{0}, TracePoint::born, [&birth_stop](pid_t child) {
                             siginfo_t info{};
                             if (::ptrace(PTRACE_GETSIGINFO, child, nullptr, &info) == 0) {
                               birth_stop = info.si_signo;
                             }
                           }};
  bool acted = false;
  const Outcome outcome = run_traced({BIRTH_SIGNAL_PATH, group.path()}, target, &acted);
  if (outcome.exit_code == 77) GTEST_SKIP() << "no clone3 into a cgroup here: " << outcome.err;
  ASSERT_TRUE(acted);
  EXPECT_EQ(birth_stop, SIGSTOP);
  EXPECT_EQ(outcome.exit_code, 0) << "the child did not get its SIGUSR1 (3), or " << outcome.err;
  EXPECT_EQ(outcome.survivors, 0);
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

// A leaf of a channel tree, at its first write (its result going up), holds
// its standard streams and the one end its result goes up on: no end of its
// parent's, its siblings' or its ancestors' channels, so that a failure
// shows at once as the end of the channel it leaves.
TEST(ChannelTrees, ALeafHoldsOnlyItsOwnEnd) {
  for (const ProgramUnderTest& program : channel_trees) {
    SCOPED_TRACE(program.label);
    std::vector<std::string> held;
    // The right child of the right child: it has the most ancestors' and
    // siblings' ends to inherit.
    TraceTarget target{{1, 1}, TracePoint::calling,
                       [&held](pid_t pid) { held = descriptors_of(pid); }};
    target.call = SYS_write;
    bool acted = false;
    const Outcome outcome =
        run_traced(command_of(program, {"--size", "100000", "--depth", "2"}), target, &acted);
    ASSERT_TRUE(acted);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    ASSERT_EQ(held.size(), 4U) << testing::PrintToString(held);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(held[static_cast<std::size_t>(fd)].substr(0, 5), std::to_string(fd) + " -> ");
    EXPECT_NE(held[3].find(" -> " + program.channel + ":"), std::string::npos) << held[3];
    EXPECT_TRUE(reap_all(30));
  }
}

}  // namespace
