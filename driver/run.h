// The run that every program shares: command line, seeded input, the timed
// sort, the result check, printing, the report line and the exit status.
// A program supplies only its storage and its sort (see run_program).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"
#include "driver/program.h"
#include "os/os.h"
#include "trace/trace.h"

// True when the sequence is nondecreasing and holds exactly size values.
// The walk stops once it has seen more than size values, so a sequence that
// never ends (a list with a cycle) is invalid rather than walked for ever.
template <class Sequence>
bool check_result(const Sequence& sequence, std::uint64_t size) {
  std::uint64_t count = 0;
  std::int32_t previous = 0;
  for (std::int32_t value : sequence) {
    if (count > 0 && value < previous) return false;
    if (++count > size) return false;
    previous = value;
  }
  return count > 0 && count == size;
}

// Appends "<value> " for each value to an output buffer that is written to
// standard output whenever it fills; a failed write raises an error.
class ValuePrinter {
 public:
  ValuePrinter();

  void add(std::int32_t value) {
    if (end_ - used_ < max_width) flush();
    used_ = format(used_, value);
  }
  // Writes the final newline and everything still buffered.
  void finish();

 private:
  static constexpr std::ptrdiff_t max_width = 12;  // "-2147483648 "
  static char* format(char* out, std::int32_t value);
  void flush();

  std::unique_ptr<char[]> buffer_;
  char* end_;
  char* used_;  // [buffer_, used_) holds text not yet written
};

// Each value followed by one space, then a newline, on standard output.
template <class Sequence>
void print_values(const Sequence& sequence) {
  ValuePrinter printer;
  for (std::int32_t value : sequence) printer.add(value);
  printer.finish();
}

// "STAT: program=<label> size=... depth=... min_size=... valid=... time=<%g> sec\n"
std::string format_report(std::string_view label, const Options& options, bool valid,
                          double seconds);
// Writes the report line to standard error; a line that cannot be written
// whole raises "write stderr: ...", so the run cannot end as a success.
void write_report(std::string_view label, const Options& options, bool valid, double seconds);

// "ERROR: <message>\n" on standard error.
void write_error(std::string_view message);

// The whole run of one program. Storage is constructed from the options and
// any further arguments given (that prepares room for size values), then:
//   storage.fill(generator)    stores the input in index order;
//   storage.sort(run)          sorts at depth 0 (run: the options and the
//                              trace, a SortRun) and returns a walkable result;
//   storage.check(result)      if the storage has it: check_result's flag;
//   storage.finish()           if the storage has it: before anything is
//                              written on the normal path.
// Storage is released when it goes out of scope: after the report on the
// normal path, before the error line when an exception unwinds. Children
// die with their parents, and a parent that unwinds kills its children, so
// once the orphans that come to this process are reaped no process of the
// run is left when the error line is written. A program started with
// SIGCHLD ignored has it restored to the default first, so that every wait
// can tell how its child ended.
template <class Storage, class... Context>
int run_program(int argc, char** argv, const Program& program, Context... context) {
  restore_child_signal();
  if (program.forks) adopt_orphans();
  // Opened once the options are known to be good, closed last: after every
  // other process of the run has ended and added its part.
  std::optional<TraceFile> trace;
  try {
    const Options options = parse_options(argc, argv, program.usage_name);
    trace.emplace(TraceFile::open_for_run());
    const SortRun run{options, &*trace};
    TraceBlock block(run.trace, 0);
    Storage storage(options, context...);
    InputGenerator generator(options.seed);
    {
      auto fill = block.span("fill", phase::input);
      storage.fill(generator);
    }
    const std::int64_t t0 = monotonic_ns();
    const auto sorted = storage.sort(run);
    const std::int64_t t1 = monotonic_ns();
    block.add("sort", phase::run, t0, t1);  // the interval the report gives
    // A storage may know a faster way to the same flag.
    bool valid = false;
    {
      auto check = block.span("check", phase::check);
      if constexpr (requires { storage.check(sorted); }) {
        valid = storage.check(sorted);
      } else {
        valid = check_result(sorted, options.size);
      }
    }
    if constexpr (requires { storage.finish(); }) storage.finish();
    auto output = block.span("output", phase::output);
    if (options.print) print_values(sorted);
    write_report(program.label, options, valid, static_cast<double>(t1 - t0) / 1e9);
    return valid ? 0 : 3;
  } catch (const std::exception& error) {
    if (program.forks) reap_descendants();
    write_error(error.what());
    return 1;
  }
}
