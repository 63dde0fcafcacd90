// The boundary to the operating system that every other room goes through:
// errno errors, whole reads and writes, page mapping, an owned descriptor and
// an owned child process.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

// Raises std::runtime_error("<context>: <strerror(errno)>").
[[noreturn]] void throw_errno(const char* context);

// A failure of transfer_all that raises throw_errno(context).
struct RaiseErrno {
  const char* context;
  [[noreturn]] void operator()(int) const { throw_errno(context); }
};

// Moves exactly length bytes by calls of move(done, left), each of which
// moves some of the left bytes that follow the first done and returns how
// many, 0, or -1 with errno set (as read, write, vmsplice and
// process_vm_readv do), retrying partial and interrupted calls. A call that
// moves nothing raises std::runtime_error(at_zero); any other failure calls
// on_failure(errno), which raises.
template <class Move, class OnFailure>
void transfer_all(std::size_t length, Move&& move, const char* at_zero, OnFailure&& on_failure) {
  std::size_t done = 0;  // [0, done) has moved
  while (done < length) {
    const ssize_t n = move(done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw std::runtime_error(at_zero);
    if (errno != EINTR) on_failure(errno);
  }
}

// Writes all of [data, data + length) to fd, retrying interrupted calls; any
// other failure raises throw_errno(context).
void write_all(int fd, const void* data, std::size_t length, const char* context = "write");

// As write_all, for a write that may fail without ending the process: false
// when it could not be written whole, and a write beyond the file size limit
// fails with EFBIG in the calling thread instead of raising SIGXFSZ (a
// SIGXFSZ from elsewhere still arrives).
bool write_all_or_fail(int fd, const void* data, std::size_t length);

// Reads exactly length bytes into buffer, retrying interrupted calls; end of
// file first raises "unexpected EOF", any other failure throw_errno("read").
void read_all(int fd, void* buffer, std::size_t length);

// Asks the kernel to map writable pages for [data, data + length) in one
// call, instead of one fault per page at first touch. Only regions of at
// least 16 KiB are worth the call; a refusal changes nothing but speed.
void prefault(void* data, std::size_t length);

// Reserves room for count elements and maps its pages before they are written.
template <class T>
void reserve_prefaulted(std::vector<T>& values, std::size_t count) {
  values.reserve(count);
  prefault(values.data(), values.capacity() * sizeof(T));
}

// A vector of count zeros whose pages are mapped before they are written.
template <class T>
std::vector<T> prefaulted_vector(std::size_t count) {
  std::vector<T> values;
  reserve_prefaulted(values, count);
  values.resize(count);
  return values;
}

// The monotonic clock in nanoseconds: the clock of the report's time and of
// the timelines.
std::int64_t monotonic_ns();

// Closes fd when it is >= 0, once: on Linux the descriptor is released
// even when close reports EINTR, so a second call could close a descriptor
// that another thread has just been given. Failures are ignored, as nothing
// useful can follow them.
void close_checked(int fd);

// Closes every descriptor above standard error that is not in keep, so that
// a new child holds only the ends it uses.
void close_all_except(std::span<const int> keep);

// The first bytes (at most `most`) of a small file such as one under /proc,
// or "" when it cannot be read.
std::string read_small_file(const char* path, std::size_t most = 256);

// Asks for a pipe buffer of size bytes; a refusal keeps the one it has.
void set_pipe_size(int fd, int size);

// Points standard output and error at /dev/null; a failure keeps them.
void silence_standard_streams();

// Reads up to length bytes once, retrying interrupted calls: the count read,
// 0 at end of file, or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t length);

// Sends one byte on a socket without raising SIGPIPE; a peer that has gone
// is ignored.
void send_byte(int fd, char byte);

// Before the first fork: a program started with SIGCHLD ignored would have
// its children reaped by the kernel, so that no wait could tell how they
// ended; the default disposition is restored.
void restore_child_signal();

// Lets a process waiting for this CPU run first (sched_yield); returns at
// once when there is none.
void give_way();

// The calling process's number, its thread's, and its parent's.
pid_t own_pid();
pid_t own_tid();
pid_t parent_pid();

// Every catchable signal blocked in the calling thread for as long as it
// lives, so that none can end the process between two calls that must both
// happen; the signals that came meanwhile are taken when it goes.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// Sole owner of one descriptor; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_checked(fd_); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    close_checked(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of one pipe, owned.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe; a failure raises throw_errno(context).
Pipe make_pipe(const char* context);

// Opens path for appending, as a trace target: never blocks (a FIFO with no
// reader is refused, not waited for), accepts only a regular file, and never
// takes descriptors 0-2 (a program started with a standard stream closed
// would otherwise write its output into the file). -1 when refused.
Fd open_regular_for_append(const char* path, bool truncate);
// Removes the file that fd refers to where path names it (through any
// symbolic links), when path still names that very file: one that this run
// made and could not finish. False when path names another file or none,
// which is left as it is.
bool remove_if_same_file(const char* path, int fd);

// The calling thread's scheduler statistics (/proc/thread-self/schedstat),
// opened once and read at will: like a trace target it never takes
// descriptors 0-2. -1 when the kernel does not offer them.
Fd open_thread_schedstat();
// The nanoseconds the thread has spent ready to run but waiting for a CPU
// (the file's second field), or -1 when it cannot be read.
std::int64_t ready_waiting_ns(const Fd& schedstat);
// The calling thread's CPU time in nanoseconds (CLOCK_THREAD_CPUTIME_ID).
std::int64_t thread_cpu_ns();

// Both ends of one Unix-domain stream socket pair, owned: one for the
// parent, one for the child it is made for.
struct SocketPair {
  Fd parent_end;
  Fd child_end;
};

// A new pair; a failure raises throw_errno("socketpair").
SocketPair make_socket_pair();

// Sole owner of one mapping of anonymous memory shared with the children
// forked after it was made (MAP_SHARED); a failure raises throw_errno("mmap").
class SharedMapping {
 public:
  explicit SharedMapping(std::size_t bytes);
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping();

  void* data() const { return base_; }
  std::size_t size() const { return bytes_; }

 private:
  std::size_t bytes_;
  void* base_;
};

// Signals. A process's number names it only until the process is reaped;
// then the kernel hands it to the next fork, and a signal by a number kept
// from earlier lands on someone else's process. A signal therefore goes only
// to a process whose number the sender pins (its own child not yet reaped,
// a tracee it holds in a ptrace stop) or through a pidfd, which names one
// process for as long as it is open, whatever becomes of its number.

// A process held by a pidfd, which names that one process for as long as
// it is open, whatever becomes of its number; pid is the number it had when
// taken, for waits and messages, never for signals.
struct HeldProcess {
  pid_t pid = -1;
  Fd pidfd;  // -1 when pid had gone already (or descriptors ran out)
};

// Holds pid. Taken while pid is certainly the process meant (the caller's
// child right after fork, not yet reaped), it stays that process; taken from
// a number read elsewhere, what the number is must be checked again after.
HeldProcess hold_process(pid_t pid);

// Sends signal (0: none, a test of existence) to the held process: true
// when sent, false when it has been reaped or the call fails. It never
// reaches another process, whoever has the number now.
bool signal_process(const HeldProcess& process, int signal);

// Sends signal to pid, which the caller pins: its own child not yet
// reaped, which no one else can reap, or a tracee it holds stopped, whose
// end only its tracer collects. False when the call fails.
bool signal_held(pid_t pid, int signal);

// What a signaller or a sampler needs of /proc/PID/stat.
struct ProcessStat {
  char state = 0;  // 'Z' for a zombie
  pid_t parent = -1;
  pid_t session = -1;
};

// False when the file cannot be read (the process has been reaped). A
// number read from /proc names its process only while that process is not
// reaped: to act on it, hold it first (hold_process) and read again.
bool read_process_stat(pid_t pid, ProcessStat& stat);

// The number of every process listed in /proc now (the caller's included).
std::vector<pid_t> listed_processes();

// The session the caller belongs to.
pid_t own_session();

// Signals every process in session `session` but the caller and returns
// how many of them were alive (not zombies). The session must be pinned:
// its leader is the caller, or a child of the caller not yet reaped, so that
// no other session can take its number. Each process found in /proc is taken
// by a pidfd first and its session read after, so a number that went to
// another process meanwhile is never signalled. Processes forked during the
// walk may be missed: a caller that must end them all signals until this
// returns 0.
int signal_session(pid_t session, int signal);

// The children of the calling process that it has not reaped, zombies
// included (from /proc/self/task/*/children). Until the caller reaps, each
// number is still its child's, whatever else happens: no one else can reap
// it. A child forked during the call may be missed.
std::vector<pid_t> unreaped_children();

// Signals every child in unreaped_children() and returns how many of them
// were alive (not zombies). No thread of the caller may reap children
// meanwhile.
int signal_children(int signal);

// Sole owner of one child process; -1 owns nothing. A child that is still
// owned when its owner goes (the parent unwinds) is killed and reaped, so no
// error path leaves it running.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_and_reap();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  pid_t get() const { return pid_; }
  // Gives up ownership: the caller reaps the child.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  void kill_and_reap();
  pid_t pid_ = -1;
};

// How a child ended, decoded from its wait status.
struct ChildEnd {
  bool exited = false;  // by _exit or exit, with code
  int code = 0;
  int signal = 0;  // the signal that killed it, when it did not exit
  bool succeeded() const { return exited && code == 0; }
};

// Reaps pid, retrying interrupted waits; a wait that fails otherwise (the
// child is not ours, or was reaped already) raises throw_errno("waitpid"):
// it says nothing of how the child ended, so it is never taken for success.
ChildEnd wait_child(pid_t pid);

// Which of two descriptors has something to read (or its end) first: 0 the
// first, 1 the second (the first when both or when poll fails), waiting
// until one has.
int first_readable(int first, int second);

// Makes this process the reaper of every orphan of its tree, so that
// reap_descendants can wait for processes whose parents have gone; false
// when the system refuses.
bool adopt_orphans();

// Reaps one child of the caller that has ended, if any, without waiting:
// what there was.
enum class Reaped { one, none_ended, no_child };
Reaped reap_ended_child();

// Reaps pid, retrying interrupted waits, with the resource usage of it and
// of every descendant it reaped: its raw wait status, or -1 with errno set.
int wait_with_usage(pid_t pid, rusage& usage);

// Waits until one of fds is ready or timeout_us microseconds have passed
// (-1: no limit), as poll does: the count ready, 0 at the timeout, -1 with
// errno set (EINTR included, which the caller retries as it sees fit).
int poll_for(std::span<pollfd> fds, std::int64_t timeout_us);

// Sleeps for about microseconds.
void sleep_us(std::int64_t microseconds);

// Runs the calling process on cpus only; false when refused.
bool run_on_cpus(const cpu_set_t& cpus);

// Keeps fd out of every program the process execs; false when refused.
bool close_on_exec(int fd);

// Forks a child that runs in_child() and then execs argv (searched in PATH
// as a shell would); an exec that fails writes "ERROR: cannot run <argv[0]>:
// <reason>" to standard error and ends the child with status 127. The
// child's number, or -1 with errno set when the fork fails. The caller owns
// the child: it reaps it.
pid_t fork_exec(char* const* argv, const std::function<void()>& in_child);

// One signal taken as a descriptor instead of a handler: blocked in the
// calling thread while the object lives, and readable on fd() once it has
// come (signalfd), for a poll loop. restore_in_child() puts back the mask it
// replaced, for a child about to exec. A failure raises throw_errno.
class SignalDescriptor {
 public:
  explicit SignalDescriptor(int signal);
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;
  ~SignalDescriptor();

  int fd() const { return fd_.get(); }
  void restore_in_child() const;

 private:
  sigset_t previous_{};
  Fd fd_;
};

// Waits until this process has no child left, however many generations
// come to it as orphans; returns at once when it has none.
void reap_descendants();

// The children of the calling process that are its own: those it started
// and the orphans of their trees that came to it as their reaper, but none
// of the children it was given across exec (a shell's `sleep 9 & exec
// ...`), which it did not start. Made first, before the process forks, it
// becomes the reaper of its tree's orphans; when it goes (however its owner
// returns or unwinds), every own child left is killed and reaped, round by
// round until none is left, since a killed child's children come to it in
// turn. The children it was given are neither signalled nor waited for.
class OwnTree {
 public:
  OwnTree();
  OwnTree(const OwnTree&) = delete;
  OwnTree& operator=(const OwnTree&) = delete;
  ~OwnTree();

 private:
  std::vector<pid_t> given_;
};

// The most processes the system can hold at once, by the numbers it can
// give them (kernel.pid_max less one, in the caller's PID namespace) and
// by its threads (kernel.threads-max); 0 when neither can be read.
std::uint64_t most_processes();

// Asks for `signal` when the parent ends, however it ends; false when the
// system refuses, or when the parent (whose pid was `parent`) has gone
// already.
bool end_with_parent(pid_t parent, int signal);

// Called first in a new child: the child is killed when its parent ends, so
// that no process of a tree outlives the process that made it, however that
// ends. A parent already gone by then (its pid was `parent`) ends the child
// at once with status 2.
void die_with_parent(pid_t parent);

// Forks a child that runs body() and ends with _exit(0), or with _exit(2)
// when body raises anything; it never returns into its parent's frames and
// dies with its parent. A failed fork raises throw_errno(context).
template <class Body>
ChildProcess fork_child(const char* context, Body&& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(context);
  if (pid == 0) {
    try {
      die_with_parent(parent);
      body();
      _exit(0);
    } catch (...) {
      _exit(2);
    }
  }
  return ChildProcess(pid);
}
