/*
 * Checks the generator's exact values, option parsing, the result check, the report text, printing
 * and whole runs of run_program. Functions that only compute are called directly. Code that writes
 * to descriptors 1 and 2 runs in a forked child, whose output comes back through temporary files
 * and whose exit status comes from waitpid, together in a ChildRun. The run tests give run_program
 * small storages, one whose sort leaves the input unsorted and one whose fill throws, so the
 * invalid path and the error path both show in the captured text.
 */
#include <climits>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/run.h"

namespace {

// Starts a new generator on each call, so the result depends on the seed and count alone.
std::vector<std::int32_t> first_values(std::uint32_t seed, int count) {
  InputGenerator generator(seed);
  std::vector<std::int32_t> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(generator.next());
  return values;
}

// Pins the mapping itself: a change to the range, the rejection threshold or the number of draws
// per value shows up here.
TEST(InputGenerator, FirstTenValuesOfKnownSeeds) {
  EXPECT_EQ(first_values(1337, 10),
            (std::vector<std::int32_t>{-47595065, 12105951, -68263205, -44374697, 8616136,
                                       -8136622, -93205722, -35799892, -52922245, 3678564}));
  EXPECT_EQ(first_values(0, 10),
            (std::vector<std::int32_t>{18568923, 43037873, 68853149, 20552674, 71589124,
                                       69450348, -15269041, 24712739, 29178823, -23123658}));
}

// The fourth product's low 32 bits, 56358120, lie below next()'s threshold of 94967275, so next()
// discards that draw and takes another.
TEST(InputGenerator, RejectsTheFourthDrawOfSeed1337) {
  std::mt19937 engine(1337);
  engine.discard(3);
  const std::uint32_t fourth = static_cast<std::uint32_t>(engine());
  EXPECT_EQ(fourth, 913057000u);
  EXPECT_EQ(static_cast<std::uint32_t>(std::uint64_t{fourth} * 200000001u), 56358120u);
  // The fourth value therefore comes from the fifth draw.
  const std::uint64_t fifth = std::uint64_t{static_cast<std::uint32_t>(engine())} * 200000001u;
  // The product's high 32 bits run from 0 to 200000000; subtracting 100000000 centres them on
  // zero.
  EXPECT_EQ(first_values(1337, 4)[3], -100000000 + static_cast<std::int64_t>(fifth >> 32));
}

TEST(InputGenerator, ValuesStayInRange) {
  InputGenerator generator(99);
  for (int i = 0; i < 200000; ++i) {
    const std::int32_t value = generator.next();
    ASSERT_GE(value, -100000000);
    ASSERT_LE(value, 100000000);
  }
}

// Takes args by value because argv points into its strings. The pointers are gathered only after
// the program name is inserted, since an insertion can move the strings.
Options parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./corvail");
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& arg : args) argv.push_back(arg.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), "./corvail");
}

// The number parsers skip leading space, accept a sign and stop at the first character that is no
// digit, so " +12abc" gives 12. "-1" wraps to 2^64-1, and the seed keeps its low 32 bits:
// 4294967297 becomes 1.
TEST(ParseOptions, FillsEveryFieldAndKeepsTheLastOfRepeats) {
  const Options defaults = parse({});
  EXPECT_EQ(defaults.size, 100000u);
  EXPECT_EQ(defaults.depth, 3);
  EXPECT_EQ(defaults.min_size, 4096u);
  EXPECT_EQ(defaults.seed, 1337u);
  EXPECT_FALSE(defaults.print);
  const Options options =
      parse({"-n", "5", "--size", " +12abc", "-d", "0", "--depth", "7", "-m", "9", "--min-size",
             "-1", "--seed", "4294967297", "--print"});
  EXPECT_EQ(options.size, 12u);
  EXPECT_EQ(options.depth, 7);
  EXPECT_EQ(options.min_size, 18446744073709551615u);
  EXPECT_EQ(options.seed, 1u);
  EXPECT_TRUE(options.print);
  EXPECT_EQ(parse({"--seed", "4294967296"}).seed, 0u);
}

// Each number is one past its type's limit: 2^31 for the depth, 2^64 for the seed.
TEST(ParseOptions, ErrorsBelongToTheStandardFamily) {
  EXPECT_THROW(parse({"--size", "abc"}), std::invalid_argument);
  EXPECT_THROW(parse({"--depth", "2147483648"}), std::out_of_range);
  EXPECT_THROW(parse({"--seed", "18446744073709551616"}), std::out_of_range);
  EXPECT_THROW(parse({"--bogus"}), std::runtime_error);
}

TEST(CheckResult, NondecreasingAndCompleteOnly) {
  using V = std::vector<std::int32_t>;
  EXPECT_TRUE(check_result(V{1, 2, 2, 3}, 4));
  EXPECT_TRUE(check_result(V{-5}, 1));
  // An empty sequence is invalid even when zero values are expected.
  EXPECT_FALSE(check_result(V{}, 0));
  EXPECT_FALSE(check_result(V{1, 3, 2}, 3));
  EXPECT_FALSE(check_result(V{1, 2, 3}, 4));
  EXPECT_FALSE(check_result(V{1, 2, 3}, 2));
}

struct ReportCase {
  double seconds;
  const char* text;
};

// %g drops trailing zeros and changes to an exponent below 0.0001 or from 1e+06 up, hence the mix
// of forms.
TEST(FormatReport, PiecesInOrderWithSixSignificantDigits) {
  const Options options{100000, 3, 4096, 1337, false};
  for (const ReportCase& c : {ReportCase{0.0123456789, "0.0123457"}, ReportCase{1.5e-05, "1.5e-05"},
                              ReportCase{12.25, "12.25"}, ReportCase{0.0001, "0.0001"},
                              ReportCase{1234567.0, "1.23457e+06"}, ReportCase{2.0, "2"}}) {
    EXPECT_EQ(format_report("pipe", options, true, c.seconds),
              std::string("STAT: program=pipe size=100000 depth=3 min_size=4096 valid=1 time=") +
                  c.text + " sec\n");
  }
  const Options large{18446744073709551615u, 2147483647, 18446744073709551615u, 0, false};
  EXPECT_EQ(format_report("shm", large, false, 0.5),
            "STAT: program=shm size=18446744073709551615 depth=2147483647 "
            "min_size=18446744073709551615 valid=0 time=0.5 sec\n");
}

// What a function run in a child process wrote and how the child ended.
struct ChildRun {
  // Stays -1 unless the child exits normally; a child ended by a signal has no exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// Rewinds first because the child's writes moved the file offset that both processes share. Closes
// the file, so each stream can be read only once.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Runs body in a forked child with standard output and error in files; the
// child exits with body's result.
ChildRun run_in_child(const std::function<int()>& body) {
  // Opened before the fork so that parent and child hold the same open files.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fileno(out), 1);
    ::dup2(fileno(err), 2);
    // _exit skips the exit handlers and stream buffers inherited from the test process. Text still
    // in a buffered stream would be lost, but the output tested here goes through write_all or the
    // unbuffered stderr.
    _exit(body());
  }
  ChildRun result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = contents(out);
  result.err = contents(err);
  return result;
}

// A storage whose sort returns its values in storage order, unsorted, and
// which says on standard error when it is released.
struct UnsortedStorage {
  std::vector<std::int32_t> values;
  explicit UnsortedStorage(const Options& options) : values(options.size) {}
  ~UnsortedStorage() { std::fputs("released\n", stderr); }
  void fill(InputGenerator& generator) { fill_values(values, generator); }
  std::vector<std::int32_t> sort(const Options&) { return values; }
};

// Its fill hides the base's without being virtual, which is enough because run_program calls it on
// the concrete type.
struct RefusingStorage : UnsortedStorage {
  explicit RefusingStorage(const Options& options) : UnsortedStorage(options) {}
  void fill(InputGenerator&) { throw std::runtime_error("fill refused"); }
};

// forks keeps its default of true, so run_program also adopts orphans, a change to the process
// that stays inside the forked child.
const Program test_program{"./test", "test"};

// run_program over Storage with these arguments, in a child process.
template <class Storage>
ChildRun run_program_in_child(std::vector<std::string> args) {
  return run_in_child([&args] {
    args.insert(args.begin(), "./test");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run_program<Storage>(static_cast<int>(args.size()), argv.data(), test_program);
  });
}

// The third value is smaller than the second, so check_result returns false and run_program
// returns 3 after printing.
TEST(RunProgram, UnsortedResultIsPrintedReportedInvalidAndEndsWithThree) {
  const ChildRun result = run_program_in_child<UnsortedStorage>({"--size", "3", "--print"});
  EXPECT_EQ(result.status, 3);
  // The first three values of seed 1337, in input order.
  EXPECT_EQ(result.out, "-47595065 12105951 -68263205 \n");
  // The elapsed time differs from run to run, so only the text before and after it is compared.
  const std::string head = "STAT: program=test size=3 depth=3 min_size=4096 valid=0 time=";
  EXPECT_EQ(result.err.compare(0, head.size(), head), 0) << result.err;
  // The 14 characters are " sec\n" (5) and "released\n" (9), which puts the storage's release
  // after the report.
  EXPECT_EQ(result.err.substr(result.err.size() - 14), " sec\nreleased\n") << result.err;
}

// Unwinding out of the try block destroys the storage before the handler writes its line.
TEST(RunProgram, StorageIsReleasedBeforeTheErrorLine) {
  const ChildRun result = run_program_in_child<RefusingStorage>({"--size", "3", "--print"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "released\nERROR: fill refused\n");
}

// Widest values that fill the print buffer to its last byte before the
// final newline: 4 bytes of zeros, then 87381 items of 12 bytes make 2^20.
TEST(PrintValues, WidestValuesFillingTheBufferExactly) {
  std::vector<std::int32_t> values(87383, INT_MIN);
  values[0] = values[1] = 0;
  const ChildRun result = run_in_child([&values] {
    print_values(values);
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  std::string expected = "0 0 ";
  for (int i = 0; i < 87381; ++i) expected += "-2147483648 ";
  expected += '\n';
  // Compared as a bool so that a mismatch prints a byte count and not a megabyte of text.
  EXPECT_TRUE(result.out == expected) << "printed " << result.out.size() << " bytes";
}

}  // namespace
