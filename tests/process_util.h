// Runs the built programs as real processes for black-box and fault tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "os/os.h"

struct Outcome {
  pid_t pid = -1;      // the started process
  int exit_code = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;      // the ending signal, or 0
  std::string out;
  std::string err;
  // run_traced only: processes of the tree still alive when the started
  // process ended (-1 when it was not seen to end).
  int survivors = -1;
};

struct LaunchOptions {
  std::function<void()> before_exec;  // runs in the child after fork
  std::string stdout_path;            // open this instead of capturing standard output
  std::string stderr_path;            // the same for standard error
  bool close_stderr = false;          // start with standard error closed
  bool merge_stderr = false;          // standard error into the standard output capture
};

// A program started with its standard streams captured through pipes.
class Launched {
 public:
  explicit Launched(const std::vector<std::string>& argv, const LaunchOptions& options = {});
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  ~Launched();

  pid_t pid() const { return process_.pid; }
  // Reads both streams to end of file (every process that holds them has
  // ended), then reaps the started process.
  Outcome finish();
  // The same for a started process that has already been reaped with status.
  Outcome collect(int status);

 private:
  // Held from right after fork: a tracer of run_traced reaps the process
  // itself, and its number may belong to another process by the time this
  // one is destroyed.
  HeldProcess process_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

Outcome run(const std::vector<std::string>& argv, const LaunchOptions& options = {});

// waitpid(pid, status, flags), retrying interrupted waits.
pid_t wait_retry(pid_t pid, int& status, int flags);

// Turns LeakSanitizer off in a child about to exec: it checks at exit from
// an extra process of its own, which would be counted in a tree, is refused
// under a process limit and cannot run under a tracer.
void without_leak_checker();

// Runs every command, eight at a time (they are independent processes, and
// most of a short run is waiting on the system), and returns their outcomes
// in the order of the commands. For small trees only: eight large ones at
// once could fill the system's process table.
std::vector<Outcome> run_all(const std::vector<std::vector<std::string>>& commands);

// Makes this process the reaper of orphans of everything it starts, so that
// a test can wait for a whole tree whose root has already gone.
void become_subreaper();

// Reaps every remaining descendant; false when some are still alive after
// `seconds`.
bool reap_all(double seconds);

// Ids of System V segments listed in /proc/sysvipc/shm whose creator is pid.
std::vector<int> segments_created_by(pid_t pid);
// Mode bits (lowest 9) of those segments.
std::vector<unsigned> segment_modes_created_by(pid_t pid);

struct TreeCount {
  bool supported = false;  // false when a PID namespace could not be made
  int children = -1;       // processes the program created, all generations
  bool leftovers = false;  // some process of the run outlived the program
  Outcome outcome;
};

// Runs argv as the first process of a fresh PID namespace, where process ids
// are handed out in order, so the next id after the run tells how many
// processes it created.
TreeCount count_tree(const std::vector<std::string>& argv);

// A fresh folder of the test's own under /tmp, removed with everything in
// it when the owner goes, an assertion that ends the test early included.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "forksort-test");
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A copy of a program in a world-readable temporary folder, for runs as
// another user; the folder goes with it.
class ExecutableCopy {
 public:
  ExecutableCopy(const std::string& path, unsigned mode);
  ExecutableCopy(const ExecutableCopy&) = delete;
  ExecutableCopy& operator=(const ExecutableCopy&) = delete;
  ~ExecutableCopy();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A copy of path with the given mode bits.
inline ExecutableCopy world_executable_copy(const std::string& path, unsigned mode = 0755) {
  return {path, mode};
}

// True in a build under AddressSanitizer, which cannot run with a small
// address-space limit.
constexpr bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Held while a test runs processes as user nobody under a limit on that
// user's processes: the limit counts every process of the user on the
// machine, so two suites (two clones) must not run such tests at once. An
// abstract Unix socket's name is the lock, so nothing is left behind.
class NobodyLock {
 public:
  NobodyLock();
  ~NobodyLock();
  NobodyLock(const NobodyLock&) = delete;
  NobodyLock& operator=(const NobodyLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs argv as user nobody with at most `processes` processes for that
// user, holding a NobodyLock.
Outcome run_as_nobody_limited(const std::vector<std::string>& argv, int processes);
