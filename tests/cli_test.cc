// The command line of every program: what each argument list prints and
// which status it ends with.
#include <gtest/gtest.h>

#include "tests/process_util.h"
#include "tests/programs.h"

namespace {

// The expected ending picks which checks a case gets. Both usage and report want status 0, but
// usage puts its text on standard output and leaves standard error empty, while report does the
// reverse. An error wants status 1 and an empty standard output.
enum class Expect { usage, error, report };

struct CliCase {
  std::vector<std::string> args;
  Expect expect;
  // Usage cases leave this empty because their switch branch never reads it.
  std::string text;  // the error message, or the report fields before " time="
};

// Several rows pin the order of checks. Ranges are checked after the whole list is parsed, so
// "--depth -1 --help" still prints usage, while "--bogus" stops before a later "--help". Depth is
// checked before size. An option takes the next argument as its value even if that looks like an
// option, and the last repeat wins. Numbers follow the standard conversions: "12abc" gives 12, and
// "-1" for a size wraps to 18446744073709551615, which is over the limit of 2147483648; the
// minimum size has no such limit and accepts it.
const CliCase cli_cases[] = {
    {{"--help"}, Expect::usage, ""},
    {{"-h"}, Expect::usage, ""},
    {{"--help", "--bogus"}, Expect::usage, ""},
    {{"--depth", "-1", "--help"}, Expect::usage, ""},
    {{"--size", "0", "-h"}, Expect::usage, ""},
    {{"--bogus", "--help"}, Expect::error, "unknown argument: --bogus"},
    {{""}, Expect::error, "unknown argument: "},
    {{"--size=5"}, Expect::error, "unknown argument: --size=5"},
    {{"-hn"}, Expect::error, "unknown argument: -hn"},
    {{"--size"}, Expect::error, "missing value for --size"},
    {{"-n"}, Expect::error, "missing value for -n"},
    {{"--print", "-d"}, Expect::error, "missing value for -d"},
    {{"--min-size"}, Expect::error, "missing value for --min-size"},
    {{"--seed"}, Expect::error, "missing value for --seed"},
    {{"--size", "abc"}, Expect::error, "stoull"},
    {{"--size", "--print"}, Expect::error, "stoull"},
    {{"-n", "18446744073709551616"}, Expect::error, "stoull"},
    {{"-m", ""}, Expect::error, "stoull"},
    {{"--depth", "2147483648"}, Expect::error, "stoi"},
    {{"-d", "-2147483649"}, Expect::error, "stoi"},
    {{"--depth", "x1"}, Expect::error, "stoi"},
    {{"--seed", "18446744073709551616"}, Expect::error, "stoul"},
    {{"--seed", "0x"}, Expect::report, "size=100000 depth=3 min_size=4096 valid=1"},
    {{"--seed", "seven"}, Expect::error, "stoul"},
    {{"--depth", "-1", "--size", "0"}, Expect::error, "depth must be non-negative"},
    {{"--size", "0"}, Expect::error, "size must be positive"},
    {{"--size", "2147483649"}, Expect::error, "size must be at most 2147483648"},
    {{"--size", "-1"}, Expect::error, "size must be at most 2147483648"},
    {{"--size", "12abc"}, Expect::report, "size=12 depth=3 min_size=4096 valid=1"},
    {{"--size", " \t+7"}, Expect::report, "size=7 depth=3 min_size=4096 valid=1"},
    {{"-n", "5", "--size", "9", "-d", "1", "-d", "2"}, Expect::report,
     "size=9 depth=2 min_size=4096 valid=1"},
    {{"-n", "3", "--min-size", "-1"}, Expect::report,
     "size=3 depth=3 min_size=18446744073709551615 valid=1"},
    {{"-n", "3", "-m", "0", "--depth", "2147483647"}, Expect::report,
     "size=3 depth=2147483647 min_size=0 valid=1"},
    {{"-n", "1", "--seed", "4294967296"}, Expect::report, "size=1 depth=3 min_size=4096 valid=1"},
};

class CommandLine : public testing::TestWithParam<ProgramUnderTest> {};

TEST_P(CommandLine, EachArgumentListGivesItsOutputAndStatus) {
  const ProgramUnderTest& program = GetParam();
  std::vector<std::vector<std::string>> commands;
  // All commands are gathered first so that run_all can run several at once. It stores each
  // outcome at its command's index, which is what lets the loop below pair outcomes[i] with
  // cli_cases[i]. A launch that throws becomes an outcome whose err starts with "run_all: ", so it
  // fails its own case and not the whole table.
  for (const CliCase& c : cli_cases) commands.push_back(command_of(program, c.args));
  const std::vector<Outcome> outcomes = run_all(commands);
  for (std::size_t i = 0; i < std::size(cli_cases); ++i) {
    const CliCase& c = cli_cases[i];
    std::string shown;
    // The brackets keep empty and blank arguments visible in a failure message: {""} shows as "[]
    // ".
    for (const auto& arg : c.args) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);
    const Outcome& outcome = outcomes[i];
    switch (c.expect) {
      case Expect::usage:
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, usage_of(program));
        EXPECT_EQ(outcome.err, "");
        break;
      case Expect::error:
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.out, "");
        // The whole stream is compared, so a second line or a usage hint after the error would
        // fail the case.
        EXPECT_EQ(outcome.err, "ERROR: " + c.text + "\n");
        break;
      case Expect::report:
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(is_report(outcome.err, report_head(program, c.text))) << outcome.err;
        break;
    }
  }
}

// Pins the default of each reported option, which the report cases above rely on for the options
// they leave out.
TEST_P(CommandLine, NoArgumentsRunsTheDefaults) {
  const ProgramUnderTest& program = GetParam();
  const Outcome outcome = run(command_of(program, {}));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(is_report(outcome.err,
                        report_head(program, "size=100000 depth=3 min_size=4096 valid=1")))
      << outcome.err;
}

// The label becomes part of the test name, so labels must be unique and hold only characters that
// GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(EveryProgram, CommandLine, testing::ValuesIn(standalone_programs),
                         [](const auto& info) { return info.param.label; });

}  // namespace

#ifdef FORKSORT_HAS_MPI
// Two ranks: the root and one child, every rank parsing the same arguments.
INSTANTIATE_TEST_SUITE_P(MpiJob, CommandLine, testing::Values(tarnwick_on(2)),
                         [](const auto& info) { return info.param.label; });
#endif
