// The tests' tracer itself (tests/process_util.h): what it does with a
// signal that comes before a new process's birth stop.
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/process_util.h"
#include "tests/tree_tracer.h"

namespace {

// A cgroup v2 of the test's own below the test's cgroup, frozen from the
// start, thawed and removed when it goes; path() is "" when the system has
// none to give (no cgroup v2, or no right to make one).
class FrozenCgroup {
 public:
  FrozenCgroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string mount;
    while (mount.empty() && std::getline(mounts, line)) {
      // "... <mount point> <options> [optional fields] - cgroup2 <source> ..."
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (line.find(" - cgroup2 ") != std::string::npos) mount = point;
    }
    std::ifstream own("/proc/self/cgroup");
    std::string in;
    while (std::getline(own, line)) {
      if (line.rfind("0::", 0) == 0) in = line.substr(3);
    }
    if (mount.empty() || in.empty()) return;
    std::string pattern = mount + (in == "/" ? "" : in) + "/forksort-birth-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    made_ = pattern;
    if (std::ofstream(made_ + "/cgroup.freeze") << "1" << std::flush) path_ = made_;
  }
  ~FrozenCgroup() {
    if (made_.empty()) return;
    std::ofstream(made_ + "/cgroup.freeze") << "0" << std::flush;
    ::rmdir(made_.c_str());
  }
  FrozenCgroup(const FrozenCgroup&) = delete;
  FrozenCgroup& operator=(const FrozenCgroup&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string made_;
  std::string path_;
};

// A signal that reaches a new process before its birth stop is handed on,
// and the birth is its SIGSTOP: birth_signal's child is made in a frozen
// cgroup and gets SIGUSR1 there, before it can take any signal, so that
// SIGUSR1 certainly comes first. A tracer that took that stop for the birth
// would swallow the signal (the child would not run its handler) and hold
// the child at the wrong stop.
TEST(Tracer, ASignalBeforeTheBirthStopIsHandedOn) {
  const FrozenCgroup group;
  if (group.path().empty()) GTEST_SKIP() << "cannot make a frozen cgroup v2 here";
  int birth_stop = 0;
  const TraceTarget target{{0}, TracePoint::born, [&birth_stop](pid_t child) {
                             siginfo_t info{};
                             if (::ptrace(PTRACE_GETSIGINFO, child, nullptr, &info) == 0) {
                               birth_stop = info.si_signo;
                             }
                           }};
  bool acted = false;
  const Outcome outcome = run_traced({BIRTH_SIGNAL_PATH, group.path()}, target, &acted);
  if (outcome.exit_code == 77) GTEST_SKIP() << "no clone3 into a cgroup here: " << outcome.err;
  ASSERT_TRUE(acted);
  EXPECT_EQ(birth_stop, SIGSTOP);
  EXPECT_EQ(outcome.exit_code, 0) << "the child did not get its SIGUSR1 (3), or " << outcome.err;
  EXPECT_EQ(outcome.survivors, 0);
}

}  // namespace
