// A program for the tracer's test: its child gets a signal before its first
// instruction, certainly. The child is created in a frozen cgroup (argv[1],
// cgroup v2), where it stops before it takes any pending signal; a second
// thread, which no tracer follows, queues SIGUSR1 for the child's thread
// and only then thaws the cgroup. The kernel takes a thread's own signals
// lowest number first, so SIGUSR1 comes before the SIGSTOP that a tracer's
// new tracee starts with.
//
// Exit status 0 when the child ran its SIGUSR1 handler, 3 when it did not,
// 77 when the system cannot do this (no clone3 into a cgroup).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/os.h"

namespace {

volatile std::sig_atomic_t handled = 0;

void on_signal(int) { handled = 1; }

// The first child of this process's main thread: the one the main thread
// creates, and has not reaped (it is held in clone3 meanwhile).
pid_t first_child(pid_t main_thread) {
  const std::string path = "/proc/self/task/" + std::to_string(main_thread) + "/children";
  for (;;) {
    const pid_t child = static_cast<pid_t>(std::atol(read_small_file(path.c_str()).c_str()));
    if (child > 0) return child;
    ::usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGUSR1, on_signal);
  const Fd group(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (group.get() < 0) return 77;
  const pid_t self = ::getpid();
  std::thread sender([self, &argv] {
    const pid_t child = first_child(self);
    // Thread-directed, so that it is the thread's own signal. The child is
    // this process's, unreaped: its number is its own.
    ::syscall(SYS_tgkill, child, child, SIGUSR1);
    const Fd freeze(::open((std::string(argv[1]) + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC));
    if (freeze.get() >= 0) write_all(freeze.get(), "0", 1);
  });
  clone_args args{};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<unsigned>(group.get());
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) _exit(handled != 0 ? 0 : 3);
  if (pid < 0) {
    std::fprintf(stderr, "clone3: %s\n", std::strerror(errno));
    std::_Exit(77);  // the sender waits for ever
  }
  sender.join();
  const ChildEnd end = wait_child(static_cast<pid_t>(pid));
  return end.exited ? end.code : 100 + end.signal;
}
