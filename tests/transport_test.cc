// The failure paths that belong to one transport alone: a system that
// refuses cross-memory attach, threads or memory that threadsort cannot
// have, a loopback connection that is refused, missing or offered by
// someone else, and a memfd that the system refuses.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/os.h"
#include "tests/process_util.h"
#include "tests/programs.h"
#include "tests/tree_tracer.h"

namespace {

// In a new child before exec: every call `number` fails with `error` from
// then on, as a system that refuses the call makes it fail.
bool refuse_call(long number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

std::string sorted_output(const ProgramUnderTest& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.path, "--print"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

// A program whose file its user may run but not read is not dumpable, and
// nobody may read a process that is not dumpable without the capability to
// trace it: the copy out of a child is refused as in a locked-down container,
// at the deepest parents first, and the root names the refusal.
TEST(CrossMemoryAttach, RefusedCopyIsNamedAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const ProgramUnderTest& program : programs_moving_by("cma")) {
    const ExecutableCopy copy = world_executable_copy(program.path, 0711);
    for (const char* depth : {"1", "3"}) {
      SCOPED_TRACE(program.label + ", depth " + depth);
      const Outcome outcome = run_as_nobody_limited({copy.path(), "--size", "100000", "--depth", depth}, 100);
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, std::string("ERROR: process_vm_readv: ") + std::strerror(EPERM) + "\n");
      EXPECT_TRUE(reap_all(30));
    }
    // Without children nothing is copied, so nothing is refused.
    const Outcome alone = run_as_nobody_limited({copy.path(), "--size", "100000", "--depth", "0"}, 100);
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
  }
}

struct RefusedThreadCase {
  std::vector<std::string> args;
  int tasks;          // the user's limit on processes and threads
  std::string error;  // the whole error line, or "" for any single one
};

TEST(Threads, RefusedThreadIsOneErrorLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const ProgramUnderTest& program : programs_of({TreeKind::threads})) {
    const ExecutableCopy copy = world_executable_copy(program.path);
    const RefusedThreadCase cases[] = {
        {{"--size", "100000"}, 1, std::string("ERROR: thread left: ") + std::strerror(EAGAIN) + "\n"},
        // The left thread sorts ten million values, so it still runs when the
        // right one is asked for, on any machine.
        {{"--size", "20000000", "--depth", "1"}, 2,
         std::string("ERROR: thread right: ") + std::strerror(EAGAIN) + "\n"},
        // Deeper, a thread's own children are refused: its parent says which
        // side failed. Which thread asks first once the limit is reached is
        // the scheduler's: the left subtree may take the last task before the
        // root asks for its right thread, which the root then names itself.
        {{"--size", "100000", "--depth", "4", "--min-size", "0"}, 6, ""},
    };
    for (const RefusedThreadCase& c : cases) {
      std::vector<std::string> argv{copy.path()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(testing::Message() << program.label << ", " << c.tasks << " tasks, "
                                      << testing::PrintToString(c.args));
      const Outcome outcome = run_as_nobody_limited(argv, c.tasks);
      EXPECT_EQ(outcome.exit_code, 1);
      if (!c.error.empty()) {
        EXPECT_EQ(outcome.err, c.error);
      } else {
        EXPECT_TRUE(outcome.err == "ERROR: left child failed\n" ||
                    outcome.err == "ERROR: right child failed\n" ||
                    outcome.err == std::string("ERROR: thread right: ") + std::strerror(EAGAIN) + "\n")
            << outcome.err;
      }
    }
  }
}

// Memory the system refuses, through an address-space limit: for the input
// the root says what corvail says; deeper, one error line and no report.
TEST(Threads, RefusedMemoryIsOneErrorLine) {
  if (under_address_sanitizer()) GTEST_SKIP() << "AddressSanitizer cannot start with a small address space";
  for (const ProgramUnderTest& program : programs_of({TreeKind::threads})) {
    SCOPED_TRACE(program.label);
    const auto limited = [&program](const char* kib, const char* size, const char* depth) {
      return run({"/bin/sh", "-c",
                  std::string("ulimit -v ") + kib + " && exec \"$0\" --size " + size + " --depth " + depth,
                  program.path});
    };
    const Outcome input = limited("200000", "100000000", "3");
    EXPECT_EQ(input.exit_code, 1);
    EXPECT_EQ(input.err, "ERROR: std::bad_alloc\n");
    const Outcome sorting = limited("400000", "40000000", "3");
    EXPECT_EQ(sorting.exit_code, 1);
    EXPECT_EQ(sorting.out, "");
    EXPECT_TRUE(sorting.err.rfind("ERROR: ", 0) == 0) << sorting.err;
    EXPECT_EQ(std::count(sorting.err.begin(), sorting.err.end(), '\n'), 1) << sorting.err;
  }
}

// A connection the system refuses (here every connect, by a filter) ends
// the run with one error line naming the call.
TEST(Loopback, RefusedConnectIsOneErrorLine) {
  for (const ProgramUnderTest& program : programs_moving_by("tcp")) {
    SCOPED_TRACE(program.label);
    LaunchOptions options;
    options.before_exec = [] {
      if (!refuse_call(SYS_connect, EACCES)) _exit(125);
    };
    const Outcome outcome = run({program.path, "--size", "100000", "--depth", "2"}, options);
    ASSERT_NE(outcome.exit_code, 125) << "cannot install a filter here";
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, std::string("ERROR: connect: ") + std::strerror(EACCES) + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(reap_all(30));
    // Without children nothing connects.
    const Outcome alone = run({program.path, "--size", "100000", "--depth", "0"}, options);
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
  }
}

// In a network namespace of its own whose loopback interface is down, or up
// with its IPv4 address taken away: the first refuses the connection, the
// second is sorted over IPv6's loopback as it would be over IPv4's.
TEST(Loopback, MissingIpv4UsesIpv6AndNoLoopbackIsOneErrorLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!std::filesystem::exists("/usr/sbin/ip") && !std::filesystem::exists("/sbin/ip")) {
    GTEST_SKIP() << "needs ip (iproute2)";
  }
  for (const ProgramUnderTest& program : programs_moving_by("tcp")) {
    SCOPED_TRACE(program.label);
    LaunchOptions down;
    down.before_exec = [] {
      if (::unshare(CLONE_NEWNET) != 0) _exit(125);
    };
    const Outcome refused = run({program.path, "--size", "100000", "--depth", "1"}, down);
    if (refused.exit_code == 125) GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, std::string("ERROR: connect: ") + std::strerror(ENETUNREACH) + "\n");
    LaunchOptions ipv6_only;
    ipv6_only.before_exec = [] {
      if (::unshare(CLONE_NEWNET) != 0 ||
          std::system("PATH=/usr/sbin:/sbin:$PATH; ip link set lo up && ip addr del 127.0.0.1/8 dev lo") != 0) {
        _exit(125);
      }
    };
    const std::vector<std::string> args{"--size", "100000", "--depth", "3", "--min-size", "0"};
    std::vector<std::string> argv{program.path, "--print"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome over_ipv6 = run(argv, ipv6_only);
    ASSERT_NE(over_ipv6.exit_code, 125) << "cannot set up the namespace's loopback";
    EXPECT_EQ(over_ipv6.exit_code, 0) << over_ipv6.err;
    EXPECT_EQ(over_ipv6.out, sorted_output(corvail, args));
    EXPECT_TRUE(reap_all(30));
  }
}

// The TCP ports on which process pid has a socket listening (from the
// system's table of IPv4 sockets, matched by the inodes of its descriptors).
std::vector<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode) > 0) {
      ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A connection to the root's listening socket from another process, made
// before the root's own: the root takes it first, finds that its peer is
// not its own connecting socket, closes it without a byte, and the run
// goes on over its own connection.
TEST(Loopback, AConnectionFromAnyoneElseIsClosed) {
  for (const ProgramUnderTest& program : programs_moving_by("tcp")) {
    SCOPED_TRACE(program.label);
    Fd intruder;
    std::vector<int> ports;
    // Held as it makes its own connection, the root listens already.
    TraceTarget target{{}, TracePoint::calling, [&](pid_t root) {
                         ports = listening_ports(root);
                         if (ports.size() != 1) return;
                         intruder = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                         sockaddr_in at{};
                         at.sin_family = AF_INET;
                         at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                         at.sin_port = htons(static_cast<std::uint16_t>(ports[0]));
                         // The handshake is the system's: the root need not run.
                         if (::connect(intruder.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                           intruder.reset();
                           return;
                         }
                         // Its end of file lets a root that took it for its
                         // child's end fail rather than wait.
                         ::shutdown(intruder.get(), SHUT_WR);
                       }};
    target.call = SYS_connect;
    const std::vector<std::string> args{"--size", "1000", "--depth", "1", "--min-size", "0"};
    std::vector<std::string> argv{program.path, "--print"};
    argv.insert(argv.end(), args.begin(), args.end());
    bool acted = false;
    const Outcome outcome = run_traced(argv, target, &acted);
    ASSERT_TRUE(acted);
    ASSERT_EQ(ports.size(), 1U);
    ASSERT_GE(intruder.get(), 0) << std::strerror(errno);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(is_report(outcome.err, report_head(program, "size=1000 depth=1 min_size=0 valid=1")))
        << outcome.err;
    EXPECT_EQ(outcome.out, sorted_output(corvail, args));
    // Closed by the root without a byte (reset, so that it leaves no
    // TIME_WAIT): not the child's half.
    char byte = 0;
    const ssize_t got = ::read(intruder.get(), &byte, 1);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << std::strerror(errno);
    EXPECT_TRUE(reap_all(30));
  }
}

// A memfd the system refuses (here every memfd_create, by a filter) is
// named at the root, whichever child was refused first; without children
// no half is handed up, so nothing is refused.
TEST(HandedMemory, RefusedMemfdIsNamedAtTheRoot) {
  for (const ProgramUnderTest& program : programs_moving_by("memfd")) {
    LaunchOptions options;
    options.before_exec = [] {
      if (!refuse_call(SYS_memfd_create, EMFILE)) _exit(125);
    };
    for (const char* depth : {"1", "3"}) {
      SCOPED_TRACE(program.label + ", depth " + depth);
      const Outcome outcome = run({program.path, "--size", "100000", "--depth", depth}, options);
      ASSERT_NE(outcome.exit_code, 125) << "cannot install a filter here";
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, std::string("ERROR: memfd_create: ") + std::strerror(EMFILE) + "\n");
      EXPECT_EQ(outcome.out, "");
      EXPECT_TRUE(reap_all(30));
    }
    const Outcome alone = run({program.path, "--size", "100000", "--depth", "0"}, options);
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
  }
}

// The lines of /proc/<pid>/maps and the targets of its descriptors that
// name a memfd.
std::vector<std::string> memfds_held_by(pid_t pid) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/memfd:") != std::string::npos) found.push_back(line);
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.find("/memfd:") != std::string::npos) found.push_back(target);
  }
  return found;
}

// Every half a parent mapped is unmapped, and every memfd closed, by the
// time it ends: the root, at its exit, holds none of its children's memfds,
// nor does a parent below it.
TEST(HandedMemory, ParentsEndHoldingNoMemfd) {
  for (const ProgramUnderTest& program : programs_moving_by("memfd")) {
    for (const std::vector<int>& path : {std::vector<int>{}, std::vector<int>{1}}) {
      SCOPED_TRACE(program.label + ", process " + testing::PrintToString(path));
      std::vector<std::string> held{"not looked at"};
      TraceTarget target{path, TracePoint::exiting, [&held](pid_t pid) { held = memfds_held_by(pid); }};
      bool acted = false;
      const Outcome outcome =
          run_traced(command_of(program, {"--size", "100000", "--depth", "3"}), target, &acted);
      ASSERT_TRUE(acted);
      EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
      EXPECT_EQ(held, std::vector<std::string>{}) << testing::PrintToString(held);
      EXPECT_TRUE(reap_all(30));
    }
  }
}

}  // namespace
