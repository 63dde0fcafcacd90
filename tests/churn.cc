// Bystanders for tests/stray_signals_test.py: processes that log every
// signal they receive, with its sender, and end when their standard input
// closes.
//
//   churn sentinel LOG NAME   waits; logs each signal
//   churn forker LOG LIVE     keeps LIVE children alive, each for 20 to 200 ms
//                             and then exit 0, so that PID numbers are reused
//                             within seconds; a third of them lead a group of
//                             their own, a third a session of their own
//
// Each line of LOG names the process, its number, group and session, the
// signal, the sender's number and command line (read at once, so that a
// sender that has ended shows as "?"), and si_code. A forker also logs each
// child that ended by a signal it could not catch (SIGKILL) or was stopped,
// and at its end how many children it made. SIGKILL and SIGSTOP to the
// sentinel or the forker themselves cannot be logged: whoever reaps them
// sees that.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

int log_fd = -1;
const char* child_kind = "plain";

// A line built without allocating, so that a signal handler can build it.
class Line {
 public:
  Line& text(const char* s) {
    while (*s != '\0' && used_ < sizeof(buffer_) - 1) {
      buffer_[used_++] = *s++;
    }
    return *this;
  }
  Line& number(std::int64_t value) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value)
                                       : static_cast<std::uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
      text("-");
    }
    while (count > 0 && used_ < sizeof(buffer_) - 1) {
      buffer_[used_++] = digits[--count];
    }
    return *this;
  }
  // The command line of pid from /proc, NULs as spaces; "?" when gone.
  Line& command_of(pid_t pid) {
    char path[32];
    Line name;
    name.text("/proc/").number(pid).text("/cmdline");
    std::memcpy(path, name.buffer_, name.used_ + 1);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : read(fd, path_buffer_, sizeof(path_buffer_) - 1);
    if (fd >= 0) {
      close(fd);
    }
    if (got <= 0) {
      return text("?");
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (path_buffer_[i] == '\0' || path_buffer_[i] == '\n') {
        path_buffer_[i] = ' ';
      }
    }
    while (got > 0 && path_buffer_[got - 1] == ' ') {
      --got;
    }
    path_buffer_[got] = '\0';
    return text(path_buffer_);
  }
  Line& self(const char* role, const char* name) {
    return text(role).text(" ").text(name).text(" pid=").number(getpid())
        .text(" pgid=").number(getpgid(0)).text(" sid=").number(getsid(0));
  }
  Line& received(int signo, pid_t sender, int code) {
    return text(" signal=").number(signo).text(" from=").number(sender).text(" (")
        .command_of(sender).text(") code=").number(code);
  }
  void write_to(int fd) {
    buffer_[used_++] = '\n';
    // One write of O_APPEND: the lines of different processes never mix.
    (void)!write(fd, buffer_, used_);
  }

 private:
  char buffer_[512] = {};
  char path_buffer_[200] = {};
  std::size_t used_ = 0;
};

void on_signal_in_child(int signo, siginfo_t* info, void*) {
  Line().self("churn-child", child_kind).received(signo, info->si_pid, info->si_code)
      .write_to(log_fd);
  _exit(128 + signo);
}

// Every signal blocked, readable from the returned signalfd.
int block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  return signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
}

[[noreturn]] void child_life(unsigned lifetime_ms) {
  struct sigaction action {};
  action.sa_sigaction = on_signal_in_child;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo) {
    sigaction(signo, &action, nullptr);  // fails, harmlessly, for those it may not catch
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  timespec left{static_cast<time_t>(lifetime_ms / 1000),
                static_cast<long>(lifetime_ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  _exit(0);
}

// Reads the signals waiting on fd; logs all but SIGCHLD (when counted as
// the forker's own). Returns whether a SIGCHLD came.
bool read_signals(int fd, const char* role, const char* name, bool children) {
  bool child_ended = false;
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (children && info.ssi_signo == SIGCHLD && info.ssi_code != SI_USER &&
        info.ssi_code != SI_QUEUE) {
      child_ended = true;
      continue;
    }
    Line().self(role, name).received(static_cast<int>(info.ssi_signo),
                                     static_cast<pid_t>(info.ssi_pid), info.ssi_code)
        .write_to(log_fd);
  }
  return child_ended;
}

// True once standard input has closed (or says anything).
bool stop_requested(const pollfd& control) {
  if ((control.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return false;
  }
  char byte;
  return read(0, &byte, 1) >= 0 || errno != EINTR;
}

int sentinel(const char* name) {
  const int signals = block_all_signals();
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    read_signals(signals, "sentinel", name, false);
    if (stop_requested(fds[1])) {
      return 0;
    }
  }
}

int forker(int live) {
  const int signals = block_all_signals();
  std::map<pid_t, const char*> children;
  std::map<pid_t, bool> stopped;
  const char* kinds[] = {"plain", "group-leader", "session-leader"};
  std::uint64_t made = 0;
  std::uint32_t random = static_cast<std::uint32_t>(getpid()) * 2654435761u;
  bool stopping = false;
  while (!stopping || !children.empty()) {
    bool full = false;
    while (!stopping && static_cast<int>(children.size()) < live) {
      random = random * 1664525u + 1013904223u;
      const unsigned lifetime_ms = 20 + (random >> 8) % 181;
      const char* kind = kinds[made % 3];
      const pid_t pid = fork();
      if (pid < 0) {
        full = true;  // the process table is full for now: try again soon
        break;
      }
      if (pid == 0) {
        close(signals);
        child_kind = kind;
        if (made % 3 == 1) {
          setpgid(0, 0);
        } else if (made % 3 == 2) {
          setsid();
        }
        child_life(lifetime_ms);
      }
      children[pid] = kind;
      ++made;
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, stopping ? 1 : 2, full ? 1 : 50) < 0) {
      continue;
    }
    read_signals(signals, "forker", "churn", true);
    for (;;) {
      siginfo_t ended{};
      if (waitid(P_ALL, 0, &ended, WEXITED | WSTOPPED | WNOHANG) != 0 || ended.si_pid == 0) {
        break;
      }
      const pid_t pid = ended.si_pid;
      const char* kind = children.count(pid) != 0 ? children[pid] : "unknown";
      if (ended.si_code == CLD_STOPPED) {
        Line().text("churn-child ").text(kind).text(" pid=").number(pid)
            .text(" stopped signal=").number(ended.si_status).write_to(log_fd);
        stopped[pid] = true;
        kill(pid, SIGKILL);  // a child not yet reaped: the number is still its own
        continue;
      }
      if ((ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) && stopped.count(pid) == 0) {
        Line().text("churn-child ").text(kind).text(" pid=").number(pid)
            .text(" killed signal=").number(ended.si_status).write_to(log_fd);
      } else if (ended.si_code == CLD_EXITED && ended.si_status != 0 && ended.si_status <= 128) {
        Line().text("churn-child ").text(kind).text(" pid=").number(pid)
            .text(" exit=").number(ended.si_status).write_to(log_fd);
      }
      children.erase(pid);
      stopped.erase(pid);
    }
    if (!stopping && stop_requested(fds[1])) {
      stopping = true;
    }
  }
  Line().text("forker pid=").number(getpid()).text(" made=").number(static_cast<std::int64_t>(made))
      .write_to(log_fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "sentinel") != 0 && std::strcmp(argv[1], "forker") != 0)) {
    const char usage[] = "usage: churn sentinel LOG NAME | churn forker LOG LIVE\n";
    (void)!write(2, usage, sizeof usage - 1);
    return 2;
  }
  log_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    return 1;
  }
  if (std::strcmp(argv[1], "sentinel") == 0) {
    return sentinel(argv[3]);
  }
  return forker(std::atoi(argv[3]));
}
