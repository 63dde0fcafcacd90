#include "cma/cma_tree.h"

#include <cstring>
#include <string>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

namespace {

// What a child tells its parent: where its sorted values lie in its memory,
// or the error number of a copy refused below it.
struct Located {
  std::uint64_t address;
  std::uint64_t count;
  std::int64_t refused;  // 0, or the errno of the refused copy
};

// Blocks until the parent has copied the values (its one byte, or its end
// closing), so that they stay in place until then.
void wait_for_release(int fd) {
  char byte = 0;
  read_some(fd, &byte, 1);
}

}  // namespace

void copy_from(pid_t pid, std::uint64_t address, void* out, std::size_t bytes) {
  transfer_all(
      bytes,
      [&](std::size_t done, std::size_t left) {
        iovec local{static_cast<char*>(out) + done, left};
        // An address in the other process's memory, never dereferenced here.
        iovec remote{reinterpret_cast<void*>(address + done), left};  // NOLINT(performance-no-int-to-ptr)
        return ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      },
      "process_vm_readv returned zero", [](int error) { throw CopyRefused(error); });
}

CopyRefused::CopyRefused(int number)
    : std::runtime_error(std::string("process_vm_readv: ") + std::strerror(number)), error(number) {}

ChannelChild CmaLink::start(std::span<const std::int32_t> half, const Place& place,
                        const SortRun& run) {
  SocketPair ends = make_socket_pair();
  Fd& parent_end = ends.parent_end;
  Fd& child_end = ends.child_end;
  ChildProcess process = fork_child("fork", [&] {
    parent_end.reset();
    keep_only_own_ends({child_end.get()}, descriptor_of(run.trace));
    std::vector<std::int32_t> sorted;
    Located located{0, 0, 0};
    try {
      sorted = copy_tree_sort(half, place, run, *this);
      located = {reinterpret_cast<std::uintptr_t>(sorted.data()), sorted.size(), 0};
    } catch (const CopyRefused& refused) {
      located.refused = refused.error;
    }
    write_all(child_end.get(), &located, sizeof located);
    if (located.refused != 0) throw CopyRefused(static_cast<int>(located.refused));
    wait_for_release(child_end.get());
  });
  child_end.reset();
  return {std::move(process), std::move(parent_end)};
}

std::vector<std::int32_t> CmaLink::take(ChannelChild& child) const {
  Located located{0, 0, 0};
  read_all(child.channel.get(), &located, sizeof located);
  if (located.refused != 0) throw CopyRefused(static_cast<int>(located.refused));
  std::vector<std::int32_t> values = prefaulted_vector<std::int32_t>(located.count);
  copy_from(child.process.get(), located.address, values.data(), values.size() * sizeof(std::int32_t));
  // The release; a child that is gone by now is the status check's to report.
  send_byte(child.channel.get(), 1);
  child.channel.reset();
  return values;
}
