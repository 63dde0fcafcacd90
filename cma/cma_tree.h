// cmasort's transport: nothing is sent down, since a child holds its half in
// its own copy of its parent's memory from the moment of the fork. Once its
// half is sorted, the child tells its parent where the values lie (over a
// Unix-domain socket pair) and waits; the parent copies them straight out of
// the child's address space with process_vm_readv and then releases it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "driver/options.h"
#include "os/os.h"
#include "tree/children.h"
#include "tree/tree.h"

// The system refused process_vm_readv (EPERM where processes may not read
// each other, as in some containers): "process_vm_readv: <the system's
// text>". A child passes it on to its parent, so the root names it.
struct CopyRefused : std::runtime_error {
  explicit CopyRefused(int error);
  int error;
};

// Copies bytes from address in pid's memory to out with process_vm_readv,
// retrying partial and interrupted copies; a refusal raises CopyRefused.
void copy_from(pid_t pid, std::uint64_t address, void* out, std::size_t bytes);

struct CmaLink {
  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // Creates the pair ("socketpair") and forks ("fork").
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const SortRun& run);
  // Copies the child's sorted half out of its memory, then lets it end.
  std::vector<std::int32_t> take(ChannelChild& child) const;
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
