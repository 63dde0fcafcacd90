// The system-call loops under signals that interrupt them: a handler
// installed without SA_RESTART and an interval timer make every blocked
// read, write and wait return EINTR, which the loops must retry.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/os.h"
#include "tree/children.h"

namespace {

volatile std::sig_atomic_t alarms = 0;

void count_alarm(int) { alarms = alarms + 1; }

// SIGALRM every millisecond, with a handler that does not restart calls,
// for as long as it lives.
class AlarmStorm {
 public:
  AlarmStorm() {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, &previous_);
    alarms = 0;
    const itimerval every_ms{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~AlarmStorm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  AlarmStorm(const AlarmStorm&) = delete;
  AlarmStorm& operator=(const AlarmStorm&) = delete;

 private:
  struct sigaction previous_ {};
};

// A child that waits 50 ms, so the parent is blocked when alarms arrive,
// then runs body and exits with its result. Interval timers are not
// inherited, so the child itself is never interrupted.
template <class Body>
pid_t late_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(50000);
    _exit(body());
  }
  return pid;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Interrupted, ReadAllRetriesAndGetsEveryByte) {
  Pipe p = make_pipe("pipe");
  const std::vector<char> sent(100000, 'x');
  const pid_t writer = late_child([&] {
    p.read.reset();
    for (std::size_t at = 0; at < sent.size(); at += 10000) {
      if (::write(p.write.get(), sent.data() + at, 10000) != 10000) return 1;
      ::usleep(2000);
    }
    return 0;
  });
  p.write.reset();
  std::vector<char> received(sent.size());
  {
    AlarmStorm storm;
    EXPECT_NO_THROW(read_all(p.read.get(), received.data(), received.size()));
  }
  EXPECT_GT(alarms, 0);
  EXPECT_EQ(received, sent);
  p.read.reset();  // a writer left with bytes to send ends rather than blocks
  EXPECT_EQ(exit_code_of(writer), 0);
}

TEST(Interrupted, WriteAllRetriesAndDeliversEveryByte) {
  Pipe p = make_pipe("pipe");
  const std::vector<char> sent(2000000, 'y');
  const pid_t reader = late_child([&] {
    p.write.reset();
    std::vector<char> got(sent.size() + 1);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(p.read.get(), got.data() + total, got.size() - total)) > 0;) {
      total += static_cast<std::size_t>(n);
      ::usleep(100);
    }
    got.resize(total);
    return got == sent ? 0 : 1;
  });
  p.read.reset();
  {
    AlarmStorm storm;
    EXPECT_NO_THROW(write_all(p.write.get(), sent.data(), sent.size()));
  }
  EXPECT_GT(alarms, 0);
  p.write.reset();
  EXPECT_EQ(exit_code_of(reader), 0);
}

TEST(Interrupted, ReapChildrenWaitsForBothThroughSignals) {
  ChannelChild left{ChildProcess(late_child([] { return 0; })), Fd()};
  ChannelChild right{ChildProcess(late_child([] { return 0; })), Fd()};
  {
    AlarmStorm storm;
    EXPECT_NO_THROW(reap_children(left, right));
  }
  EXPECT_GT(alarms, 0);
  // Both are reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A wait status decoded fully, and a wait that fails an error of its own:
// it tells nothing of how a child ended, so it never passes for success.
TEST(ChildWait, DecodesEveryEndAndRefusesAFailedWait) {
  const pid_t exited = ::fork();
  if (exited == 0) _exit(7);
  const ChildEnd seven = wait_child(exited);
  EXPECT_TRUE(seven.exited);
  EXPECT_EQ(seven.code, 7);
  EXPECT_FALSE(seven.succeeded());
  const pid_t killed = ::fork();
  if (killed == 0) {
    ::raise(SIGKILL);
    _exit(0);
  }
  const ChildEnd by_signal = wait_child(killed);
  EXPECT_FALSE(by_signal.exited);
  EXPECT_EQ(by_signal.signal, SIGKILL);
  EXPECT_FALSE(by_signal.succeeded());
  const pid_t clean = ::fork();
  if (clean == 0) _exit(0);
  EXPECT_TRUE(wait_child(clean).succeeded());
  // This process is no child of its own.
  try {
    wait_child(::getpid());
    ADD_FAILURE() << "a failed wait passed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), std::string("waitpid: ") + std::strerror(ECHILD));
  }
}

// A new child keeps the descriptors it is told to, and standard streams.
TEST(ChildDescriptors, CloseAllExceptKeepsOnlyWhatItIsGiven) {
  Pipe kept = make_pipe("pipe");
  Pipe dropped = make_pipe("pipe");
  Pipe report = make_pipe("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    const int keep[] = {kept.write.get(), report.write.get()};
    close_all_except(keep);
    const bool right = ::fcntl(kept.write.get(), F_GETFD) >= 0 &&
                       ::fcntl(report.write.get(), F_GETFD) >= 0 && ::fcntl(0, F_GETFD) >= 0 &&
                       ::fcntl(dropped.read.get(), F_GETFD) < 0 &&
                       ::fcntl(dropped.write.get(), F_GETFD) < 0 &&
                       ::fcntl(kept.read.get(), F_GETFD) < 0;
    _exit(right ? 0 : 1);
  }
  EXPECT_EQ(exit_code_of(child), 0);
}

// A held child that has been reaped is never signalled again, even when its
// number has gone to a new process: in a PID namespace of the test's own,
// the next number is set back so that the next child certainly takes the
// reaped one's number.
TEST(Signals, AReapedHeldChildIsNeverSignalledThroughItsOldNumber) {
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) _exit(77);
    const pid_t init = ::fork();
    if (init != 0) _exit(init > 0 ? exit_code_of(init) : 70);
    // Process 1 of the namespace.
    const pid_t first = ::fork();
    if (first == 0) _exit(0);
    const HeldProcess held = hold_process(first);
    if (held.pidfd.get() < 0 || exit_code_of(first) != 0) _exit(71);
    const std::string before = std::to_string(first - 1);
    const Fd last_pid(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
    if (last_pid.get() < 0 || ::write(last_pid.get(), before.data(), before.size()) < 0) _exit(77);
    Pipe hold = make_pipe("pipe");
    const pid_t second = ::fork();
    if (second == 0) {
      hold.write.reset();
      char byte = 0;
      _exit(::read(hold.read.get(), &byte, 1) == 0 ? 0 : 72);  // until its parent lets go
    }
    if (second != first) _exit(73);
    if (signal_process(held, SIGKILL)) _exit(74);  // the old child's signal was sent
    hold.write.reset();
    _exit(exit_code_of(second) == 0 ? 0 : 75);  // the new one ended as it chose, unsignalled
  }
  const int code = exit_code_of(outer);
  if (code == 77) GTEST_SKIP() << "cannot make a PID namespace and set its next number here";
  EXPECT_EQ(code, 0);
}

// One process of a signal test: it blocks SIGTERM, reports ready, and once
// `go` ends (the test closes its end) reports whether a SIGTERM is pending,
// its letter in capitals when one is, then exits.
void report_pending_at_go(char letter, const Fd& ready, const Fd& go, const Fd& report) {
  char byte = letter;
  write_all(ready.get(), &byte, 1);
  while (read_some(go.get(), &byte, 1) > 0) {
  }
  sigset_t pending;
  sigpending(&pending);
  byte = static_cast<char>(sigismember(&pending, SIGTERM) == 1 ? letter - 'a' + 'A' : letter);
  write_all(report.get(), &byte, 1);
}

// The three pipes of a signal test, and what it read from them.
struct SignalTest {
  Pipe ready = make_pipe("pipe");
  Pipe go = make_pipe("pipe");
  Pipe report = make_pipe("pipe");

  // In a new process: SIGTERM blocked, and only the ends it writes or waits on.
  void enter_child() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    ready.read.reset();
    go.write.reset();
    report.read.reset();
  }
  void wait_ready(int count) {
    for (int i = 0; i < count; ++i) {
      char byte = 0;
      read_all(ready.read.get(), &byte, 1);
    }
  }
  // Lets every process go and returns their reports, sorted.
  std::string reports() {
    go.write.reset();
    report.write.reset();
    ready.write.reset();
    std::string all;
    char byte = 0;
    while (read_some(report.read.get(), &byte, 1) > 0) all += byte;
    std::sort(all.begin(), all.end());
    return all;
  }
};

// The session walk signals the leader and a member of a held session and
// nothing else: not a child of the leader that left the session, nor a
// process of the caller's own session.
TEST(Signals, SessionWalkSignalsTheHeldSessionAndNothingElse) {
  SignalTest test;
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    test.enter_child();
    if (::setsid() < 0) _exit(1);
    const pid_t member = ::fork();
    if (member == 0) {
      report_pending_at_go('m', test.ready.write, test.go.read, test.report.write);
      _exit(0);
    }
    const pid_t apart = ::fork();
    if (apart == 0) {
      if (::setsid() < 0) _exit(1);
      report_pending_at_go('d', test.ready.write, test.go.read, test.report.write);
      _exit(0);
    }
    report_pending_at_go('l', test.ready.write, test.go.read, test.report.write);
    _exit(exit_code_of(member) == 0 && exit_code_of(apart) == 0 ? 0 : 1);
  }
  ChildProcess held_leader(leader);
  const pid_t outside = ::fork();
  ASSERT_GE(outside, 0);
  if (outside == 0) {
    test.enter_child();
    report_pending_at_go('o', test.ready.write, test.go.read, test.report.write);
    _exit(0);
  }
  ChildProcess held_outside(outside);
  test.wait_ready(4);
  EXPECT_EQ(signal_session(leader, SIGTERM), 2);
  // Signals are queued when sent: each pending set tells what reached it.
  EXPECT_EQ(test.reports(), "LMdo");
  EXPECT_EQ(exit_code_of(held_leader.release()), 0);
  EXPECT_EQ(exit_code_of(held_outside.release()), 0);
}

// The caller's own children are signalled, alive ones counted, and not
// their children; a zombie child is not counted.
TEST(Signals, ChildrenAreSignalledAndTheirChildrenAreNot) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ChildProcess held_ended(ended);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  SignalTest test;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test.enter_child();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      report_pending_at_go('g', test.ready.write, test.go.read, test.report.write);
      _exit(0);
    }
    report_pending_at_go('c', test.ready.write, test.go.read, test.report.write);
    _exit(exit_code_of(grandchild));
  }
  ChildProcess held_child(child);
  test.wait_ready(2);
  EXPECT_EQ(signal_children(SIGTERM), 1);
  EXPECT_EQ(test.reports(), "Cg");
  EXPECT_EQ(exit_code_of(held_child.release()), 0);
  EXPECT_EQ(exit_code_of(held_ended.release()), 0);
}

TEST(WriteAll, BrokenPipeWithSigpipeIgnoredNamesWrite) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe p = make_pipe("pipe");
  p.read.reset();
  try {
    const char bytes[] = {1, 2, 3};
    write_all(p.write.get(), bytes, sizeof bytes);
    ADD_FAILURE() << "write to a closed pipe succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), std::string("write: ") + std::strerror(EPIPE));
  }
  std::signal(SIGPIPE, previous);
}

TEST(ReadAll, ReadFailureNamesRead) {
  try {
    char byte;
    read_all(-1, &byte, 1);
    ADD_FAILURE() << "read from a bad descriptor succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), std::string("read: ") + std::strerror(EBADF));
  }
}

}  // namespace

// A process's own tree is ended and reaped when its OwnTree goes, its
// children and the orphans that came to it alike; a child it was given
// before (as across exec) is neither signalled nor waited for.
TEST(OwnTree, EndsWhatItStartedAndLeavesWhatItWasGiven) {
  Pipe hold = make_pipe("pipe");  // every process below waits on it for ever
  const auto wait_for_ever = [&hold] {
    hold.write.reset();
    char byte = 0;
    while (::read(hold.read.get(), &byte, 1) != 0) {
    }
    _exit(0);
  };
  const pid_t given = ::fork();
  ASSERT_GE(given, 0);
  if (given == 0) wait_for_ever();
  pid_t orphan = -1;
  {
    const OwnTree tree;
    ChildProcess own(::fork());
    if (own.get() == 0) wait_for_ever();
    // A child that starts a grandchild, says its number and ends: the
    // grandchild comes to this process as an orphan.
    Pipe number = make_pipe("pipe");
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) wait_for_ever();
      write_all(number.write.get(), &grandchild, sizeof grandchild);
      _exit(0);
    }
    read_all(number.read.get(), &orphan, sizeof orphan);
    ASSERT_EQ(exit_code_of(parent), 0);
    std::vector<pid_t> children = unreaped_children();
    std::sort(children.begin(), children.end());
    std::vector<pid_t> expected{given, own.release(), orphan};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(children, expected);
  }
  EXPECT_EQ(unreaped_children(), std::vector<pid_t>{given});
  int status = 0;
  EXPECT_EQ(::waitpid(given, &status, WNOHANG), 0);  // still running
  hold.write.reset();
  EXPECT_EQ(exit_code_of(given), 0);
}
