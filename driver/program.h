// Which program a run is: its name and the label of its report line, as
// programs.json gives them. CMake defines both for a program's main.cc, so
// that no program repeats what the list says.
#pragma once

#include <string_view>

struct Program {
  std::string_view usage_name;  // "./corvail"
  std::string_view label;       // "pipe"
  // Whether the run forks a tree of its own, whose orphans it then reaps.
  // A program that forks nothing (an MPI rank) must not wait for processes
  // that others started (the MPI singleton's helper lives until the end).
  bool forks = true;
};

#if defined(FORKSORT_PROGRAM) && defined(FORKSORT_LABEL)
// The program this main.cc is built into.
inline constexpr Program this_program{"./" FORKSORT_PROGRAM, FORKSORT_LABEL};
#endif
