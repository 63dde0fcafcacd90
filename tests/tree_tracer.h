// Runs a built program with every process of its tree traced by ptrace, so
// that a fault lands on one chosen process at one chosen moment, whatever
// the load.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/process_util.h"

// A moment in the life of one process of a traced run's tree.
enum class TracePoint {
  born,     // created, before it has run a single instruction of its own
  forking,  // its first fork has just created a child (which is held at birth)
  exiting,  // entering exit: its work is done and delivered, its status not yet set
  calling,  // entering the system call TraceTarget::call, the first time it does
};

// Which process a traced run acts on, and when. `path` leads from the started
// process through its children in creation order: {} is the started process,
// {0} its first (left) child, {1} its second, {0, 1} the left child's second.
struct TraceTarget {
  std::vector<int> path;
  TracePoint at = TracePoint::born;
  // Runs while the target and the process that created it are held still;
  // the default kills the target.
  std::function<void(pid_t target)> act;
  long call = -1;  // the system call number, for TracePoint::calling
};

// Runs argv with every process of its tree traced, and acts on the target
// exactly when it reaches its point, so a fault lands at the same place at any
// load. Every other process runs as usual, signals included. Returns once the
// whole tree has ended; meant for runs whose output fits in a pipe's buffer.
// `acted` tells whether the target was reached.
Outcome run_traced(const std::vector<std::string>& argv, const TraceTarget& target,
                   bool* acted = nullptr, const LaunchOptions& options = {});
