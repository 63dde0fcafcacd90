// The one table of the transfers the floors program measures, keyed by the
// names of the program list's transfers: a new transfer's floor is a
// measuring file and one entry here. The build stops when a known transfer
// has no entry, or an entry names no known transfer.
#include <algorithm>
#include <string>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "bench/microbench/transfers.h"

namespace {

// How the floors program moves levels[l] values by one transfer of the
// program list: between two running processes, and into a child forked
// for it (none for a transfer that hands nothing down).
struct TransferWay {
  std::string_view name;
  double (*between_running)(std::span<const std::int32_t> values);
  double (*into_new_child)(std::span<const std::int32_t> values);
};

// The four streams hand a batch down to a new child; cross-memory attach
// and a memfd move nothing down (the child finds its half in its copy of
// memory), and MPI's ranks are running already.
constexpr TransferWay ways[] = {
    {"pipe", pipe_transfer, pipe_hand_down},
    {"socket", socket_transfer, socket_hand_down},
    {"vmsplice", vmsplice_transfer, vmsplice_hand_down},
    {"cma", cross_memory_transfer, nullptr},
    {"memcpy", memcpy_transfer, nullptr},
    {"tcp", tcp_transfer, tcp_hand_down},
    {"memfd", memfd_transfer, nullptr},
};

constexpr bool has_way(std::string_view name) {
  return std::any_of(std::begin(ways), std::end(ways),
                     [name](const TransferWay& way) { return way.name == name; });
}

constexpr bool is_known(std::string_view name) {
  return std::find(std::begin(known_transfers), std::end(known_transfers), name) !=
         std::end(known_transfers);
}

static_assert(std::all_of(std::begin(known_transfers), std::end(known_transfers), has_way),
              "a known transfer has no entry in the floors' table of transfers");
static_assert(std::all_of(std::begin(ways), std::end(ways),
                          [](const TransferWay& way) { return is_known(way.name); }),
              "the floors' table of transfers names a transfer the program list does not know");

const TransferWay& way_of(std::string_view name) {
  return *std::find_if(std::begin(ways), std::end(ways),
                       [name](const TransferWay& way) { return way.name == name; });
}

}  // namespace

// The transfers into each level below the root, with the 2^(l-1) peers
// that move halves into level l at once, in the program list's order; then
// the hand downs of those that have one.
std::vector<LevelFloor> transfer_floors() {
  std::vector<LevelFloor> fields;
  for (const std::string_view name : known_transfers) {
    const TransferWay& way = way_of(name);
    fields.push_back({"transfer." + std::string(name), {way.name}, Taken::below_root, true, 1,
                      [&way](const LevelWork&, std::span<const std::int32_t> values) {
                        return way.between_running(values);
                      }});
  }
  for (const std::string_view name : known_transfers) {
    const TransferWay& way = way_of(name);
    if (way.into_new_child == nullptr) continue;
    fields.push_back({"hand_down." + std::string(name), {way.name}, Taken::below_root, true, 1,
                      [&way](const LevelWork&, std::span<const std::int32_t> values) {
                        return way.into_new_child(values);
                      }});
  }
  return fields;
}
