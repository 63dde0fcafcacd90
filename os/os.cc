/*
 * Wraps the Linux calls the sorting programs need: descriptors, shared memory, signals, processes
 * and clocks. Failures take one of two routes: set-up calls throw through throw_errno, while
 * probes, signals and clean-up report false, -1, zero or an empty value, or pass over the failure.
 * Process control rests on identity: a number is signalled directly when it is an unreaped
 * child's, and through a pidfd when it was merely found in /proc. OwnTree joins these parts, since
 * it adopts orphans, lists children from /proc, then kills and reaps until none of its own remain.
 */
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

void throw_errno(const char* context) {
  // Saved first: building the message allocates, and that may change errno before strerror reads
  // it.
  const int error = errno;
  throw std::runtime_error(std::string(context) + ": " + std::strerror(error));
}

void write_all(int fd, const void* data, std::size_t length, const char* context) {
  const auto* bytes = static_cast<const char*>(data);
  transfer_all(
      length, [&](std::size_t done, std::size_t left) { return ::write(fd, bytes + done, left); },
      "write returned zero", RaiseErrno{context});
}

// A write beyond the file size limit raises SIGXFSZ, whose default action ends the process. With
// the signal blocked the write fails with EFBIG instead, and the caller gets false.
bool write_all_or_fail(int fd, const void* data, std::size_t length) {
  sigset_t size_signal;
  sigemptyset(&size_signal);
  sigaddset(&size_signal, SIGXFSZ);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &size_signal, &previous);
  sigset_t pending;
  ::sigpending(&pending);
  // A standard signal does not queue, so one raised by the write would merge with one already
  // pending. Noting the earlier one keeps it from being swallowed below.
  const bool came_before = sigismember(&pending, SIGXFSZ) == 1;
  bool whole = true;
  try {
    write_all(fd, data, length);
  } catch (const std::exception&) {
    whole = false;
  }
  // The signal of this thread's own write beyond the limit is taken here;
  // one that was pending already stays for the mask to let through.
  ::sigpending(&pending);
  if (!whole && !came_before && sigismember(&pending, SIGXFSZ) == 1) {
    // A zero timeout takes the pending signal without waiting. It must be gone before the old mask
    // returns, or it would be delivered at that moment.
    const timespec now{};
    ::sigtimedwait(&size_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return whole;
}

void read_all(int fd, void* buffer, std::size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  transfer_all(
      length, [&](std::size_t done, std::size_t left) { return ::read(fd, bytes + done, left); },
      "unexpected EOF", RaiseErrno{"read"});
}

// Purely an optimisation: the results of madvise are ignored, and a page that was not populated is
// faulted in by its first write. Buffers under 16 KiB are left to do just that.
void prefault(void* data, std::size_t length) {
  constexpr std::size_t worth_it = std::size_t{16} * 1024;
  if (length < worth_it) return;
  // The whole pages inside [data, data + length).
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the partial pages at both ends are left out. With
  // 4096-byte pages, data 100 bytes into a page and a length of 20000, skip is 3996 and whole is
  // 12288, three pages.
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(data) % page;
  const std::size_t skip = into_page == 0 ? 0 : page - into_page;
  if (length <= skip) return;
  const std::size_t whole = (length - skip) / page * page;
  if (whole == 0) return;
  // Large buffers ask for transparent huge pages on their aligned interior:
  // one fault per 2 MiB, and fewer TLB misses in the merges that walk them.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down to 2 MiB. A buffer from 3 MiB to 9 MiB gives 4 MiB to 8
  // MiB, two huge pages; one without an aligned 2 MiB inside gives end <= begin. The advice has to
  // precede the populating call, which would otherwise fill the range with small pages.
  const std::uintptr_t huge_begin = (begin + huge - 1) / huge * huge;
  const std::uintptr_t huge_end = (begin + length) / huge * huge;
  if (huge_end > huge_begin) {
    ::madvise(static_cast<char*>(data) + (huge_begin - begin), huge_end - huge_begin,
              MADV_HUGEPAGE);
  }
  ::madvise(static_cast<char*>(data) + skip, whole, MADV_POPULATE_WRITE);
}

void give_way() { ::sched_yield(); }

pid_t own_pid() { return ::getpid(); }

pid_t own_tid() { return ::gettid(); }

pid_t parent_pid() { return ::getppid(); }

// Blocks what can be blocked (SIGKILL and SIGSTOP cannot) for the calling thread. Signals that
// arrive meanwhile stay pending until the destructor puts the earlier mask back, so nested holds
// work when they end in reverse order.
SignalsHeld::SignalsHeld() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

// The read end comes first, then the write end. Neither is close-on-exec, so both survive an exec
// unless closed or marked.
Pipe make_pipe(const char* context) {
  int ends[2];
  if (::pipe(ends) != 0) throw_errno(context);
  return {Fd(ends[0]), Fd(ends[1])};
}

namespace {

// A length of 0 still maps one page, so that every mapping has an address.
void* map_shared(std::size_t bytes) {
  // Shared and anonymous: the pages start as zeros, and processes forked later see each other's
  // writes to them. mmap itself refuses a length of 0.
  void* base = ::mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw_errno("mmap");
  return base;
}

}  // namespace

SharedMapping::SharedMapping(std::size_t bytes) : bytes_(bytes), base_(map_shared(bytes)) {}

// Uses the same substitution of 1 for 0 as map_shared, because munmap refuses a length of 0 and
// the page would stay mapped.
SharedMapping::~SharedMapping() { ::munmap(base_, bytes_ == 0 ? 1 : bytes_); }

SocketPair make_socket_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw_errno("socketpair");
  return {Fd(ends[0]), Fd(ends[1])};
}

// Unaffected by changes to the wall clock and the same for every process on the machine, so
// differences between processes' readings are meaningful. The value itself is no date.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void close_checked(int fd) {
  if (fd >= 0) ::close(fd);
}

// Descriptors 0 to 2 stay open whether listed or not, and negative entries are ignored. Keeping
// {7, 5} closes 3 to 4, then 6, then 8 and up.
void close_all_except(std::span<const int> keep) {
  std::vector<unsigned> kept;
  for (const int fd : keep) {
    if (fd > 2) kept.push_back(static_cast<unsigned>(fd));
  }
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;  // [from, next kept) is closed at each step
  const auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before 5.9: one descriptor at a time, up to the limit.
    rlimit limit{};
    const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < last
                             ? static_cast<unsigned>(limit.rlim_cur)
                             : last;
    // The second bound stops the walk at 2^20 when the limit is huge or unlimited, since each
    // number costs a system call.
    for (unsigned fd = first; fd <= top && fd < (1U << 20); ++fd) ::close(static_cast<int>(fd));
  };
  for (const unsigned fd : kept) {
    // Skips an empty gap, as between neighbours or duplicates; the unsigned fd - 1 is then not
    // used as a range end below from.
    if (fd > from) close_from_to(from, fd - 1);
    from = std::max(from, fd + 1);
  }
  close_from_to(from, ~0U);
}

// An empty Fd stands for any failure. O_TRUNC is not among the flags: the file is emptied last,
// once it is known to be regular.
Fd open_regular_for_append(const char* path, bool truncate) {
  // O_NONBLOCK: a FIFO opens (or fails) at once; the type test refuses it.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  Fd fd(::open(path, truncate ? flags | O_CREAT : flags, 0644));
  if (fd.get() < 0) return {};
  struct stat what {};
  if (::fstat(fd.get(), &what) != 0 || !S_ISREG(what.st_mode)) return {};
  // A file opened while a standard stream was closed could land on 0 to 2, where ordinary output,
  // or the dup2 in silence_standard_streams, would hit it.
  if (fd.get() <= 2) {
    Fd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (high.get() < 0) return {};
    fd = std::move(high);
  }
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return {};
  return fd;
}

bool remove_if_same_file(const char* path, int fd) {
  struct stat held {};
  if (fd < 0 || ::fstat(fd, &held) != 0) return false;
  // Symbolic links are resolved first, so unlink removes the file itself and not a link to it.
  // Device and inode together then tell whether the name still leads to the file that fd holds
  // open.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  if (real == nullptr) return false;
  struct stat named {};
  if (::lstat(real.get(), &named) != 0) return false;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  return ::unlink(real.get()) == 0;
}

// thread-self is resolved at the open, so the descriptor keeps reporting on the thread that opened
// it, whichever thread reads it later.
Fd open_thread_schedstat() {
  Fd fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0 && fd.get() <= 2) return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return fd;
}

std::int64_t ready_waiting_ns(const Fd& schedstat) {
  if (schedstat.get() < 0) return -1;
  char text[96];
  // Reading at offset 0 each time gets fresh figures without a seek. From "5000 1200 7" the result
  // is 1200; -1 means that no figure could be had.
  const ssize_t n = ::pread(schedstat.get(), text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "<time on a CPU> <time ready, waiting> <slices>", in nanoseconds.
  const char* second = std::strchr(text, ' ');
  if (second == nullptr) return -1;
  return std::strtoll(second + 1, nullptr, 10);
}

std::int64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string read_small_file(const char* path, std::size_t most) {
  const Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string text(most, '\0');
  std::size_t length = 0;
  // One read may return less than was asked for, so reading goes on to the end of the file or to
  // most bytes. An error part-way keeps what came before it.
  while (length < most) {
    const ssize_t n = read_some(file.get(), text.data() + length, most - length);
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  return text;
}

// A refused size is passed over: the pipe then keeps the capacity it had and still works.
void set_pipe_size(int fd, int size) { ::fcntl(fd, F_SETPIPE_SZ, size); }

void silence_standard_streams() {
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return;
  ::dup2(null.get(), 1);
  ::dup2(null.get(), 2);
}

ssize_t read_some(int fd, void* buffer, std::size_t length) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The descriptor must be a socket, as send fails on a pipe. A peer that has gone yields an error
// here rather than SIGPIPE, and that error is dropped.
void send_byte(int fd, char byte) {
  while (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// An ignored SIGCHLD is inherited through exec, and under it, or SA_NOCLDWAIT, the kernel discards
// ended children. waitpid would then fail with ECHILD and wait_child would throw. Any other
// handler is left in place.
void restore_child_signal() {
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0) return;
  if (now.sa_handler != SIG_IGN && (now.sa_flags & SA_NOCLDWAIT) == 0) return;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGCHLD, &standard, nullptr);
}

ChildEnd wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

// Returns 1 when the second alone is ready, else 0, also on a tie or a failed poll. Any event
// counts, so a hang-up by the other end makes a descriptor ready too.
int first_readable(int first, int second) {
  pollfd ready[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  while (::poll(ready, 2, -1) < 0) {
    if (errno != EINTR) return 0;
  }
  return ready[0].revents == 0 && ready[1].revents != 0 ? 1 : 0;
}

// A pidfd stays tied to this one process, so a later signal cannot reach another that was given
// the same number. If the open fails the descriptor is -1, and signal_process answers false.
HeldProcess hold_process(pid_t pid) {
  if (pid <= 0) return {};
  return {pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

bool signal_process(const HeldProcess& process, int signal) {
  if (process.pidfd.get() < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, process.pidfd.get(), signal, nullptr, 0) == 0;
}

bool signal_held(pid_t pid, int signal) {
  // 0 and negative numbers name groups, or every process: never meant here.
  return pid > 0 && ::kill(pid, signal) == 0;
}

bool read_process_stat(pid_t pid, ProcessStat& stat) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // The fields up to the session lie in the first bytes whatever the name
  // (at most 64 bytes of it are shown).
  const std::string text = read_small_file(path.c_str(), 512);
  // The command name may hold anything; the fields resume after its last ')'.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  int parent = 0;
  int group = 0;
  int session = 0;
  if (std::sscanf(text.c_str() + name_end + 1, " %c %d %d %d", &stat.state, &parent, &group,
                  &session) != 4) {
    return false;
  }
  stat.parent = parent;
  stat.session = session;
  return true;
}

namespace {

struct CloseDir {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseDir>;

// The number a /proc entry names, or 0 when it names no process.
pid_t pid_of_entry(const char* name) {
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  // "123" gives 123, while "self" and "12a" stop before their end and give 0.
  return *name != '\0' && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The whole of a file of any length, or "" when it cannot be read.
std::string read_whole_file(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (file.get() < 0) return text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = read_some(file.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::vector<pid_t> listed_processes() {
  std::vector<pid_t> pids;
  const Folder proc(::opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = pid_of_entry(entry->d_name);
    if (pid != 0) pids.push_back(pid);
  }
  return pids;
}

pid_t own_session() { return ::getsid(0); }

// Returns how many processes took the signal and were not zombies when last read. One killed by
// this very signal still counts, so a caller learns that the session is empty from a later pass
// that returns 0.
int signal_session(pid_t session, int signal) {
  const Folder proc(::opendir("/proc"));
  if (!proc) return 0;
  const pid_t self = ::getpid();
  int alive = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = pid_of_entry(entry->d_name);
    ProcessStat stat;
    // A first read passes over the machine's other processes cheaply; only
    // the read after the pidfd is taken decides.
    if (pid == 0 || pid == self || !read_process_stat(pid, stat) || stat.session != session) {
      continue;
    }
    const HeldProcess process = hold_process(pid);
    // While the process of the pidfd is not reaped, its number is its own
    // and this read is of it; once reaped, the signal below fails.
    if (process.pidfd.get() < 0 || !read_process_stat(pid, stat) || stat.session != session) continue;
    if (signal_process(process, signal) && stat.state != 'Z') ++alive;
  }
  return alive;
}

std::vector<pid_t> unreaped_children() {
  std::vector<pid_t> children;
  const Folder tasks(::opendir("/proc/self/task"));
  if (!tasks) return children;
  // The kernel lists children under the thread that forked them, so the lists of all threads are
  // joined.
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (pid_of_entry(entry->d_name) == 0) continue;
    const std::string list =
        read_whole_file(std::string("/proc/self/task/") + entry->d_name + "/children");
    const char* at = list.c_str();
    char* end = nullptr;
    // strtol leaves end at its start when no number is left, which ends the loop: "12 34 " yields
    // 12, then 34, then stops.
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
      at = end;
      children.push_back(static_cast<pid_t>(child));
    }
  }
  return children;
}

int signal_children(int signal) {
  int alive = 0;
  for (const pid_t child : unreaped_children()) {
    ProcessStat stat;
    // The state is read before the signal, so a child that this signal ends is still counted,
    // while a zombie is not.
    if (read_process_stat(child, stat) && signal_held(child, signal) && stat.state != 'Z') ++alive;
  }
  return alive;
}

void ChildProcess::kill_and_reap() {
  if (pid_ < 0) return;
  // Without the kill, the wait would last until the child ended by itself. The -1 set afterwards
  // makes a second call do nothing.
  signal_held(pid_, SIGKILL);
  // Nothing can be done in a destructor about a wait that fails.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool end_with_parent(pid_t parent, int signal) {
  // The order matters: a parent that died before prctl sends no signal, but getppid then no longer
  // matches and the answer is false.
  return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent;
}

void die_with_parent(pid_t parent) {
  if (!end_with_parent(parent, SIGKILL)) _exit(2);
}

// Descendants whose parent dies become children of this process, so its waits and
// unreaped_children find them.
bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

Reaped reap_ended_child() {
  for (;;) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) return Reaped::one;
    if (reaped == 0) return Reaped::none_ended;
    if (errno != EINTR) return Reaped::no_child;
  }
}

int wait_with_usage(pid_t pid, rusage& usage) {
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A negative timeout waits without limit and 0 returns at once; 1500000 becomes 1 s and 500000000
// ns. An interrupting signal is left to the caller, as -1 with EINTR.
int poll_for(std::span<pollfd> fds, std::int64_t timeout_us) {
  if (timeout_us < 0) return ::ppoll(fds.data(), fds.size(), nullptr, nullptr);
  const timespec wait{static_cast<time_t>(timeout_us / 1000000),
                      static_cast<long>(timeout_us % 1000000) * 1000};
  return ::ppoll(fds.data(), fds.size(), &wait, nullptr);
}

// A signal cuts the sleep short and the rest is not slept.
void sleep_us(std::int64_t microseconds) {
  const timespec wait{static_cast<time_t>(microseconds / 1000000),
                      static_cast<long>(microseconds % 1000000) * 1000};
  ::nanosleep(&wait, nullptr);
}

bool run_on_cpus(const cpu_set_t& cpus) { return ::sched_setaffinity(0, sizeof cpus, &cpus) == 0; }

bool close_on_exec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// The parent gets the child's number, or -1 when the fork fails; the child never returns from
// here. It leaves through _exit, so exit handlers inherited from the parent do not run, and 127 is
// the shell's code for a command not found.
pid_t fork_exec(char* const* argv, const std::function<void()>& in_child) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  in_child();
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "ERROR: cannot run %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

SignalDescriptor::SignalDescriptor(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // The signal must be blocked, or it would take its normal action instead of waiting to be read
  // from the descriptor.
  if (::sigprocmask(SIG_BLOCK, &only, &previous_) != 0) throw_errno("sigprocmask");
  fd_ = Fd(::signalfd(-1, &only, SFD_CLOEXEC));
  // The destructor does not run for a constructor that throws, so the mask is put back here.
  if (fd_.get() < 0) {
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    throw_errno("signalfd");
  }
}

SignalDescriptor::~SignalDescriptor() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

// A signal mask passes through fork and exec, so without this call a new program would start with
// the signal blocked.
void SignalDescriptor::restore_in_child() const { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

// The children present beforehand are recorded before orphans are adopted, so the destructor
// spares them and treats later arrivals as its own.
OwnTree::OwnTree() : given_(unreaped_children()) { adopt_orphans(); }

OwnTree::~OwnTree() {
  for (;;) {
    // Read anew each round, because killing a child may hand its own children to this process; the
    // loop ends when only the given ones are left.
    std::vector<pid_t> own = unreaped_children();
    own.erase(std::remove_if(own.begin(), own.end(),
                             [this](pid_t child) {
                               return std::find(given_.begin(), given_.end(), child) != given_.end();
                             }),
              own.end());
    if (own.empty()) return;
    // Each is this process's child until it is reaped here: the number is its own.
    for (const pid_t child : own) signal_held(child, SIGKILL);
    for (const pid_t child : own) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

std::uint64_t most_processes() {
  const auto number_in = [](const char* path) -> std::uint64_t {
    const std::string text = read_small_file(path);
    return std::strtoull(text.c_str(), nullptr, 10);
  };
  const std::uint64_t pid_max = number_in("/proc/sys/kernel/pid_max");
  const std::uint64_t threads = number_in("/proc/sys/kernel/threads-max");
  // pid_max is one above the highest number, and the test keeps 0 from wrapping. With 32768 and
  // 30000 threads the result is 30000; if one file cannot be read the other decides, and 0 means
  // that neither could.
  const std::uint64_t numbers = pid_max > 0 ? pid_max - 1 : 0;
  if (numbers == 0 || threads == 0) return std::max(numbers, threads);
  return std::min(numbers, threads);
}

// Blocks until no child is left, running ones included; waitpid then fails with ECHILD, which ends
// the loop.
void reap_descendants() {
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}
