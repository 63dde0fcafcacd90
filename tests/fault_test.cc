// Faults, interruptions and load with real processes: a storm of stop and
// continue signals, broken pipes, the deepest trees, descriptors after an
// in-process sort, and a soak of mixed runs that must leave nothing behind.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/sys.h"
#include "pipe/pipe_tree.h"
#include "shm/shm_tree.h"
#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

std::vector<std::string> with_args(const ProgramUnderTest& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.path);
  return args;
}

class Faults : public testing::TestWithParam<ProgramUnderTest> {};

// Stopping and continuing the whole tree many times changes nothing: every
// interrupted call is resumed or retried.
TEST_P(Faults, StopContinueStormLeavesTheResultUnchanged) {
  const auto argv = with_args(GetParam(), {"--size", "10000000", "--depth", "3", "--print"});
  const Outcome calm = run(argv);
  ASSERT_EQ(calm.exit_code, 0) << calm.err;

  LaunchOptions options;
  options.before_exec = [] { ::setpgid(0, 0); };
  Launched launched(argv, options);
  const pid_t group = launched.pid();
  std::atomic<bool> done{false};
  int storms = 0;
  std::thread storm([&] {
    while (!done) {
      ::kill(-group, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ::kill(-group, SIGCONT);
      ++storms;
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  const Outcome stormy = launched.finish();
  done = true;
  storm.join();
  EXPECT_GT(storms, 100);
  EXPECT_EQ(stormy.exit_code, 0) << stormy.err;
  EXPECT_EQ(without_time(stormy.err), without_time(calm.err));
  EXPECT_NE(stormy.err.find(" valid=1 "), std::string::npos);
  EXPECT_TRUE(stormy.out == calm.out) << "printed output differs";
  EXPECT_TRUE(reap_all(30));
}

// The deepest trees each program can grow finish valid and leave nothing.
TEST_P(Faults, DeepestTreeFinishesAndLeavesNothing) {
  const bool pipe = GetParam().label == "pipe";
  const auto argv = pipe ? with_args(corvail, {"--depth", "12", "--min-size", "0", "--size", "16384"})
                         : with_args(drenmoor, {"--depth", "11", "--min-size", "0", "--size", "65536"});
  const Outcome outcome = run(argv);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.err.find(" valid=1 "), std::string::npos) << outcome.err;
  EXPECT_TRUE(reap_all(30));
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
  const TreeCount count = count_tree(argv);
  if (!count.supported) GTEST_SKIP() << "cannot create a PID namespace here";
  EXPECT_EQ(count.children, pipe ? 8190 : 4094);
  EXPECT_FALSE(count.leftovers);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, Faults, testing::Values(corvail, drenmoor),
                         [](const auto& info) { return info.param.label; });

// Bytes a process has read, from /proc/PID/io.
long long bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// A child that dies before it has read its whole input: with SIGPIPE at its
// default the root is ended by it and writes nothing; with SIGPIPE ignored
// the root's write fails and the run ends with one error line.
TEST(BrokenPipe, ChildDyingBeforeItsInputIsRead) {
  const std::uint64_t size = 20000000;
  const long long left_batch = 8 + 4 * static_cast<long long>(size - size / 2);
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "SIGPIPE ignored" : "SIGPIPE default");
    bool caught_in_time = false;
    for (int attempt = 0; attempt < 5 && !caught_in_time; ++attempt) {
      LaunchOptions options;
      options.before_exec = [ignore] { std::signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL); };
      Launched launched(with_args(corvail, {"--size", std::to_string(size), "--depth", "1"}), options);
      ASSERT_TRUE(wait_for_children(launched.pid(), 1, 30));
      const pid_t child = children_of(launched.pid()).front();
      ::kill(child, SIGSTOP);
      // Only a child stopped short of its whole batch shows the fault.
      caught_in_time = bytes_read(child) < left_batch;
      ::kill(child, caught_in_time ? SIGKILL : SIGCONT);
      const Outcome outcome = launched.finish();
      if (!caught_in_time) continue;
      if (ignore) {
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, std::string("ERROR: write: ") + std::strerror(EPIPE) + "\n");
      } else {
        EXPECT_EQ(outcome.signal, SIGPIPE);
        EXPECT_EQ(outcome.err, "");
      }
      EXPECT_EQ(outcome.out, "");
    }
    EXPECT_TRUE(caught_in_time) << "the child read its batch before it could be stopped";
    EXPECT_TRUE(reap_all(30));
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::int32_t> generated(std::uint64_t size) {
  InputGenerator generator(1337);
  std::vector<std::int32_t> values(size);
  for (auto& value : values) value = generator.next();
  return values;
}

// Both sorts called in this process: the result is sorted, and afterwards
// this process holds exactly the descriptors and segments it held before.
TEST(InProcessSort, LeavesNoDescriptorAndNoSegment) {
  const Options options{200000, 4, 1000, 1337, false};
  const std::size_t before = open_descriptors();
  std::vector<std::int32_t> expected = generated(options.size);
  const std::vector<std::int32_t> sorted_by_pipes = parallel_sort(expected, 0, options);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_by_pipes, expected);
  EXPECT_EQ(open_descriptors(), before);
  {
    Segment segment(options);
    InputGenerator generator(options.seed);
    segment.fill(generator);
    const ListView sorted = segment.sort(options);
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

SoakCase soak_case(int index, std::mt19937& random, bool root) {
  const ProgramUnderTest* program = index % 2 == 0 ? &corvail : &drenmoor;
  const int pick = static_cast<int>(random() % 10);
  if (pick == 0) return {Kind::bad_argument, program, {"--depth", "-1"}};
  if (pick == 1) return {Kind::killed_child, program, {"--size", "3000000", "--depth", "2", "--min-size", "0"}};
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
  const std::string corvail_copy = root ? world_executable_copy(corvail.path) : "";
  const std::string drenmoor_copy = root ? world_executable_copy(drenmoor.path) : "";
  std::vector<pid_t> pids;
  int counts[4] = {0, 0, 0, 0};  // runs of each Kind
  for (int index = 0; index < 200; ++index) {
    const SoakCase c = soak_case(index, random, root);
    std::ostringstream shown;
    shown << "run " << index << ": " << c.program->label;
    for (const auto& arg : c.args) shown << " " << arg;
    SCOPED_TRACE(shown.str());
    Outcome outcome;
    switch (c.kind) {
      case Kind::valid:
      case Kind::bad_argument:
        outcome = run(with_args(*c.program, c.args));
        break;
      case Kind::refused_fork: {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), c.program == &corvail ? corvail_copy : drenmoor_copy);
        outcome = run_as_nobody_limited(argv, 1);
        break;
      }
      case Kind::killed_child: {
        Launched launched(with_args(*c.program, c.args));
        ASSERT_TRUE(wait_for_children(launched.pid(), 1, 30));
        const pid_t child = children_of(launched.pid()).front();
        ASSERT_TRUE(wait_for_children(child, 1, 30));
        ::kill(child, SIGKILL);
        outcome = launched.finish();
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
        EXPECT_TRUE(is_child_failure(*c.program, outcome.err)) << outcome.err;
        break;
      case Kind::refused_fork:
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, std::string("ERROR: ") + (c.program == &corvail ? "fork" : "fork left") +
                                   ": " + std::strerror(EAGAIN) + "\n");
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

}  // namespace
