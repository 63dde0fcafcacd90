// Where the time of a run goes: a timeline of every process (and thread) of
// the tree, in the Trace Event Format that Perfetto and chrome://tracing
// open as they are.
//
// Tracing is off unless the environment variable FORKSORT_TRACE names a
// file. Then the root truncates that file and writes "[", every process of
// the tree adds the events of its part as one block when its part ends
// (complete events, "ph":"X", with ts and dur in microseconds of the
// monotonic clock, and its tree position as its name: "root", "L", "LR"),
// and the root closes the array once every other process has ended, so the
// file is one valid JSON array after the run, a failed one included. A file
// that cannot be opened turns tracing off, and one that cannot be written
// whole (a full file system) is removed: either way no file is there after
// the run, the run, its output and its status stay what they are, and
// nothing is written about it.
//
// So that no process of the tree waits on the file system while the sort is
// timed, the processes forked from the root (and its threads) put their
// blocks into memory that the root shares with them, and the root writes
// them all to the file when the run is over; a block that no longer fits
// there, or that a process which did not inherit that memory adds (an MPI
// rank), is appended to the file at once.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "os/os.h"

inline constexpr const char* trace_variable = "FORKSORT_TRACE";

// One phase as a process records it. Names and categories are string
// literals: the same addresses in every process forked from the root.
struct TraceEvent {
  const char* name;
  const char* category;
  std::int64_t child;  // the child position it concerns, or -1
  std::int64_t begin_ns;
  std::int64_t end_ns;
  // Of the phase, the time its thread was ready to run but had no CPU, or
  // -1 when the kernel does not say.
  std::int64_t ready_ns;
};

// The events of one process's (or thread's) part, as they are kept until
// the root writes them. A copying tree's part records eight (two hand
// downs, the merge's space, the wait, two takes, the merge, the settle);
// a part holds a few more, and an event beyond them is not kept but
// counted, and the part's own event says how many were dropped.
struct TracePart {
  static constexpr int max_events = 12;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::uint64_t position = 0;
  std::int64_t begin_ns = 0;
  std::int64_t end_ns = 0;
  std::int32_t count = 0;
  std::int32_t dropped = 0;  // events beyond max_events
  TraceEvent events[max_events] = {};
};

// The trace file of a run, as one process of it holds it.
class TraceFile {
 public:
  // The root's: truncates and opens the file FORKSORT_TRACE names and
  // writes the opening bracket; closes the array when destroyed. Off (no
  // descriptor) when the variable is unset or the file cannot be opened,
  // or cannot take the bracket (it is removed then).
  static TraceFile open_for_run();
  // A process that did not inherit the root's descriptor (an MPI rank):
  // appends to the file the root made, opening it on its first part.
  static TraceFile join_run();

  TraceFile(TraceFile&&) = default;
  TraceFile& operator=(TraceFile&&) = delete;
  ~TraceFile();

  bool on() const { return !path_.empty(); }
  // The open descriptor that a forked child must keep, or -1.
  int descriptor() const { return fd_.get(); }
  // Adds one part: into the shared memory while it has room, else as text
  // to the file in one write. A failed write removes the file.
  void add(const TracePart& part) const;

 private:
  TraceFile(std::string path, Fd fd, bool owner)
      : path_(std::move(path)), fd_(std::move(fd)), owner_(owner) {}
  // False when the text could not be written whole; the file is then
  // removed (where the path still names it).
  bool write_file(std::string_view text) const;
  bool put_in_memory(const TracePart& part) const;
  bool write_parts_in_memory() const;

  std::string path_;
  mutable Fd fd_;
  bool owner_ = false;
  std::unique_ptr<SharedMapping> parts_;  // the root's, shared with its tree
};

// The descriptor of a run's trace file that a forked child must keep: -1
// when the run is not traced (no file, or one that is off).
inline int descriptor_of(const TraceFile* trace) { return trace != nullptr ? trace->descriptor() : -1; }

// "root" for position 0, else the path from the root: L for a left child,
// R for a right one ("LR" is position 4).
std::string place_name(std::uint64_t position);

// The Trace Event text of one part: its name, its span, the end of the
// arrow from its parent, and its phases, each element followed by ",\n".
std::string format_part(const TracePart& part);

// What a phase was, for the timeline's colours and the table of where the
// time goes.
namespace phase {
inline constexpr const char* fork = "fork";
inline constexpr const char* transfer = "transfer";
inline constexpr const char* wait = "wait";
inline constexpr const char* local_sort = "local sort";
inline constexpr const char* merge = "merge";
inline constexpr const char* check = "check";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";
inline constexpr const char* run = "run";
}  // namespace phase

// The events of one process's (or thread's) part of the tree at a tree
// position, added to the trace when the block is destroyed. With no trace
// file, every call is one test and nothing else; with one, a phase costs
// two clock reads and a few stores, plus what says how long its thread was
// ready but had no CPU.
//
// That time comes from the scheduler's statistics (run_delay in
// /proc/thread-self/schedstat), which a block opens at the start of its
// first wait: opening them costs a new process tens of microseconds, which
// a wait hides; from then on a phase reads them at its end (and at its
// start when it does not follow another phase at once). Before that, a
// phase that never blocks (a sort, a merge, the run's own phases) gives its
// wall time less its thread's CPU time, which for such a phase is the time
// it was ready but not running (two reads of the CPU clock); a fork or a
// hand down before the first wait gives none.
class TraceBlock {
 public:
  TraceBlock(const TraceFile* file, std::uint64_t position);
  TraceBlock(const TraceBlock&) = delete;
  TraceBlock& operator=(const TraceBlock&) = delete;
  ~TraceBlock();

  // A phase from its construction to its destruction. `child` names the
  // child position it concerns, if any: a phase that starts a child is the
  // start of the flow arrow that ends where the child's part begins.
  class Span {
   public:
    Span(TraceBlock* block, const char* name, const char* category, std::int64_t child);
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();

   private:
    TraceBlock* block_;
    const char* name_;
    const char* category_;
    std::int64_t child_;
    std::int64_t begin_ns_ = 0;
    std::int64_t begin_cpu_ns_ = 0;
    std::int64_t begin_ready_ns_ = -1;
  };

  Span span(const char* name, const char* category, std::int64_t child = -1) {
    return Span(file_ != nullptr ? this : nullptr, name, category, child);
  }
  // A phase whose ends were read from the monotonic clock by the caller
  // (its time without a CPU unknown, unless given).
  void add(const char* name, const char* category, std::int64_t begin_ns, std::int64_t end_ns,
           std::int64_t child = -1, std::int64_t ready_ns = -1);

 private:
  std::int64_t ready_now() const { return ready_waiting_ns(schedstat_); }

  const TraceFile* file_;
  TracePart part_;
  Fd schedstat_;
  bool schedstat_tried_ = false;
  // The last phase's end: its reading of the statistics, and the clock
  // just after it.
  std::int64_t last_ready_ns_ = -1;
  std::int64_t last_end_ns_ = std::numeric_limits<std::int64_t>::min() / 2;
};
