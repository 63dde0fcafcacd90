// The floors of a run's critical path on this machine: what each kind of
// work on it costs when it is done alone, warm, by the mechanism the
// programs use, at the counts of values that a run of the given options
// holds at each level of its tree.
//
//   build/release/floors --size 10000000 --depth 3 --min-size 4096 --seed 1337
//   build/release/floors --only copy,list,pipe --size 100000
//
// writes one JSON object to standard output: seconds, each the lower quartile
// of enough repetitions (at least 3 and 0.05 s of them; of 3, the least), of
//   fork_private  fork() of a process holding 4 bytes per value privately,
//                 to the earlier of the child's first instruction and the
//                 parent's return from fork (where a trace's start ends on
//                 the critical path: in the child once it runs, else in
//                 the parent);
//   fork_shared   the same with the values in a shared mapping (an in-place
//                 tree's), which a fork does not copy (and per level as
//                 fork.shared, where the tree forks, with its peers: the
//                 2^l processes of level l fork at once in an in-place tree);
//   thread_start  a thread's creation to its first instruction;
//   wake          a child's one byte on a pipe (its word that it is done)
//                 to its parent's return from the read it sleeps in;
//   phase_cost    what a traced phase's two stamps cost (the clock and the
//                 scheduler's statistics, each read twice): the resolution
//                 of a trace;
//   empty_tree    a whole tree of the run's shape whose processes only
//                 start their children and wait for them;
//   idle_ms, wake_after_idle, start_after_idle, start_warm
//                 the machine's own: a wake-up of a CPU idle for each span
//                 of idle_ms (milliseconds), a fork (its parent busy) whose
//                 child lands on a CPU idle as long, and the same fork back
//                 to back, warm;
//   pause, touch_warm, touch_after_pause
//                 a first touch of new memory, seconds a MiB, warm and
//                 `pause` seconds (--pause-ms, 0 when not given: the pause
//                 the runs leave between them) after as much was freed;
//                 none of these seven with --no-machine;
// and per level l (levels[l] values, level 0 the root's), where a least
// path takes it (null elsewhere):
//   transfer.<m>  levels[l] values from one running process to another by
//                 mechanism m: "pipe" (write/read of a value batch through a
//                 pipe sized as the programs size it), "socket" (the same
//                 over a socketpair), "vmsplice" (the batch spliced into a
//                 pipe, read by the other), "cma" (process_vm_readv of the
//                 other's values), "memcpy" (the physical floor: one copy);
//   hand_down.<m> the same for m in "pipe", "socket", "vmsplice", into a
//                 child forked for it, from the parent's return from fork:
//                 the child needs a CPU and new memory for the batch;
//   begin.<k>     an in-place tree's child, for k in "list" (drenmoor's
//                 nodes) and "in_place" (mmapsort's values), from its
//                 parent's return from fork to its first instruction once
//                 it has mapped its region of the level's values;
//   sort.<k>      the kernel's local sort of the level's first values, alone
//                 in one process: "copy" (into a new array, as copying
//                 trees sort), "in_place" (mmapsort, threadsort), "list"
//                 (a run of consecutive nodes, as drenmoor's leaves); and
//                 "stable" (std::stable_sort, for reference);
//   merge.<k>     the merge of two sorted halves of the level's values as
//                 the programs lay them out: "copy" (two arrays into a new
//                 one), "in_place" (neighbouring ranges), "list" (two sorted
//                 lists whose nodes lie as a child's sort leaves them);
//                 "read" (one sequential read of the same bytes, the
//                 physical floor of an array merge; "read_list" of a list's);
//   peers.<f>     for fork.shared and each transfer, hand down, begin, sort and merge field f, the
//                 same work done by as many processes at once as a tree of
//                 the run's shape does it at that level (2^l merges at level
//                 l, 2^(l-1) transfers into level l, 2^l leaves' sorts; at
//                 most 64), on the CPUs this program may use: the median of
//                 their figures.
// Every figure is a process's own time: the time it was ready to run but
// had no CPU (run_delay) is left out, as a trace leaves it out of a phase.
// Beside them, max_peers, and segment_levels: the most levels drenmoor's
// slot table lets its tree split, which a segment tree's path follows.
// --only LIST (layouts copy, in_place, list, stable; transfers) measures
// those alone: the other fields are null; a name it does not know is
// refused. A tree of more processes at once than the system can number is
// refused before anything is measured; a fork refused while the floors run
// ends the program with one line. Either way it exits with status 1, as for
// any other error, once every process it started has been ended and reaped.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/transfers.h"
#include "driver/input.h"
#include "driver/options.h"
#include "driver/report.h"
#include "os/os.h"

namespace {

// The layouts of the kernel's sorts and merges that --only may name beside
// the transfers.
constexpr std::string_view layouts[] = {"copy", "in_place", "list", "stable"};

bool known_name(std::string_view name) {
  for (const std::string_view layout : layouts) {
    if (name == layout) return true;
  }
  for (const std::string_view transfer : known_transfers) {
    if (name == transfer) return true;
  }
  return false;
}

std::string known_names() {
  std::string text;
  for (const std::string_view layout : layouts) text += (text.empty() ? "" : ", ") + std::string(layout);
  for (const std::string_view transfer : known_transfers) text += ", " + std::string(transfer);
  return text;
}

// Adds the names of one --only list, refusing one that is not known.
void add_names(std::string_view list, Only& only) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!known_name(name)) {
      throw std::invalid_argument("--only: unknown '" + std::string(name) + "' (known: " +
                                  known_names() + ")");
    }
    only.emplace(name);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

// The values of --only (every layout and transfer when it is not given),
// taken out of the arguments that the options' parser reads.
Only take_only(int& argc, char** argv) {
  Only only;
  bool given = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--only") {
      if (i + 1 >= argc) throw std::invalid_argument("--only needs a list");
      given = true;
      add_names(argv[++i], only);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  if (!given) {
    for (const std::string_view layout : layouts) only.emplace(layout);
    for (const std::string_view transfer : known_transfers) only.emplace(transfer);
  }
  return only;
}

// Whether --no-machine was given (the machine's own figures left out: a
// sweep takes them once a configuration, and each costs seconds of idle
// spans), taken out of the arguments that the options' parser reads.
bool take_no_machine(int& argc, char** argv) {
  bool given = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--no-machine") {
      given = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return given;
}

// The value of --pause-ms in seconds (0 when not given), taken out of the
// arguments that the options' parser reads.
double take_pause(int& argc, char** argv) {
  double pause = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--pause-ms") {
      if (i + 1 >= argc) throw std::invalid_argument("--pause-ms needs a number");
      const std::string text = argv[++i];
      std::size_t used = 0;
      double milliseconds = -1;
      try {
        milliseconds = std::stod(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != text.size() || !(milliseconds >= 0 && milliseconds <= 60000)) {
        throw std::invalid_argument("--pause-ms: '" + text + "' is no pause of 0 to 60000 ms");
      }
      pause = milliseconds / 1000;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return pause;
}

// Every field by level, family by family, in the order of the output.
std::vector<LevelFloor> level_fields() {
  std::vector<LevelFloor> fields;
  for (std::vector<LevelFloor> (*family)() : {transfer_floors, begin_floors, sort_floors, merge_floors}) {
    for (LevelFloor& field : family()) fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  // Every process the floors start is theirs to end before they exit.
  const OwnTree tree;
  try {
    const Only only = take_only(argc, argv);
    const double pause = take_pause(argc, argv);
    const bool no_machine = take_no_machine(argc, argv);
    const Options options = parse_options(argc, argv, "./floors");
    const std::vector<std::uint64_t> counts = level_counts(options);
    refuse_impossible_tree(counts);
    const StartFloors starts = measure_starts(options, counts, only);
    // The machine's own while this process holds no input, as the starts.
    const MachineFloors machine = no_machine ? MachineFloors{} : measure_machine(pause);
    const std::vector<std::int32_t> input = generate_input(options.size, options.seed);
    const std::vector<LevelFloor> fields = level_fields();
    const std::vector<LevelFigures> figures = measure_levels(fields, counts, input, only);
    std::string out = floors_json(options, counts, starts, fields, figures);
    if (!no_machine) out.insert(out.rfind('}'), machine_json(machine));
    write_all(STDOUT_FILENO, out.data(), out.size(), "write stdout");
    return 0;
  } catch (const std::exception& error) {
    write_error(error.what());
    return 1;
  }
}
