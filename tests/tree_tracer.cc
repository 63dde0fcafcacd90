#include "tests/tree_tracer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One process of a traced tree: where it stands and how many children it has made.
struct TracedProcess {
  std::vector<int> path;
  int forks = 0;
  bool born = false;  // its first stop has been seen and handled
};

// Follows a traced tree. Invariant: every process in `tree` is traced by this
// process; each stop is answered with exactly one resume.
class TreeTracer {
 public:
  TreeTracer(pid_t root, const TraceTarget& target) : root_(root), target_(target) {}

  // Runs until every traced process has ended; returns the root's status.
  int follow() {
    int status = 0;
    if (wait_retry(root_, status, __WALL) < 0 || !WIFSTOPPED(status)) fail("trace start");
    const long options =
        PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, root_, nullptr, options) != 0) fail("PTRACE_SETOPTIONS");
    tree_[root_].born = true;
    resume(root_, 0);
    for (;;) {
      const pid_t pid = next_event(status);
      if (pid < 0) {
        if (errno == ECHILD) return root_status_;
        fail("waitpid");
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        tree_.erase(pid);
        if (pid == root_) {
          root_status_ = status;
          survivors_ = static_cast<int>(tree_.size() + unclaimed_.size());
        }
      } else if (WIFSTOPPED(status)) {
        stopped(pid, status);
      }
    }
  }

  bool acted() const { return acted_; }
  int survivors() const { return survivors_; }

 private:
  bool is_target(pid_t pid) const {
    const auto found = tree_.find(pid);
    return found != tree_.end() && found->second.path == target_.path;
  }

  // The default action kills the target and waits until it has gone, so
  // that what the others do next meets a dead process, never a dying one.
  void act(pid_t pid) {
    acted_ = true;
    if (target_.act) {
      target_.act(pid);
      return;
    }
    signal_held(pid, SIGKILL);  // held in its stop: only this tracer collects its end
    int status = 0;
    while (wait_retry(pid, status, __WALL) == pid && WIFSTOPPED(status)) {
    }
    tree_.erase(pid);
    if (pid == root_) {
      root_status_ = status;
      survivors_ = static_cast<int>(tree_.size() + unclaimed_.size());
    }
  }

  // Resumes pid, stopping it at system calls when it is waited on to exit.
  void resume(pid_t pid, int signal) {
    if (tree_.count(pid) == 0) return;  // killed and gone
    const bool watch_calls = is_target(pid) && !acted_ &&
                             (target_.at == TracePoint::exiting || target_.at == TracePoint::calling);
    ::ptrace(watch_calls ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, signal);
  }

  void stopped(pid_t pid, int status) {
    const int signal = WSTOPSIG(status);
    if (status >> 16 == PTRACE_EVENT_FORK) {
      forked(pid);
    } else if (status >> 16 != 0) {
      resume(pid, 0);  // another event (a later exec)
    } else if (signal == (SIGTRAP | 0x80)) {
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
      const auto call = static_cast<long>(registers.orig_rax);
      const bool reached = target_.at == TracePoint::calling
                               ? call == target_.call
                               : call == SYS_exit_group || call == SYS_exit;
      // rax holds -ENOSYS at a call's entry, its result at its exit.
      const bool entry = static_cast<long>(registers.rax) == -ENOSYS;
      if (!acted_ && is_target(pid) && reached && entry) act(pid);
      resume(pid, 0);
    } else if (tree_.count(pid) == 0) {
      // A new process whose parent's fork event has not come yet: its birth
      // stop is held for that event, and a signal that came before the
      // birth is handed on (the birth stop follows it).
      if (signal == SIGSTOP) {
        unclaimed_.push_back(pid);
      } else {
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
      }
    } else if (!tree_[pid].born && signal == SIGSTOP) {
      born(pid);
    } else {
      resume(pid, signal);  // an ordinary signal: deliver it
    }
  }

  // The next stop or end of a traced process. A birth whose fork event has
  // not come for 2 s is let go: its parent was killed between the fork and
  // the event, which is then never reported, and the child would be held
  // for ever (it runs on as a process of unknown place in the tree).
  pid_t next_event(int& status) {
    if (unclaimed_.empty()) return wait_retry(-1, status, __WALL);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const pid_t pid = wait_retry(-1, status, __WALL | WNOHANG);
      if (pid != 0) return pid;
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const pid_t orphan : unclaimed_) {
      tree_[orphan] = {{-1}, 0, true};
      ::ptrace(PTRACE_CONT, orphan, nullptr, 0);
    }
    unclaimed_.clear();
    return wait_retry(-1, status, __WALL);
  }

  // pid is held at its fork event; its new child is held at birth before
  // either of them goes on.
  void forked(pid_t pid) {
    unsigned long message = 0;
    ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);
    const auto child = static_cast<pid_t>(message);
    TracedProcess& parent = tree_[pid];
    TracedProcess entry;
    entry.path = parent.path;
    entry.path.push_back(parent.forks++);
    const bool first_fork = parent.forks == 1;
    const auto released = tree_.find(child);
    if (released != tree_.end()) {
      // Its birth was let go while this event was late: it runs already.
      released->second.path = entry.path;
      if (!acted_ && first_fork && is_target(pid) && target_.at == TracePoint::forking) act(pid);
      resume(pid, 0);
      return;
    }
    tree_[child] = entry;
    const auto early = std::find(unclaimed_.begin(), unclaimed_.end(), child);
    if (early != unclaimed_.end()) {
      unclaimed_.erase(early);
      born(child);
    } else if (wait_birth(child)) {
      born(child);
    } else {
      tree_.erase(child);  // it ended before its birth stop
    }
    if (!acted_ && first_fork && is_target(pid) && target_.at == TracePoint::forking) act(pid);
    resume(pid, 0);
  }

  // Waits for child's birth stop: the SIGSTOP that the kernel queues for
  // every new tracee. A signal sent to the new thread before it first runs
  // comes first when its number is lower (the kernel takes a thread's own
  // signals lowest first); such a stop is no birth, and the signal is handed
  // on, so that the child gets it as it would untraced, and the birth stop
  // follows before the child runs an instruction of its own. False when
  // the child ended first (a fatal signal, handed on or SIGKILL).
  bool wait_birth(pid_t child) {
    for (;;) {
      int status = 0;
      if (wait_retry(child, status, __WALL) < 0 || !WIFSTOPPED(status)) return false;
      const int signal = WSTOPSIG(status);
      if (status >> 16 == 0 && signal == SIGSTOP) return true;
      ::ptrace(PTRACE_CONT, child, nullptr, status >> 16 == 0 ? signal : 0);
    }
  }

  void born(pid_t pid) {
    tree_[pid].born = true;
    if (!acted_ && is_target(pid) && target_.at == TracePoint::born) act(pid);
    resume(pid, 0);
  }

  pid_t root_;
  const TraceTarget& target_;
  std::map<pid_t, TracedProcess> tree_;
  std::vector<pid_t> unclaimed_;
  bool acted_ = false;
  int root_status_ = 0;
  int survivors_ = -1;
};

}  // namespace

Outcome run_traced(const std::vector<std::string>& argv, const TraceTarget& target, bool* acted,
                   const LaunchOptions& options) {
  LaunchOptions traced = options;
  traced.before_exec = [&options] {
    if (options.before_exec) options.before_exec();
    without_leak_checker();  // LeakSanitizer cannot run under a tracer
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(124);
  };
  Launched launched(argv, traced);
  TreeTracer tracer(launched.pid(), target);
  const int status = tracer.follow();
  if (acted != nullptr) *acted = tracer.acted();
  Outcome outcome = launched.collect(status);
  outcome.survivors = tracer.survivors();
  return outcome;
}

