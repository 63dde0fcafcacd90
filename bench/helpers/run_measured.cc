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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// What the command line asks for.
struct Request {
  long interval_us = 0;  // 0: no samples
  bool pin_run = false;  // the command runs on run_cpus
  cpu_set_t run_cpus{};
  bool move_helper = false;  // the helper moves to helper_cpus once the command runs
  cpu_set_t helper_cpus{};
  char** command = nullptr;
};

// The request of argv, or none once the reason has been written.
std::optional<Request> parse_request(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_measured INTERVAL_US CPUS COMMAND [ARG...]\n");
    return std::nullopt;
  }
  Request request;
  char* end = nullptr;
  request.interval_us = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || request.interval_us < 0) {
    std::fprintf(stderr, "run_measured: bad interval %s\n", argv[1]);
    return std::nullopt;
  }
  // RUN[:HELPER]
  const std::string_view lists(argv[2]);
  const std::size_t colon = lists.find(':');
  const std::string run_list(lists.substr(0, colon));
  request.pin_run = run_list != "-";
  request.move_helper = colon != std::string_view::npos;
  const std::string helper_list(request.move_helper ? lists.substr(colon + 1) : "");
  if ((request.pin_run && !parse_cpus(run_list.c_str(), request.run_cpus)) ||
      (request.move_helper && !parse_cpus(helper_list.c_str(), request.helper_cpus))) {
    std::fprintf(stderr, "run_measured: bad CPU list %s\n", argv[2]);
    return std::nullopt;
  }
  request.command = argv + 3;
  return request;
}

// Pss of pid in KiB from /proc/PID/smaps_rollup, 0 when it has none.
long pss_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  const std::string rollup = read_small_file(path.c_str(), 4096);
  const std::size_t line = rollup.find("\nPss:");
  long kib = 0;
  if (line == std::string::npos || std::sscanf(rollup.c_str() + line + 5, " %ld", &kib) != 1) return 0;
  return kib;
}

// Every process alive now, into others: called before the command is
// forked, when none of them can be of its tree, so that no sample reads
// their files. On a machine of thousands of processes that first reading
// took longer than a short run.
void remember_others(std::unordered_set<pid_t>& others) {
  for (const pid_t pid : listed_processes()) others.insert(pid);
}

// The summed Pss of every live process below self, all of which are in
// session. Processes found outside the session are remembered in others and
// not read again, which keeps a sample cheap on a machine with many
// processes (a number remembered so could come back to the run only once
// the kernel's numbers have wrapped around to it while the run lasts);
// members of the session that are not below self (the shell that started
// the helper, say) are not counted.
long tree_pss(pid_t session, pid_t self, std::unordered_set<pid_t>& others) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const pid_t pid : listed_processes()) {
    if (pid == self || others.count(pid) != 0) continue;
    ProcessStat stat;
    if (!read_process_stat(pid, stat) || stat.session != session) {
      others.insert(pid);
      continue;
    }
    children[stat.parent].push_back(pid);
  }
  long total = 0;
  std::vector<pid_t> waiting{self};
  while (!waiting.empty()) {
    const pid_t next = waiting.back();
    waiting.pop_back();
    for (const pid_t child : children[next]) {
      total += pss_of(child);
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
  int alive = signal_children(signal);
  if (own_session() == own_pid()) alive += signal_session(own_pid(), signal);
  return alive;
}

// Ends the command's whole tree when the helper is told to stop: SIGTERM to
// every process of the run, so that each may remove what it made, then
// SIGKILL grace_ms later, again until nothing of the run is alive (a
// process forked meanwhile is found by the next round). A daemon that left
// the session gets its SIGTERM when it comes to the helper as an orphan,
// once: nothing is reaped here, so a child's number stays its own, and the
// command is still there for wait_with_usage to report.
void terminate_tree() {
  std::unordered_set<pid_t> warned;
  const auto warn_new_children = [&warned] {
    for (const pid_t child : unreaped_children()) {
      if (warned.insert(child).second) signal_held(child, SIGTERM);
    }
  };
  warn_new_children();
  if (own_session() == own_pid()) signal_session(own_pid(), SIGTERM);
  for (long waited_ms = 0; waited_ms < grace_ms; waited_ms += 2) {
    warn_new_children();
    if (signal_run(0) == 0) return;
    sleep_us(2000);
  }
  while (signal_run(SIGKILL) > 0) sleep_us(2000);
}

// Kills whatever of the run is left once the command has been reaped, and
// reaps it, until the helper has no child: what it kills leaves its own
// children to the helper, which kills them in turn. A tree that reaped its
// own processes leaves nothing, and this returns at once.
void end_leftovers() {
  for (;;) {
    const Reaped reaped = reap_ended_child();
    if (reaped == Reaped::no_child) return;
    if (reaped == Reaped::one) continue;
    signal_run(SIGKILL);
    sleep_us(1000);
  }
}

// The helper before the command starts: on the run's CPUs, told of its
// caller's end (however it comes) by SIGTERM, the reaper of the orphans of
// the command's tree, and the only holder of the report descriptor. False
// when the caller has gone already.
bool prepare_helper(const Request& request) {
  if (request.pin_run && !run_on_cpus(request.run_cpus)) fail("sched_setaffinity");
  const pid_t caller = parent_pid();
  if (!end_with_parent(caller, SIGTERM)) {
    if (parent_pid() == caller) fail("prctl");
    return false;
  }
  if (!adopt_orphans()) fail("prctl");
  if (!close_on_exec(report_fd)) fail("report descriptor 3");
  return true;
}

// What the helper reports of one run.
struct Measured {
  int status = 0;
  rusage usage{};
  long tree_peak = 0;  // KiB
  long samples = 0;
  long wall_us = 0;
};

// The samples of a run's tree: the largest sum seen, and how many samples
// found a live process of the run.
struct Sampler {
  pid_t session = own_session();
  pid_t self = own_pid();
  std::unordered_set<pid_t> others;

  void sample(Measured& measured) {
    const long total = tree_pss(session, self, others);
    if (total > 0) {
      measured.tree_peak = total > measured.tree_peak ? total : measured.tree_peak;
      ++measured.samples;
    }
  }
};

// Starts the command, in a child that gets the signal mask back and whose
// exec closes `started`'s write end; raises nothing (a failed fork ends the
// helper).
pid_t start_command(const Request& request, const SignalDescriptor& stop, const Pipe& started) {
  const pid_t child = fork_exec(request.command, [&] {
    stop.restore_in_child();
    close_checked(started.read.get());
  });
  if (child < 0) fail("fork");
  return child;
}

// Waits for the command's end, sampling meanwhile (with an interval), or
// for the stop signal, which ends the command's whole tree first.
void watch(const Request& request, pid_t child, std::int64_t forked_ns, const SignalDescriptor& stop,
           Pipe& started, Sampler& sampler, Measured& measured) {
  const HeldProcess held = hold_process(child);
  if (held.pidfd.get() < 0) fail_running("pidfd_open");
  const bool sampling = request.interval_us > 0;
  // The command's end, the stop signal, and until the command has started
  // the end of the pipe its exec closes.
  pollfd wait_for[3] = {{held.pidfd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0},
                        {started.read.get(), POLLIN, 0}};
  std::size_t watched = sampling ? 3 : 2;
  for (;;) {
    // Until the command has started a sample would find the helper's own
    // copy: the samples wait for its exec.
    const bool due = watched == 2 && sampling;
    const std::int64_t age_us = (monotonic_ns() - forked_ns) / 1000;
    const int ready =
        poll_for(std::span<pollfd>(wait_for, watched),
                 due ? next_sample_wait_us(static_cast<long>(age_us), request.interval_us) : -1);
    if (ready < 0 && errno != EINTR) fail_running("ppoll");
    if (ready > 0 && (wait_for[1].revents & POLLIN) != 0) {
      terminate_tree();
      return;
    }
    if (ready > 0 && (wait_for[0].revents & POLLIN) != 0) return;
    if (ready > 0 && watched == 3 && wait_for[2].revents != 0) {
      // Exec'd (or failed to): the first sample at once.
      started.read.reset();
      watched = 2;
      sampler.sample(measured);
    } else if (ready == 0) {
      sampler.sample(measured);
    }
  }
}

// Runs the command to its end (or the stop signal's) and reaps it.
Measured run_command(const Request& request, const SignalDescriptor& stop) {
  Measured measured;
  // A sampling run learns when its command has started: the child holds
  // the write end of this pipe until its exec closes it.
  const bool sampling = request.interval_us > 0;
  Pipe started;
  if (sampling) {
    try {
      started = make_pipe("pipe2");
    } catch (const std::exception&) {
      fail("pipe2");
    }
    if (!close_on_exec(started.read.get()) || !close_on_exec(started.write.get())) fail("pipe2");
  }
  Sampler sampler;
  if (sampling) remember_others(sampler.others);
  const std::int64_t forked_ns = monotonic_ns();
  const pid_t child = start_command(request, stop, started);
  // The command keeps the run's CPUs; the helper moves off them.
  if (request.move_helper && !run_on_cpus(request.helper_cpus)) fail_running("sched_setaffinity");
  started.write.reset();
  watch(request, child, forked_ns, stop, started, sampler, measured);
  started.read.reset();
  measured.status = wait_with_usage(child, measured.usage);
  if (measured.status < 0) fail_running("wait4");
  measured.wall_us = static_cast<long>((monotonic_ns() - forked_ns) / 1000);
  return measured;
}

void write_report(const Measured& measured) {
  const auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  const rusage& usage = measured.usage;
  char line[512];
  const int length = std::snprintf(
      line, sizeof line,
      "status=%d user_us=%ld sys_us=%ld maxrss_kib=%ld minflt=%ld majflt=%ld nvcsw=%ld "
      "nivcsw=%ld tree_pss_kib=%ld samples=%ld wall_us=%ld\n",
      measured.status, micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss,
      usage.ru_minflt, usage.ru_majflt, usage.ru_nvcsw, usage.ru_nivcsw, measured.tree_peak,
      measured.samples, measured.wall_us);
  if (length <= 0) fail("write report");
  try {
    write_all(report_fd, line, static_cast<std::size_t>(length));
  } catch (const std::exception&) {
    fail("write report");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Request> request = parse_request(argc, argv);
  if (!request || !prepare_helper(*request)) return helper_failed;
  std::optional<SignalDescriptor> stop;
  try {
    stop.emplace(SIGTERM);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "run_measured: %s\n", error.what());
    return helper_failed;
  }
  const Measured measured = run_command(*request, *stop);
  end_leftovers();
  write_report(measured);
  return 0;
}
