// A stand-in program for the tests of bench/compare whose memory is known:
// its child touches --size MiB, holds them for --depth milliseconds and
// ends; then the program writes a valid report line for the options given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 9) return 2;
  const unsigned long mib = std::strtoul(argv[2], nullptr, 10);
  const long hold_ms = std::strtol(argv[4], nullptr, 10);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    const std::size_t bytes = mib << 20U;
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) ::_exit(1);
    std::memset(block, 1, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    ::_exit(block[bytes / 2] == 1 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || status != 0) return 1;
  std::fprintf(stderr, "STAT: program=fake size=%s depth=%s min_size=%s valid=1 time=0.5 sec\n",
               argv[2], argv[4], argv[6]);
  return 0;
}
