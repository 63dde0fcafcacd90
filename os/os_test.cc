// The system-call loops under signals that interrupt them: a handler
// installed without SA_RESTART and an interval timer make every blocked
// read, write and wait return EINTR, which the loops must retry.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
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

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int ends[2];
  if (::pipe(ends) != 0) throw_errno("pipe");
  return {Fd(ends[0]), Fd(ends[1])};
}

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
  Pipe p = make_pipe();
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
  Pipe p = make_pipe();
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
  ChildProcess left(late_child([] { return 0; }));
  ChildProcess right(late_child([] { return 0; }));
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
  Pipe kept = make_pipe();
  Pipe dropped = make_pipe();
  Pipe report = make_pipe();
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

}  // namespace
