// The run's parameters as the command line gives them, and the parser that
// fills them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TraceFile;

// Largest number of values a run accepts: node indices are signed 32-bit.
inline constexpr std::uint64_t max_size = std::uint64_t{1} << 31;

struct Options {
  std::uint64_t size = 100000;
  std::int32_t depth = 3;
  std::uint64_t min_size = 4096;
  std::uint32_t seed = 1337;
  bool print = false;
};

// What a sort runs with: the options, and the run's trace file (none when
// the run is not traced; see trace/trace.h), which the run opens once the
// options are known to be good.
struct SortRun : Options {
  const TraceFile* trace = nullptr;
};

// Parses argv[1..argc-1]. "--help" writes the usage line for usage_name to
// standard output and exits the process with status 0 (a usage line that
// cannot be written raises an error instead); every other problem raises an
// exception of the std::exception family.
Options parse_options(int argc, char** argv, std::string_view usage_name);

// The usage line, newline included.
std::string usage_line(std::string_view usage_name);
