// tarnwick against corvail: the same output for the same options at any
// number of ranks, and what a failing or killed rank turns into.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

// The report line without its label and time.
std::string fields_of(const std::string& report) {
  const std::string::size_type start = report.find(" size=");
  const std::string::size_type end = report.find(" time=");
  if (start == std::string::npos || end == std::string::npos) return report;
  return report.substr(start, end - start);
}

struct IdentityCase {
  int ranks;
  std::vector<std::string> args;
};

TEST(MpiJob, PrintsWhatCorvailPrintsAtEveryRankCount) {
  const IdentityCase cases[] = {
      {1, {"--size", "100000"}},
      {2, {"--size", "1", "--min-size", "0"}},
      {2, {"--size", "2", "--min-size", "0", "--depth", "1"}},
      {3, {"--size", "3", "--min-size", "0", "--depth", "5"}},
      {3, {"--size", "100000", "--depth", "2", "--seed", "7"}},
      {7, {"--size", "100000", "--depth", "3", "--min-size", "100"}},
      {7, {"--size", "5000", "--depth", "0"}},
      {15, {"--size", "100000"}},
      {15, {"--size", "1000", "--depth", "6", "--min-size", "0", "--seed", "4294967295"}},
      {15, {"--size", "300000", "--depth", "4", "--min-size", "20000"}},
  };
  for (const IdentityCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.emplace_back("--print");
    std::string shown = std::to_string(c.ranks) + " ranks:";
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    const Outcome expected = run(command_of(corvail, args));
    const Outcome got = run(command_of(tarnwick_on(c.ranks), args));
    ASSERT_EQ(expected.exit_code, 0);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_TRUE(got.out == expected.out) << "the printed values differ";
    EXPECT_EQ(fields_of(got.err), fields_of(expected.err));
    EXPECT_TRUE(is_report(got.err, report_head(tarnwick_on(c.ranks), fields_of(expected.err)
                                                                          .substr(1))))
        << got.err;
  }
}

// A script in folder that runs its arguments, first applying `setup` in the
// rank named by RANK_UNDER_TEST only.
std::string rank_wrapper(const TempFolder& folder, const std::string& setup) {
  std::string path = folder / "one_rank";
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "if [ \"$OMPI_COMM_WORLD_RANK\" = \"$RANK_UNDER_TEST\" ]; then " << setup << "; fi\n"
         << "exec \"$@\"\n";
  script.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

// True once every process this test started has ended, ranks included: this
// process adopts the orphans of what it starts, so they are all its own to
// reap, and no other job's ranks count.
bool no_rank_left() { return reap_all(30); }

LaunchOptions for_rank(int rank) {
  LaunchOptions options;
  options.before_exec = [rank] { ::setenv("RANK_UNDER_TEST", std::to_string(rank).c_str(), 1); };
  return options;
}

struct FailingRank {
  int ranks;
  int rank;
  std::string depth;
  std::string error;
};

TEST(MpiJob, RankThatCannotHoldItsBatchFailsTheJobWithItsSide) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer cannot start with a data limit";
  // 64 MiB of data is room for MPI_Init but not for a quarter of 2 * 10^7
  // values with their nodes.
  const TempFolder folder("tarnwick-test");
  const std::string wrapper = rank_wrapper(folder, "ulimit -d 65536");
  const FailingRank cases[] = {
      {3, 1, "1", "left child failed"},
      {3, 2, "1", "right child failed"},
      {7, 3, "2", "left child failed"},  // the left child's left child
      {7, 6, "2", "right child failed"},
  };
  // A root without room for the input says what corvail says then.
  const Outcome alone = run({"/bin/sh", "-c", "ulimit -d 65536 && exec \"$0\" --size 20000000",
                             corvail.path});
  ASSERT_EQ(alone.exit_code, 1);
  const FailingRank root{3, 0, "1", alone.err.substr(7, alone.err.size() - 8)};
  for (const FailingRank& c : {cases[0], cases[1], cases[2], cases[3], root}) {
    SCOPED_TRACE("rank " + std::to_string(c.rank) + " of " + std::to_string(c.ranks));
    ProgramUnderTest program = tarnwick_on(c.ranks);
    program.launcher.push_back(wrapper);
    const Outcome outcome =
        run(command_of(program, {"--size", "20000000", "--depth", c.depth}), for_rank(c.rank));
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "ERROR: " + c.error + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(no_rank_left());
  }
}

TEST(MpiJob, KilledRankEndsTheJobAndLeavesNoRank) {
  const TempFolder folder("tarnwick-test");
  // The rank under test leaves a watcher behind and becomes tarnwick. The
  // watcher strikes mid-run: a rank holds 50 MB only once it holds values
  // (the root its input, a child its batch), which is after MPI_Init, and
  // MPI_Init ends for all ranks together. (A rank killed inside MPI_Init can
  // leave Open MPI 4.1's mpirun waiting for ever.) Stopped first, the rank
  // cannot end on its own before the kill lands. The watcher is the job's
  // own and names the rank by its number in the job's own /proc: this test
  // signals nothing it did not start.
  const std::string wrapper = rank_wrapper(
      folder,
      "(while :; do"
      " kib=$(sed -n 's/^VmRSS:[^0-9]*\\([0-9]*\\).*/\\1/p' /proc/$$/status 2>/dev/null);"
      " [ -n \"$kib\" ] || exit 0; [ \"$kib\" -ge 51200 ] && break; sleep 0.002; done;"
      " kill -STOP $$; kill -KILL $$) & true");
  for (const int rank : {0, 1, 2}) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    ProgramUnderTest program = tarnwick_on(3);
    program.launcher.push_back(wrapper);
    const Outcome outcome =
        run(command_of(program, {"--size", "50000000", "--depth", "1"}), for_rank(rank));
    EXPECT_EQ(outcome.exit_code, 137) << outcome.err;
    EXPECT_TRUE(no_rank_left());
  }
}

// Started without mpirun, as an MPI singleton, a bad option is its line and
// status 1 (the singleton's helper process is MPI's, not the run's, and is
// never waited for), and a run sorts as under mpirun.
TEST(MpiSingleton, BadOptionAndRunWithoutMpirun) {
  LaunchOptions options;
  // A run that would wait for ever is ended, so the test fails rather than hangs.
  const TempFolder session("tarnwick-test");
  options.before_exec = [&session] {
    ::alarm(120);
    // Open MPI's session files, in a folder of the test's own.
    ::setenv("TMPDIR", session.path().c_str(), 1);
    if (under_address_sanitizer()) ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  };
  const Outcome bad = run({tarnwick.path, "--size", "0"}, options);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "ERROR: size must be positive\n");
  const Outcome good = run({tarnwick.path, "--size", "1000"}, options);
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_TRUE(is_report(good.err, "STAT: program=mpi size=1000 depth=3 min_size=4096 valid=1 time="))
      << good.err;
}

}  // namespace
