// The tree's shape along its first path, and the run of every field over
// its levels, alone and with the level's peers.
#include <algorithm>
#include <cstddef>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "shm/shm_tree.h"
#include "tree/tree.h"

namespace {

// Where a field's least path takes it at `level` of `last` + 1 levels.
bool taken_at(Taken taken, std::size_t level, std::size_t last) {
  switch (taken) {
    case Taken::below_root:
      return level >= 1;
    case Taken::leaves:
      // The leaves, and drenmoor's leaves where its slots stop its tree.
      return level == last || level == std::min(static_cast<std::size_t>(slot_levels), last);
    case Taken::root:
      return level == 0;
    case Taken::above_leaves:
      return level < last;
  }
  return false;
}

bool wanted(const LevelFloor& field, const Only& only) {
  return std::any_of(field.needs.begin(), field.needs.end(),
                     [&](std::string_view need) { return only.count(need) > 0; });
}

// One field's figures at one level: alone, then with as many peers as the
// tree gives the level (2^(level - shift), at most max_peers).
void measure_field(const LevelFloor& field, const LevelWork& work, std::size_t level,
                   std::span<const std::int32_t> input, LevelFigures& figures) {
  figures.alone.push_back(field.measure(work, work.values));
  if (!field.peers) return;
  const std::size_t peers =
      std::size_t{1} << std::min<std::size_t>(level - static_cast<std::size_t>(field.shift), 20);
  figures.with_peers.push_back(
      peers <= 1 ? figures.alone.back() : with_peers(peers, [&](std::size_t index) {
        return field.measure(work, slice_for(input, work.count, index));
      }));
}

}  // namespace

std::vector<std::uint64_t> level_counts(const Options& options) {
  std::vector<std::uint64_t> counts{options.size};
  Place place;
  for (;;) {
    const Split split = plan_split(counts.back(), place, options, unlimited_positions);
    if (split.step == Step::sort_here) return counts;
    counts.push_back(split.first);
    place = place.left();
  }
}

std::vector<LevelFigures> measure_levels(const std::vector<LevelFloor>& fields,
                                         const std::vector<std::uint64_t>& counts,
                                         std::span<const std::int32_t> input, const Only& only) {
  std::vector<LevelFigures> figures(fields.size());
  const std::size_t last = counts.size() - 1;
  for (std::size_t level = 0; level < counts.size(); ++level) {
    const std::uint64_t count = counts[level];
    const std::span<const std::int32_t> values = input.first(count);
    const std::size_t first = count - count / 2;
    std::vector<std::int32_t> halves(values.begin(), values.end());
    std::sort(halves.begin(), halves.begin() + static_cast<std::ptrdiff_t>(first));
    std::sort(halves.begin() + static_cast<std::ptrdiff_t>(first), halves.end());
    const LevelWork work{count, values, halves, first};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!wanted(fields[i], only) || !taken_at(fields[i].taken, level, last)) {
        figures[i].alone.push_back(unmeasured());
        figures[i].with_peers.push_back(unmeasured());
        continue;
      }
      measure_field(fields[i], work, level, input, figures[i]);
    }
  }
  return figures;
}
