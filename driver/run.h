// The run that every program shares: command line, seeded input, the timed
// sort, the result check (driver/check.h), printing (driver/print.h), the
// report line (driver/report.h) and the exit status. A program supplies
// only its storage and its sort (see run_program).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include "driver/check.h"
#include "driver/input.h"
#include "driver/options.h"
#include "driver/print.h"
#include "driver/program.h"
#include "driver/report.h"
#include "os/os.h"
#include "trace/trace.h"

// The whole run of one program. Storage is constructed from the options and
// any further arguments given (that prepares room for size values), then:
//   storage.fill(generator)       stores the input in index order;
//   storage.sort(run)             sorts at depth 0 (run: the options and the
//                                 trace, a SortRun) and returns a walkable
//                                 result;
//   storage.check_result(result)  if the storage has it: check_result's flag
//                                 by a faster way (else check_result walks);
//   storage.finish()              if the storage has it: before anything is
//                                 written on the normal path.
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
      if constexpr (requires { storage.check_result(sorted); }) {
        valid = storage.check_result(sorted);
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
