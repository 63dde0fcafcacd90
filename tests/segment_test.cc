// drenmoor's shared segment: private to its owner while the run is active,
// gone from the system once every process of the run has ended, whichever
// way the run ended.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <unistd.h>

#include "os/os.h"
#include "tests/process_util.h"
#include "tests/tree_tracer.h"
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

// In a new child before exec: every shmctl(IPC_RMID) fails with EPERM from
// then on, as a kernel that refuses the removal makes it fail.
bool refuse_segment_removal() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_shmctl, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFF),  // without IPC_64
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPC_RMID, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A removal that the system refuses every time fails the run: the segment
// outlives it, and the error line says why. (In a private IPC namespace, so
// that the segment goes with the namespace.)
TEST(Segment, RemovalRefusedEveryTimeFailsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private IPC namespace";
  LaunchOptions options;
  options.before_exec = [] {
    if (::unshare(CLONE_NEWIPC) != 0 || !refuse_segment_removal()) _exit(125);
  };
  const Outcome outcome = run({drenmoor.path, "--size", "100001"}, options);
  if (outcome.exit_code == 125) GTEST_SKIP() << "cannot create an IPC namespace or a filter here";
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, std::string("ERROR: shmctl: ") + std::strerror(EPERM) + "\n");
}

// Refused once, the removal is asked for again, and the run goes on and
// leaves nothing.
TEST(Segment, RemovalRefusedOnceIsAskedAgain) {
  TraceTarget target{{}, TracePoint::calling, [](pid_t main_process) {
                       // Skip the call and have it return EINVAL.
                       user_regs_struct registers{};
                       ::ptrace(PTRACE_GETREGS, main_process, nullptr, &registers);
                       registers.orig_rax = static_cast<unsigned long long>(-1);
                       registers.rax = static_cast<unsigned long long>(-EINVAL);
                       ::ptrace(PTRACE_SETREGS, main_process, nullptr, &registers);
                     }};
  target.call = SYS_shmctl;
  bool acted = false;
  const Outcome outcome = run_traced({drenmoor.path, "--size", "100001"}, target, &acted);
  ASSERT_TRUE(acted);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(is_report(outcome.err, "STAT: program=shm size=100001 depth=3 min_size=4096 valid=1 time="))
      << outcome.err;
  const std::vector<int> left = segments_created_by(outcome.pid);
  for (const int id : left) ::shmctl(id, IPC_RMID, nullptr);  // what this test's run left
  EXPECT_TRUE(left.empty());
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

}  // namespace
