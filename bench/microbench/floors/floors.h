// The floors of a run's critical path on this machine: what each kind of
// work on it costs when it is done alone, warm, by the mechanism the
// programs use, at the counts of values that a run of the given options
// holds at each level of its tree (floors.cc says what the program writes).
//
// Its rooms: the timing harness (harness.h); the starts, one figure each
// (starts.cc); and per level of the tree, one family of floors per file,
// each a list of LevelFloor entries: the transfers and hand downs
// (transfer_table.cc, the one table of the known transfers, each measured
// by a file of its mechanism: streams.cc, cross_memory.cc, copy.cc,
// memfd.cc), a
// child's begin (begins.cc), the sorts (sorts.cc) and the merges
// (merges.cc); the tree's levels and the run over them (levels.cc); the
// JSON (output.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"

// What --only names (every layout and transfer when it is not given): the
// floors of the others are null.
using Only = std::set<std::string, std::less<>>;

// --- The starts, one figure each (starts.cc) ---

// The starts of a run of these options: a fork of a process holding its
// values privately and of one holding them shared (and by level, alone and
// with its peers, null at the leaves' level, which does not fork, and where
// only asks for no in-place tree), a thread's start, a wake-up, an empty
// tree of the run's shape and the cost of a phase's stamps.
struct StartFloors {
  double fork_private;
  double fork_shared;
  std::vector<double> fork_shared_by_level;
  std::vector<double> fork_shared_with_peers;
  double thread_start;
  double wake;
  double empty_tree;
  double phase_cost;
};

StartFloors measure_starts(const Options& options, const std::vector<std::uint64_t>& counts,
                           const Only& only);

// Refuses (one line) a tree of counts whose processes at once the system
// could never hold: more than it has process numbers.
void refuse_impossible_tree(const std::vector<std::uint64_t>& counts);

// A tree's parent starting its two children back to back: fork() of each to
// the earlier of its first instruction and the parent's return from fork,
// of a process that holds `held` (touched).
double fork_pair(std::span<std::int32_t> held);
// A child's one byte on a pipe to its parent's return from the read it
// sleeps in.
double wake_up();
// A thread's creation to its first instruction.
double thread_start();
// A whole tree of `levels` levels below its root whose processes only start
// their children and wait for them. A refused fork anywhere in it raises
// one line that says so.
double empty_tree(int levels);
// What a traced phase's stamps cost: two reads of the clock and of the
// scheduler's statistics.
double phase_cost();

// --- The machine's own costs as a tree meets them (machine.cc) ---

// A wake-up of a CPU idle for each of idle_ms (a parent asleep on its CPU
// while its child slept that long on another, to its return from read), a
// fork by a busy parent whose child lands on a CPU idle as long (fork() to
// the child's first instruction), the same fork back to back, and the first
// touch of new memory in seconds a MiB, warm and `pause` seconds after a
// process of the run freed as much.
struct MachineFloors {
  std::vector<double> idle_ms;
  std::vector<double> wake_after_idle;
  std::vector<double> start_after_idle;
  double start_warm;
  double pause;
  double touch_warm;
  double touch_after_pause;
};

MachineFloors measure_machine(double pause_seconds);

// --- The floors by level ---

// The work of one level: its count of values, its first values (a slice of
// the input), their two halves sorted (for the array merges) and the size
// of the first half.
struct LevelWork {
  std::uint64_t count;
  std::span<const std::int32_t> values;
  std::span<const std::int32_t> sorted_halves;
  std::size_t first;
};

// The levels a field is measured at, where a least path takes it (null
// elsewhere).
enum class Taken {
  below_root,  // the transfers into a level, and a child's begin there
  leaves,      // the leaves' level, and drenmoor's last level of slots
  root,        // the root's level only
  above_leaves,  // the merges
};

// One figure by level: its name in the output, what of --only it needs,
// where it is measured, whether it has a figure with peers too (2^(l -
// shift) of them at level l), and how to measure it on a level's work,
// with `values` the values of this measurement (the level's, or a peer's
// slice of the input).
struct LevelFloor {
  std::string name;
  std::vector<std::string_view> needs;
  Taken taken;
  bool peers;
  int shift;
  std::function<double(const LevelWork&, std::span<const std::int32_t> values)> measure;
};

// Each family's fields, in the order the output lists them.
std::vector<LevelFloor> transfer_floors();  // transfer_table.cc
std::vector<LevelFloor> begin_floors();     // begins.cc
std::vector<LevelFloor> sort_floors();      // sorts.cc
std::vector<LevelFloor> merge_floors();     // merges.cc

// --- The transfers, one measuring function each for transfer_table.cc ---

// Between two running processes, and into a child forked for it.
double pipe_transfer(std::span<const std::int32_t> values);  // streams.cc
double socket_transfer(std::span<const std::int32_t> values);
double tcp_transfer(std::span<const std::int32_t> values);
double vmsplice_transfer(std::span<const std::int32_t> values);
double pipe_hand_down(std::span<const std::int32_t> values);
double socket_hand_down(std::span<const std::int32_t> values);
double tcp_hand_down(std::span<const std::int32_t> values);
double vmsplice_hand_down(std::span<const std::int32_t> values);
double cross_memory_transfer(std::span<const std::int32_t> values);  // cross_memory.cc
double memcpy_transfer(std::span<const std::int32_t> values);        // copy.cc
double memfd_transfer(std::span<const std::int32_t> values);         // memfd.cc

// --- The tree and the run over its levels (levels.cc) ---

// The counts of values of the tree a run of options forks, level by level
// along its first path (plan_split's halves), the root's first.
std::vector<std::uint64_t> level_counts(const Options& options);

// A field's figures by level, alone and with peers (NaN where unmeasured).
struct LevelFigures {
  std::vector<double> alone;
  std::vector<double> with_peers;
};

// Every field measured at each level of counts on input, as only asks.
std::vector<LevelFigures> measure_levels(const std::vector<LevelFloor>& fields,
                                         const std::vector<std::uint64_t>& counts,
                                         std::span<const std::int32_t> input, const Only& only);

// --- The output (output.cc) ---

// A figure the run's least path does not take.
double unmeasured();

// The one JSON object the program writes.
std::string floors_json(const Options& options, const std::vector<std::uint64_t>& counts,
                        const StartFloors& starts, const std::vector<LevelFloor>& fields,
                        const std::vector<LevelFigures>& figures);
// The machine's figures, as the JSON object's further members (each led by
// a comma).
std::string machine_json(const MachineFloors& machine);
