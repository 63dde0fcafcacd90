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
// change. Every INTERVAL_US microseconds (0: never) the proportional set
// sizes of every live process of the helper's process group but itself are
// summed; the largest sum is the tree's total at its peak.
//
// When the command has ended, one line goes to descriptor 3:
//   status=S user_us=U sys_us=Y maxrss_kib=M minflt=F majflt=J nvcsw=V
//   nivcsw=I tree_pss_kib=T samples=N
// with S the raw wait status and the rest the resource usage of the command
// and every descendant it reaped. Exit status 0 when the line was written,
// 125 when the helper itself failed (its message on standard error).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int report_fd = 3;
constexpr int helper_failed = 125;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_measured: %s: %s\n", what, std::strerror(errno));
  std::exit(helper_failed);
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

// The process group of pid from /proc/PID/stat, or -1.
long group_of(const char* pid) {
  char path[64];
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (read_small(path, stat, sizeof stat) == 0) return -1;
  // The command name may hold anything; the fields resume after its last ')'.
  const char* after = std::strrchr(stat, ')');
  long group = -1;
  if (after == nullptr || std::sscanf(after + 1, " %*c %*d %ld", &group) != 1) return -1;
  return group;
}

// Pss of pid in KiB from /proc/PID/smaps_rollup, 0 when it has none.
long pss_of(const char* pid) {
  char path[64];
  char rollup[4096];
  std::snprintf(path, sizeof path, "/proc/%s/smaps_rollup", pid);
  if (read_small(path, rollup, sizeof rollup) == 0) return 0;
  const char* line = std::strstr(rollup, "\nPss:");
  long kib = 0;
  if (line == nullptr || std::sscanf(line + 5, " %ld", &kib) != 1) return 0;
  return kib;
}

// The summed Pss of every process of group other than self. Processes found
// outside the group are remembered in others and not read again, which keeps
// a sample cheap on a machine with many processes.
long group_pss(long group, pid_t self, std::unordered_set<long>& others) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  long total = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const long pid = std::atol(entry->d_name);
    if (pid == self || others.count(pid) != 0) continue;
    if (group_of(entry->d_name) != group) {
      others.insert(pid);
      continue;
    }
    total += pss_of(entry->d_name);
  }
  ::closedir(proc);
  return total;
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
  if (std::strcmp(argv[2], "-") != 0) {
    cpu_set_t cpus;
    if (!parse_cpus(argv[2], cpus)) {
      std::fprintf(stderr, "run_measured: bad CPU list %s\n", argv[2]);
      return helper_failed;
    }
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail("sched_setaffinity");
  }
  // The report descriptor is the helper's alone.
  if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) fail("report descriptor 3");

  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "ERROR: cannot run %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }

  long tree_peak = 0;
  long samples = 0;
  if (interval_us > 0) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (ended < 0) fail("pidfd_open");
    const long group = ::getpgrp();
    const pid_t self = ::getpid();
    const timespec interval{interval_us / 1000000, (interval_us % 1000000) * 1000};
    pollfd wait_for{ended, POLLIN, 0};
    std::unordered_set<long> others;
    for (;;) {
      const int ready = ::ppoll(&wait_for, 1, &interval, nullptr);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) fail("ppoll");
      if (ready == 0) {
        const long total = group_pss(group, self, others);
        tree_peak = total > tree_peak ? total : tree_peak;
        ++samples;
      }
    }
    ::close(ended);
  }

  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  const auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  char line[512];
  const int length = std::snprintf(
      line, sizeof line,
      "status=%d user_us=%ld sys_us=%ld maxrss_kib=%ld minflt=%ld majflt=%ld nvcsw=%ld "
      "nivcsw=%ld tree_pss_kib=%ld samples=%ld\n",
      status, micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt,
      usage.ru_majflt, usage.ru_nvcsw, usage.ru_nivcsw, tree_peak, samples);
  if (length <= 0 || ::write(report_fd, line, static_cast<std::size_t>(length)) != length) {
    fail("write report");
  }
  return 0;
}
