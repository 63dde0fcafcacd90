// drenmoor's shared segment: private to its owner while the run is active,
// gone from the system once every process of the run has ended, whichever
// way the run ended.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "os/os.h"
#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

TEST(Segment, NormalRunsLeaveNoSegment) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--size", "1"}, std::vector<std::string>{"--size", "100000", "--print"}}) {
    std::vector<std::string> argv{drenmoor.path};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(segments_created_by(outcome.pid).empty()) << args[1];
  }
}

// Held at its first fork, the main process has its segment attached: the
// segment is owner-only, and killing the main process there leaves nothing
// once the children it already made have ended.
TEST(Segment, ActiveSegmentIsOwnerOnlyAndGoesWhenTheMainProcessIsKilled) {
  std::vector<unsigned> modes;
  TraceTarget target{{}, TracePoint::forking, [&modes](pid_t main_process) {
                       modes = segment_modes_created_by(main_process);
                       signal_held(main_process, SIGKILL);
                     }};
  bool acted = false;
  const Outcome outcome = run_traced({drenmoor.path, "--size", "1000000", "--depth", "3"}, target, &acted);
  ASSERT_TRUE(acted);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0], 0600u);
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(reap_all(60));
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
}

TEST(Segment, RefusedShmgetIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private IPC namespace";
  LaunchOptions options;
  // A private IPC namespace has its own segment size limit, so lowering it
  // there changes nothing for the rest of the system.
  options.before_exec = [] {
    if (::unshare(CLONE_NEWIPC) != 0) _exit(125);
    std::ofstream("/proc/sys/kernel/shmmax") << 1048576 << std::endl;
  };
  const Outcome outcome = run({drenmoor.path, "--size", "1000000"}, options);
  if (outcome.exit_code == 125) GTEST_SKIP() << "cannot create an IPC namespace here";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, std::string("ERROR: shmget: ") + std::strerror(EINVAL) + "\n");
}

TEST(Segment, RefusedShmatIsReportedAndTheSegmentRemoved) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  LaunchOptions options;
  options.before_exec = [] {
    const rlimit limit{256u << 20, 256u << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
  };
  const Outcome outcome = run({drenmoor.path, "--size", "50000000"}, options);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, std::string("ERROR: shmat: ") + std::strerror(ENOMEM) + "\n");
  EXPECT_TRUE(segments_created_by(outcome.pid).empty());
}

}  // namespace
