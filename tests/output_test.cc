// What --print writes, and that every way of running a sort writes the same.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

// Reading stops silently at the first token that is not a number or does not fit, so callers must
// check the count as well. The blank and newline that end the output are skipped: "-5 7 \n" gives
// -5 and 7.
std::vector<long long> parse_values(const std::string& out) {
  std::vector<long long> values;
  std::istringstream stream(out);
  long long value;
  while (stream >> value) values.push_back(value);
  return values;
}

// These tests start the program's path directly, with no launcher in front.
class Printing : public testing::TestWithParam<ProgramUnderTest> {};

TEST_P(Printing, TenValuesOfTheDefaultSeed) {
  const Outcome outcome = run({GetParam().path, "--size", "10", "--print"});
  EXPECT_EQ(outcome.exit_code, 0);
  // The literal pins the generator, the default seed and the format at once, including the blank
  // after the last value. A change to how input is generated has to update it.
  EXPECT_EQ(outcome.out,
            "-93205722 -68263205 -52922245 -47595065 -44374697 -35799892 -8136622 3678564 "
            "8616136 12105951 \n");
  EXPECT_TRUE(is_report(outcome.err, report_head(GetParam(), "size=10 depth=3 min_size=4096 valid=1")));
}

TEST_P(Printing, DefaultRunSortsTheKnownInput) {
  const Outcome outcome = run({GetParam().path, "--print"});
  ASSERT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(outcome.out.back(), '\n');
  const std::vector<long long> values = parse_values(outcome.out);
  // Fatal on a mismatch, because front() and back() below need a non-empty vector.
  ASSERT_EQ(values.size(), 100000u);
  EXPECT_EQ(values.front(), -99997994);
  EXPECT_EQ(values.back(), 99998067);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  // Counts equal neighbours, so a value that occurs three times adds 2. Order and size alone would
  // not notice a sort that overwrote one value with a copy of another; this count helps to catch
  // that.
  int repeated = 0;
  for (std::size_t i = 1; i < values.size(); ++i) repeated += values[i] == values[i - 1];
  EXPECT_EQ(repeated, 28);
}

TEST_P(Printing, ValuesPrecedeTheReportOnOneStream) {
  LaunchOptions options;
  // With both streams on one pipe, the bytes arrive in the order they were written. The first
  // newline ends the values, and the rest must be the report.
  options.merge_stderr = true;
  const Outcome outcome = run({GetParam().path, "--print", "--size", "3"}, options);
  EXPECT_EQ(outcome.exit_code, 0);
  const auto newline = outcome.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(parse_values(outcome.out.substr(0, newline)).size(), 3u);
  EXPECT_TRUE(is_report(outcome.out.substr(newline + 1),
                        report_head(GetParam(), "size=3 depth=3 min_size=4096 valid=1")))
      << outcome.out;
}

// A report line that cannot be written leaves nothing to say why, but the
// run must not end as a success.
TEST_P(Printing, UnwritableReportLineEndsWithOne) {
  LaunchOptions options;
  // /dev/full opens normally but fails every write with ENOSPC, whereas the second run below
  // starts with descriptor 2 closed.
  options.stderr_path = "/dev/full";
  EXPECT_EQ(run({GetParam().path, "--size", "1000"}, options).exit_code, 1);
  options.stderr_path.clear();
  options.close_stderr = true;
  EXPECT_EQ(run({GetParam().path, "--size", "1000"}, options).exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, Printing, testing::ValuesIn(standalone_programs),
                         [](const auto& info) { return info.param.label; });

// What a run writes on standard output when that cannot be written: an
// error, never a success.
struct UnwritableCase {
  // Becomes the end of the test name, so it must stay a plain identifier.
  const char* name;
  std::vector<std::string> args;
};

// One case for each kind of text a run writes to standard output.
const UnwritableCase unwritable_cases[] = {
    {"PrintedValues", {"--size", "1000", "--print"}},
    {"UsageLine", {"--help"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnwritableCase. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutput
    : public testing::TestWithParam<std::tuple<ProgramUnderTest, UnwritableCase>> {};

TEST_P(UnwritableOutput, IsAnErrorNotASuccess) {
  const auto& [program, c] = GetParam();
  LaunchOptions options;
  options.stdout_path = "/dev/full";
  const Outcome outcome = run(command_of(program, c.args), options);
  EXPECT_EQ(outcome.exit_code, 1);
  // An exact match also shows that no report line follows the error.
  EXPECT_EQ(outcome.err, std::string("ERROR: write stdout: ") + std::strerror(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, UnwritableOutput,
                         testing::Combine(testing::ValuesIn(standalone_programs),
                                          testing::ValuesIn(unwritable_cases)),
                         [](const auto& info) {
                           // Joins both labels, since the program's label alone would repeat for
                           // each unwritable case.
                           return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
                         });

// The same seed and size give byte-identical output from every program at
// every depth and minimum size, and report lines that differ only in the
// label and the time.
TEST(SameInputSameOutput, AcrossProgramsDepthsAndMinimumSizes) {
  for (const char* size : {"1", "2", "3", "7", "1000", "100000"}) {
    // Reset for each size, because the seed is fixed and so the size alone decides the values. The
    // first run, at depth 0 and minimum size 0, sets the reference for the other depths, minimum
    // sizes and programs.
    std::string expected;
    for (const char* depth : {"0", "1", "3", "12"}) {
      for (const char* min_size : {"0", "1", "4096", "100000"}) {
        const std::vector<std::string> args{"--size", size, "--depth", depth, "--min-size", min_size,
                                            "--seed", "77", "--print"};
        SCOPED_TRACE(testing::Message() << "size " << size << " depth " << depth << " min " << min_size);
        const std::string fields = std::string("size=") + size + " depth=" + depth + " min_size=" +
                                   min_size + " valid=1";
        for (const ProgramUnderTest& program : standalone_programs) {
          std::vector<std::string> argv{program.path};
          argv.insert(argv.end(), args.begin(), args.end());
          const Outcome outcome = run(argv);
          // Fatal, so that a failed run's output can't become the reference.
          ASSERT_EQ(outcome.exit_code, 0) << program.label << ": " << outcome.err;
          if (expected.empty()) expected = outcome.out;
          // Compared inside EXPECT_TRUE so that a mismatch doesn't dump up to 100000 values twice.
          EXPECT_TRUE(outcome.out == expected) << program.label << " printed other values";
          EXPECT_TRUE(is_report(outcome.err, report_head(program, fields))) << outcome.err;
        }
      }
    }
  }
}

}  // namespace
