// The built programs, for tests that run each of them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/process_util.h"

// TreeKind: the kinds of tree of program_fields.json.
#include "tests/tree_kind.h"

struct ProgramUnderTest {
  std::string path;
  std::string usage_name;             // "./corvail"
  std::string label;                  // "pipe"
  std::vector<std::string> launcher;  // words before the path, such as mpirun's
  // For the process trees: the context of a refused first fork, and the
  // root's error line when a child ends before its result is delivered
  // (a channel that ends early, or an empty slot or range).
  std::string first_fork = "fork";
  std::string lost_left = "unexpected EOF";
  std::string lost_right = "unexpected EOF";
  TreeKind kind = TreeKind::channel;
  std::string transfer;  // the call that moves its values, "" for none
  std::string channel;   // a channel tree's: "pipe" or "socket"; "" for others
};

// A program as the table of programs names it, with its fields of programs.json.
inline ProgramUnderTest program_of(const std::string& path, const std::string& name,
                                   const std::string& label, TreeKind kind,
                                   const std::string& transfer, const std::string& channel) {
  ProgramUnderTest program;
  program.path = path;
  program.usage_name = "./" + name;
  program.label = label;
  program.kind = kind;
  program.transfer = transfer;
  program.channel = channel;
  if (kind == TreeKind::segment || kind == TreeKind::shared) {
    program.first_fork = "fork left";
    program.lost_left = "left child failed";
    program.lost_right = "right child failed";
  } else if (kind == TreeKind::threads) {
    program.first_fork = "thread left";
  }
  return program;
}

// corvail, drenmoor, ... and built_programs, from programs.json.
#include "tests/program_table.h"

// The programs of the given kinds, in the order of programs.json.
inline std::vector<ProgramUnderTest> programs_of(std::initializer_list<TreeKind> kinds) {
  std::vector<ProgramUnderTest> found;
  for (const ProgramUnderTest& program : built_programs) {
    if (std::find(kinds.begin(), kinds.end(), program.kind) != kinds.end()) found.push_back(program);
  }
  return found;
}

// The programs whose transfer is the given one, in the order of programs.json.
inline std::vector<ProgramUnderTest> programs_moving_by(const std::string& transfer) {
  std::vector<ProgramUnderTest> found;
  for (const ProgramUnderTest& program : built_programs) {
    if (program.transfer == transfer) found.push_back(program);
  }
  return found;
}

// Every program that runs on its own (an MPI program needs mpirun), and
// those of them that are trees of processes.
inline const std::vector<ProgramUnderTest> standalone_programs =
    programs_of({TreeKind::channel, TreeKind::segment, TreeKind::shared, TreeKind::threads, TreeKind::baseline});
inline const std::vector<ProgramUnderTest> process_trees =
    programs_of({TreeKind::channel, TreeKind::segment, TreeKind::shared});
inline const std::vector<ProgramUnderTest> channel_trees = programs_of({TreeKind::channel});

// The command that runs program with args.
inline std::vector<std::string> command_of(const ProgramUnderTest& program,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = program.launcher;
  argv.push_back(program.path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

#ifdef FORKSORT_HAS_MPI
// A job of ranks ranks on this host alone, through the project's launcher:
// mpirun quiet about failures (standard error then holds only what rank 0
// writes), unbound like the fork trees, shared memory between ranks, and in
// a network namespace of its own as root.
inline std::vector<std::string> mpirun_prefix(int ranks) {
  std::vector<std::string> words;
  // Open MPI's own allocations outlive MPI_Finalize by design; LeakSanitizer
  // would report them as the program's.
  if (under_address_sanitizer()) words = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
  // The jobs' private folders, in a folder of the test binary's own.
  static const TempFolder jobs("onehost-test");
  words.insert(words.end(),
               {ONEHOST_PATH, "--np", std::to_string(ranks), "--dir", jobs.path(), "--"});
  return words;
}

inline ProgramUnderTest tarnwick_on(int ranks) {
  ProgramUnderTest job = tarnwick;
  job.launcher = mpirun_prefix(ranks);
  return job;
}
#endif

inline std::string usage_of(const ProgramUnderTest& program) {
  return "Usage: " + program.usage_name +
         " [--size N] [--depth D] [--min-size M] [--seed S] [--print]\n";
}

// The report line up to " time=", then a number exactly as %g prints it,
// then " sec" and the newline.
inline bool is_report(const std::string& err, const std::string& expected_head) {
  if (err.compare(0, expected_head.size(), expected_head) != 0) return false;
  const std::string tail = err.substr(expected_head.size());
  const std::string::size_type end = tail.find(" sec\n");
  if (end == std::string::npos || end + 5 != tail.size()) return false;
  const std::string number = tail.substr(0, end);
  char* parsed_end = nullptr;
  const double seconds = std::strtod(number.c_str(), &parsed_end);
  char reformatted[64];
  std::snprintf(reformatted, sizeof reformatted, "%g", seconds);
  return *parsed_end == '\0' && seconds >= 0 && number == reformatted;
}

inline std::string report_head(const ProgramUnderTest& program, const std::string& fields) {
  return "STAT: program=" + program.label + " " + fields + " time=";
}

#include <ostream>
inline void PrintTo(const ProgramUnderTest& program, std::ostream* os) { *os << program.label; }
