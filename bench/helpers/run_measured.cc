// Runs one command for bench/compare and reports what it cost, measured so
// that nothing of the caller counts.
//
//     run_measured INTERVAL_US CPUS COMMAND [ARG...]
//
// A process started by exec keeps the peak resident set of the process that
// called exec, so a command started straight from Python would report at
// least Python's size. This helper is small and static: it forks, the child
// execs COMMAND, and the peak that the command's tree reports is its own.
//
// CPUS is a CPU list ("0-3,8") that the command runs on, or "-" for no
// change, optionally followed by ":" and the list the helper itself then
// moves to ("0-1:7"), so that its sampling takes no time from the run.
// With INTERVAL_US above 0 the proportional set sizes of every live
// process below the helper are summed in samples: the first as soon as the
// command has started (its exec), then at most INTERVAL_US apart, more
// often while the run is young (bench/helpers/sampling.h); the largest sum
// is the tree's total at its peak. A sample that finds no live process is
// no sample. With 0 nothing is sampled and the helper waits for the command
// alone.
//
// The helper is the reaper of orphans of the command's tree, and it ends
// when its caller does: SIGTERM (sent by the caller, or by the kernel when
// the caller ends) makes it end the command's whole tree (the members of the
// session it leads and its own children), SIGTERM first and SIGKILL 5 s
// later, then report as usual. When the command has ended, whatever of its
// tree is left is killed and reaped, and then one line goes to descriptor 3:
//   status=S user_us=U sys_us=Y maxrss_kib=M minflt=F majflt=J nvcsw=V
//   nivcsw=I tree_pss_kib=T samples=N wall_us=W
// with S the raw wait status, W the microseconds from the fork of the
// command to its reaping (what a timer of the bare command measures), and
// the rest the resource usage of the command and every descendant it reaped. Exit status 0 when the line was written,
// 125 when the helper itself failed (its message on standard error).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/helpers/sampling.h"
#include "os/os.h"

namespace {

constexpr int report_fd = 3;
constexpr int helper_failed = 125;
constexpr long grace_ms = 5000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_measured: %s: %s\n", what, std::strerror(errno));
  std::exit(helper_failed);
}

void terminate_tree();
void end_leftovers();

// A failure once the command runs: nothing of its tree may outlive the
// helper, so the tree is ended and reaped before the helper fails.
[[noreturn]] void fail_running(const char* what) {
  const int error = errno;
  terminate_tree();
  end_leftovers();
  errno = error;
  fail(what);
}

// Parses "0-3,8" into set; false when the text is not such a list.
bool parse_cpus(const char* text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const char* at = text;
  while (*at != '\0') {
    char* end = nullptr;
    const long first = std::strtol(at, &end, 10);
    if (end == at || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    at = end;
    if (*at == '-') {
      last = std::strtol(at + 1, &end, 10);
      if (end == at + 1 || last < first || last >= CPU_SETSIZE) return false;
      at = end;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    if (*at == ',') ++at;
    else if (*at != '\0') return false;
  }
  return CPU_COUNT(&set) > 0;
}

// Reads up to size - 1 bytes of a small /proc file; 0 when it cannot.
std::size_t read_small(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t length = 0;
  while (length + 1 < size) {
    const ssize_t got = ::read(fd, buffer + length, size - 1 - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  buffer[length] = '\0';
  return length;
}

// The session of pid from /proc/PID/stat, or -1; its parent in parent.
long session_of(const char* pid, long* parent = nullptr) {
  char path[300];  // "/proc/" + a name of up to 255 bytes + "/smaps_rollup"
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (read_small(path, stat, sizeof stat) == 0) return -1;
  // The command name may hold anything; the fields resume after its last ')'.
  const char* after = std::strrchr(stat, ')');
  long ppid = -1;
  long session = -1;
  if (after == nullptr || std::sscanf(after + 1, " %*c %ld %*d %ld", &ppid, &session) != 2) {
    return -1;
  }
  if (parent != nullptr) *parent = ppid;
  return session;
}

bool is_pid(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pss of pid in KiB from /proc/PID/smaps_rollup, 0 when it has none.
long pss_of(const char* pid) {
  char path[300];  // "/proc/" + a name of up to 255 bytes + "/smaps_rollup"
  char rollup[4096];
  std::snprintf(path, sizeof path, "/proc/%s/smaps_rollup", pid);
  if (read_small(path, rollup, sizeof rollup) == 0) return 0;
  const char* line = std::strstr(rollup, "\nPss:");
  long kib = 0;
  if (line == nullptr || std::sscanf(line + 5, " %ld", &kib) != 1) return 0;
  return kib;
}

// Every process alive now, into others: called before the command is
// forked, when none of them can be of its tree, so that no sample reads
// their files. On a machine of thousands of processes that first reading
// took longer than a short run.
void remember_others(std::unordered_set<long>& others) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (is_pid(entry->d_name)) others.insert(std::atol(entry->d_name));
  }
  ::closedir(proc);
}

// The summed Pss of every live process below self, all of which are in
// session. Processes found outside the session are remembered in others and
// not read again, which keeps a sample cheap on a machine with many
// processes (a number remembered so could come back to the run only once
// the kernel's numbers have wrapped around to it while the run lasts);
// members of the session that are not below self (the shell that started
// the helper, say) are not counted.
long tree_pss(long session, pid_t self, std::unordered_set<long>& others) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::unordered_map<long, std::vector<long>> children;
  while (const dirent* entry = ::readdir(proc)) {
    if (!is_pid(entry->d_name)) continue;
    const long pid = std::atol(entry->d_name);
    if (pid == self || others.count(pid) != 0) continue;
    long parent = -1;
    if (session_of(entry->d_name, &parent) != session) {
      others.insert(pid);
      continue;
    }
    children[parent].push_back(pid);
  }
  ::closedir(proc);
  long total = 0;
  std::vector<long> waiting{self};
  while (!waiting.empty()) {
    const long next = waiting.back();
    waiting.pop_back();
    for (const long child : children[next]) {
      char name[24];
      std::snprintf(name, sizeof name, "%ld", child);
      total += pss_of(name);
      waiting.push_back(child);
    }
  }
  return total;
}

// Signals every process of the run and returns a count that is 0 only when
// none of them is alive: the members of the helper's session, when it leads
// one (bench/compare starts it so; the session's number is pinned while the
// helper lives), and its own children, among them the orphans of daemons
// that left the session, which come to the helper as their subreaper. Both
// go by os/, which signals a process found in /proc only through a handle
// taken and checked first: a number reaped meanwhile may already be
// another run's process.
int signal_run(int signal) {
  const pid_t self = ::getpid();
  int alive = signal_children(signal);
  if (::getsid(0) == self) alive += signal_session(self, signal);
  return alive;
}

// Ends the command's whole tree when the helper is told to stop: SIGTERM to
// every process of the run, so that each may remove what it made, then
// SIGKILL grace_ms later, again until nothing of the run is alive (a
// process forked meanwhile is found by the next round). A daemon that left
// the session gets its SIGTERM when it comes to the helper as an orphan,
// once: nothing is reaped here, so a child's number stays its own, and the
// command is still there for wait4 to report.
void terminate_tree() {
  std::unordered_set<pid_t> warned;
  const auto warn_new_children = [&warned] {
    for (const pid_t child : unreaped_children()) {
      if (warned.insert(child).second) signal_held(child, SIGTERM);
    }
  };
  warn_new_children();
  if (::getsid(0) == ::getpid()) signal_session(::getpid(), SIGTERM);
  for (long waited_ms = 0; waited_ms < grace_ms; waited_ms += 2) {
    warn_new_children();
    if (signal_run(0) == 0) return;
    ::usleep(2000);
  }
  while (signal_run(SIGKILL) > 0) ::usleep(2000);
}

// Kills whatever of the run is left once the command has been reaped, and
// reaps it, until the helper has no child: what it kills leaves its own
// children to the helper, which kills them in turn. A tree that reaped its
// own processes leaves nothing, and this returns at once.
void end_leftovers() {
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    signal_run(SIGKILL);
    ::usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_measured INTERVAL_US CPUS COMMAND [ARG...]\n");
    return helper_failed;
  }
  char* end = nullptr;
  const long interval_us = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || interval_us < 0) {
    std::fprintf(stderr, "run_measured: bad interval %s\n", argv[1]);
    return helper_failed;
  }
  // RUN[:HELPER]
  std::string_view lists(argv[2]);
  const std::size_t colon = lists.find(':');
  const std::string run_list(lists.substr(0, colon));
  const std::string helper_list(colon == std::string_view::npos ? "" : lists.substr(colon + 1));
  cpu_set_t run_cpus;
  cpu_set_t helper_cpus;
  if ((run_list != "-" && !parse_cpus(run_list.c_str(), run_cpus)) ||
      (colon != std::string_view::npos && !parse_cpus(helper_list.c_str(), helper_cpus))) {
    std::fprintf(stderr, "run_measured: bad CPU list %s\n", argv[2]);
    return helper_failed;
  }
  if (run_list != "-" && ::sched_setaffinity(0, sizeof run_cpus, &run_cpus) != 0) {
    fail("sched_setaffinity");
  }
  // The caller's end, however it comes, is the helper's SIGTERM.
  const pid_t caller = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail("prctl");
  if (::getppid() != caller) return helper_failed;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
  // The report descriptor is the helper's alone.
  if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) fail("report descriptor 3");
  sigset_t stop_signals;
  sigset_t before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop_signals, &before) != 0) fail("sigprocmask");
  const int stop = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop < 0) fail("signalfd");

  // A sampling run learns when its command has started: the child holds
  // the write end of this pipe until its exec closes it.
  const bool sampling = interval_us > 0;
  int started[2] = {-1, -1};
  if (sampling && ::pipe2(started, O_CLOEXEC) != 0) fail("pipe2");
  std::unordered_set<long> others;
  if (sampling) remember_others(others);

  timespec forked{};
  ::clock_gettime(CLOCK_MONOTONIC, &forked);
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (sampling) ::close(started[0]);
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "ERROR: cannot run %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }

  // The command keeps the run's CPUs; the helper moves off them.
  if (colon != std::string_view::npos &&
      ::sched_setaffinity(0, sizeof helper_cpus, &helper_cpus) != 0) {
    fail_running("sched_setaffinity");
  }
  if (sampling) ::close(started[1]);
  long tree_peak = 0;
  long samples = 0;
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (ended < 0) fail_running("pidfd_open");
  const long session = ::getsid(0);
  const pid_t self = ::getpid();
  // A sample that finds no live process of the run is no sample.
  const auto sample = [&] {
    const long total = tree_pss(session, self, others);
    if (total > 0) {
      tree_peak = total > tree_peak ? total : tree_peak;
      ++samples;
    }
  };
  // The command's end, the stop signal, and until the command has started
  // the end of the pipe its exec closes.
  pollfd wait_for[3] = {{ended, POLLIN, 0}, {stop, POLLIN, 0}, {started[0], POLLIN, 0}};
  nfds_t watched = sampling ? 3 : 2;
  for (;;) {
    // Until the command has started a sample would find the helper's own
    // copy: the samples wait for its exec.
    const bool due = watched == 2 && sampling;
    timespec wait{};
    if (due) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long age_us = (now.tv_sec - forked.tv_sec) * 1000000L +
                          (now.tv_nsec - forked.tv_nsec) / 1000;
      const long wait_us = next_sample_wait_us(age_us, interval_us);
      wait = {wait_us / 1000000, (wait_us % 1000000) * 1000};
    }
    const int ready = ::ppoll(wait_for, watched, due ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) fail_running("ppoll");
    if (ready > 0 && (wait_for[1].revents & POLLIN) != 0) {
      terminate_tree();
      break;
    }
    if (ready > 0 && (wait_for[0].revents & POLLIN) != 0) break;
    if (ready > 0 && watched == 3 && wait_for[2].revents != 0) {
      // Exec'd (or failed to): the first sample at once.
      ::close(started[0]);
      watched = 2;
      sample();
    } else if (ready == 0) {
      sample();
    }
  }
  if (watched == 3) ::close(started[0]);
  ::close(ended);

  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail_running("wait4");
  }
  timespec reaped{};
  ::clock_gettime(CLOCK_MONOTONIC, &reaped);
  const long wall_us = (reaped.tv_sec - forked.tv_sec) * 1000000L +
                       (reaped.tv_nsec - forked.tv_nsec) / 1000;
  end_leftovers();
  const auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  char line[512];
  const int length = std::snprintf(
      line, sizeof line,
      "status=%d user_us=%ld sys_us=%ld maxrss_kib=%ld minflt=%ld majflt=%ld nvcsw=%ld "
      "nivcsw=%ld tree_pss_kib=%ld samples=%ld wall_us=%ld\n",
      status, micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt,
      usage.ru_majflt, usage.ru_nvcsw, usage.ru_nivcsw, tree_peak, samples, wall_us);
  if (length <= 0 || ::write(report_fd, line, static_cast<std::size_t>(length)) != length) {
    fail("write report");
  }
  return 0;
}
