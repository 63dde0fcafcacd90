/*
 * Starts a program with both output streams on pipes, drains them to end of file, and only then
 * reaps it and turns its wait status into an Outcome. Launched owns the pipes and the process
 * until collect takes them over; run, run_all and run_as_nobody_limited all go through it.
 * count_tree has its own chain of forks instead, because the counted program needs a PID namespace
 * around it. The rest reaps orphans, reads the table of System V segments, and ties temporary
 * folders and a cross-process lock to object lifetimes.
 */
#include "tests/process_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The result borrows the strings' own buffers, so argv must outlive it and stay unchanged. The
// closing null is what execv takes as the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  result.reserve(argv.size() + 1);
  for (const std::string& arg : argv) result.push_back(const_cast<char*>(arg.c_str()));
  result.push_back(nullptr);
  return result;
}

void decode(int status, Outcome& outcome) {
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
}

bool write_exact(int fd, const void* data, std::size_t length) {
  return ::write(fd, data, length) == static_cast<ssize_t>(length);
}

}  // namespace

// Only EINTR is retried, so a caller still sees -1 with errno ECHILD, which reap_all and
// count_tree read as "no children left".
pid_t wait_retry(pid_t pid, int& status, int flags) {
  pid_t result;
  do {
    result = ::waitpid(pid, &status, flags);
  } while (result < 0 && errno == EINTR);
  return result;
}

void without_leak_checker() {
  if (under_address_sanitizer()) ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
}

Launched::Launched(const std::vector<std::string>& argv, const LaunchOptions& options) {
  int out[2];
  int err[2];
  // Close-on-exec is set as the pipes are made, since run_all forks from several threads: a
  // program started by another thread would otherwise keep these write ends open and hold back end
  // of file here.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  std::vector<char*> args = c_argv(argv);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Runs before the streams are redirected, so whatever it prints goes to the test's own output,
    // not into the capture.
    if (options.before_exec) options.before_exec();
    if (!options.stdout_path.empty()) {
      const int fd = ::open(options.stdout_path.c_str(), O_WRONLY);
      // _exit, not exit: the child is a copy of the test process and must not run its exit
      // handlers or flush its buffers a second time. 126 means a stream's file could not be
      // opened, 127 that exec failed.
      if (fd < 0) _exit(126);
      ::dup2(fd, 1);
    } else {
      ::dup2(out[1], 1);
    }
    // The order is the precedence: close_stderr wins over stderr_path, and that over merge_stderr.
    // Merging uses the capture pipe even when standard output itself goes to a file.
    if (options.close_stderr) {
      ::close(2);
    } else if (!options.stderr_path.empty()) {
      const int fd = ::open(options.stderr_path.c_str(), O_WRONLY);
      if (fd < 0) _exit(126);
      ::dup2(fd, 2);
    } else {
      ::dup2(options.merge_stderr ? out[1] : err[1], 2);
    }
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Nothing has waited yet: the child is certainly this one.
  process_ = hold_process(pid);
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // here.
  if (process_.pidfd.get() < 0) {
    signal_held(pid, SIGKILL);
    int status = 0;
    wait_retry(pid, status, 0);
    fail("pidfd_open");
  }
}

Launched::~Launched() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (process_.pid > 0) {
    // Through the pidfd, both: when the process has been reaped already
    // (by run_traced's tracer), neither reaches another one.
    signal_process(process_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(process_.pidfd.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
  }
}

Outcome Launched::finish() {
  int status = 0;
  // Reading comes before waiting: a child that fills a pipe nobody reads blocks in write and would
  // never end. The 0 is only a placeholder status until the real one is decoded below.
  Outcome outcome = collect(0);
  // Not yet reaped by anyone: the number is still the child's.
  if (wait_retry(outcome.pid, status, 0) < 0) fail("waitpid");
  decode(status, outcome);
  return outcome;
}

Outcome Launched::collect(int status) {
  Outcome outcome;
  // Copied first, because process_ is reset before this returns.
  outcome.pid = process_.pid;
  // Both pipes are polled together, so a program that fills one while the other is silent cannot
  // stall. poll skips entries whose fd is negative, which is how a finished stream drops out.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Zero bytes is end of file, and a read error other than EINTR also ends the stream; an
        // interrupted read is tried again on the next round.
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Both descriptors are closed by now. Forgetting them keeps the destructor from closing numbers
  // that may have been given to other files.
  out_fd_ = err_fd_ = -1;
  process_ = HeldProcess();
  decode(status, outcome);
  return outcome;
}

Outcome run(const std::vector<std::string>& argv, const LaunchOptions& options) {
  Launched launched(argv, options);
  return launched.finish();
}

std::vector<Outcome> run_all(const std::vector<std::vector<std::string>>& commands) {
  // A few at once: the runs wait more than they work, and each may be a
  // tree (or an MPI job) of its own.
  constexpr std::size_t at_once = 8;
  std::vector<Outcome> outcomes(commands.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    // Each index is handed out once, so the workers write to different elements of a vector that
    // never grows, and need no lock.
    for (std::size_t i = next++; i < commands.size(); i = next++) {
      try {
        outcomes[i] = run(commands[i]);
      } catch (const std::exception& error) {
        // An exception that left a thread would terminate the whole suite. This outcome keeps its
        // exit_code of -1 and carries the reason in err.
        outcomes[i].err = std::string("run_all: ") + error.what();
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(at_once, commands.size()); ++i) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();
  return outcomes;
}

void become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
}

bool reap_all(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    // A positive result is one child reaped, and the loop goes straight on; 0 means children exist
    // but none has ended, and only then are the deadline and the sleep reached.
    const pid_t pid = wait_retry(-1, status, WNOHANG);
    if (pid < 0 && errno == ECHILD) return true;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

struct SegmentEntry {
  int id;
  unsigned mode;
  pid_t creator;
};

std::vector<SegmentEntry> list_segments() {
  std::vector<SegmentEntry> entries;
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = 0;
    unsigned mode = 0;
    unsigned long long size = 0;
    pid_t creator = 0;
    // The columns must be read in this order, with the mode in octal: "600" gives 0600, that is
    // 384. A line that does not parse is left out.
    fields >> key >> id >> std::oct >> mode >> std::dec >> size >> creator;
    if (fields) entries.push_back({id, mode, creator});
  }
  return entries;
}

}  // namespace

std::vector<int> segments_created_by(pid_t pid) {
  std::vector<int> ids;
  for (const SegmentEntry& entry : list_segments()) {
    if (entry.creator == pid) ids.push_back(entry.id);
  }
  return ids;
}

std::vector<unsigned> segment_modes_created_by(pid_t pid) {
  std::vector<unsigned> modes;
  for (const SegmentEntry& entry : list_segments()) {
    if (entry.creator == pid) modes.push_back(entry.mode & 0777);
  }
  return modes;
}

TreeCount count_tree(const std::vector<std::string>& argv) {
  struct Report {
    int init_ok;
    pid_t probe;
    int status;
    int leftovers;
  };
  int channel[2];
  if (::pipe(channel) != 0) fail("pipe");
  std::vector<char*> args = c_argv(argv);
  const pid_t helper = ::fork();
  if (helper < 0) fail("fork");
  if (helper == 0) {
    ::close(channel[0]);
    Report report{0, 0, 0, 0};
    // unshare moves only later children into the new namespace, not the caller. Doing it in a
    // helper leaves the test process's own later forks where they were.
    if (::unshare(CLONE_NEWPID) != 0) {
      write_exact(channel[1], &report, sizeof report);
      _exit(0);
    }
    const pid_t init = ::fork();
    if (init == 0) {
      // Process 1 of the new namespace: start the program as process 2.
      report.init_ok = 1;
      const pid_t program = ::fork();
      if (program == 0) {
        without_leak_checker();
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        _exit(127);
      }
      wait_retry(program, report.status, 0);
      int status = 0;
      // Orphans in the namespace pass to process 1. With the program reaped, ECHILD means there
      // are none; an orphan still running (0) or ended but not yet reaped (its number) counts as a
      // leftover.
      report.leftovers = wait_retry(-1, status, WNOHANG) == -1 && errno == ECHILD ? 0 : 1;
      const pid_t probe = ::fork();
      if (probe == 0) _exit(0);
      wait_retry(probe, status, 0);
      report.probe = probe;
      write_exact(channel[1], &report, sizeof report);
      // Reap what is left so that the namespace can end.
      while (wait_retry(-1, status, 0) > 0) {
      }
      _exit(0);
    }
    int status = 0;
    wait_retry(init, status, 0);
    _exit(0);
  }
  ::close(channel[1]);
  Report report{0, 0, 0, 0};
  // The report is far smaller than PIPE_BUF, so it arrives in one piece. If the helper chain ends
  // without writing one, the read comes up short and supported stays false.
  const bool got = ::read(channel[0], &report, sizeof report) == sizeof report;
  ::close(channel[0]);
  int status = 0;
  wait_retry(helper, status, 0);
  TreeCount count;
  if (!got || report.init_ok == 0) return count;
  count.supported = true;
  // If the program creates five processes, they take 3 to 7 and the probe gets 8, so 8 - 3 = 5.
  count.children = report.probe - 3;  // 1 is init, 2 the program, the probe comes last
  count.leftovers = report.leftovers != 0;
  decode(report.status, count.outcome);
  return count;
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ExecutableCopy::ExecutableCopy(const std::string& path, unsigned mode) {
  char folder[] = "/tmp/forksort-XXXXXX";
  if (::mkdtemp(folder) == nullptr) fail("mkdtemp");
  // mkdtemp makes the folder 0700, which another user could not enter to reach the copy.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const std::filesystem::path copy = std::filesystem::path(folder) / std::filesystem::path(path).filename();
  std::filesystem::copy_file(path, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(mode));
  path_ = copy;
}

ExecutableCopy::~ExecutableCopy() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ignored);
}

NobodyLock::NobodyLock() {
  constexpr char name[] = "forksort-tests-user-nobody";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name, sizeof name - 1);  // sun_path[0] == 0: abstract
  // An abstract name is exactly as long as this length says. sizeof name counts the terminating
  // null, which here makes up for the leading zero byte, so no trailing null becomes part of the
  // name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
  for (;;) {
    // Close-on-exec keeps a launched program from holding the name after the lock's owner has
    // gone. The kernel frees it with the last descriptor, even if the owner crashes.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
    if (errno != EADDRINUSE) fail("bind");
    ::close(fd_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NobodyLock::~NobodyLock() { ::close(fd_); }

Outcome run_as_nobody_limited(const std::vector<std::string>& argv, int processes) {
  // Declared first, so the name stays taken until run has returned with the program reaped.
  const NobodyLock held;
  LaunchOptions options;
  options.before_exec = [processes] {
    without_leak_checker();
    const rlimit limit{static_cast<rlim_t>(processes), static_cast<rlim_t>(processes)};
    // Groups and gid go before the uid, since giving up root also gives up the right to change
    // them. Lowering a limit needs no privilege, so it can follow.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(125);
  };
  return run(argv, options);
}
