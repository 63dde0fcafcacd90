// The program's one JSON object.
#include <cmath>
#include <cstdio>
#include <limits>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "shm/shm_tree.h"

namespace {

// JSON has no NaN, so a figure that was not measured is written as null. The longest text "%.9g"
// makes of a finite double is 16 characters, as in -1.23456789e-308, so it fits the buffer.
std::string json_number(double value) {
  if (std::isnan(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// An empty vector gives "[]", and a NaN element becomes null in its place, so an element's index
// still tells its level in the per-level lists.
std::string json_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + json_number(values[i]);
  return out + "]";
}

// Kept apart from json_list because counts are integers: to_string writes every digit, where nine
// significant digits would turn 1234567891 into 1.23456789e+09.
std::string json_counts(const std::vector<std::uint64_t>& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) out += (i ? ", " : "") + std::to_string(counts[i]);
  return out + "]";
}

}  // namespace

// Comes out as null through json_number. Test for it with std::isnan, since NaN compares unequal
// even to itself.
double unmeasured() { return std::numeric_limits<double>::quiet_NaN(); }

// figures runs parallel to fields: figures[i] holds the results of fields[i], so it needs at least
// as many entries, in the same order. Field names go in unescaped and must need no JSON escaping.
std::string floors_json(const Options& options, const std::vector<std::uint64_t>& counts,
                        const StartFloors& starts, const std::vector<LevelFloor>& fields,
                        const std::vector<LevelFigures>& figures) {
  std::string out = "{\"size\": " + std::to_string(options.size) +
                    ", \"depth\": " + std::to_string(options.depth) +
                    ", \"min_size\": " + std::to_string(options.min_size) +
                    ", \"seed\": " + std::to_string(options.seed) +
                    ", \"levels\": " + json_counts(counts);
  // "fork_shared" is a single number, while "fork.shared" is a list by level; the two keys differ
  // only in the dot.
  out += ", \"fork_private\": " + json_number(starts.fork_private) +
         ", \"fork_shared\": " + json_number(starts.fork_shared) +
         ", \"thread_start\": " + json_number(starts.thread_start) +
         ", \"wake\": " + json_number(starts.wake) +
         ", \"empty_tree\": " + json_number(starts.empty_tree) +
         ", \"phase_cost\": " + json_number(starts.phase_cost) +
         ", \"max_peers\": " + std::to_string(max_peers) +
         ", \"segment_levels\": " + std::to_string(slot_levels) +
         ", \"fork.shared\": " + json_list(starts.fork_shared_by_level) +
         ", \"peers.fork.shared\": " + json_list(starts.fork_shared_with_peers);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += ", \"" + fields[i].name + "\": " + json_list(figures[i].alone);
    // Without peers the key is left out altogether, not written as null.
    if (fields[i].peers) out += ", \"peers." + fields[i].name + "\": " + json_list(figures[i].with_peers);
  }
  return out + "}\n";
}

// Gives bare members with a leading comma and no braces, so the text is valid only after another
// member inside a still open object.
std::string machine_json(const MachineFloors& machine) {
  return ", \"idle_ms\": " + json_list(machine.idle_ms) +
         ", \"wake_after_idle\": " + json_list(machine.wake_after_idle) +
         ", \"start_after_idle\": " + json_list(machine.start_after_idle) +
         ", \"start_warm\": " + json_number(machine.start_warm) +
         ", \"pause\": " + json_number(machine.pause) +
         ", \"touch_warm\": " + json_number(machine.touch_warm) +
         ", \"touch_after_pause\": " + json_number(machine.touch_after_pause);
}
