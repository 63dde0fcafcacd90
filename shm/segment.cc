#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "driver/check.h"
#include "os/os.h"
#include "shm/shm_tree.h"
#include "shm/sorted_chain.h"

namespace {

// Marks the segment for removal, asking again when the system refuses: a
// segment whose id is not removed outlives the run. False when every try
// was refused, with errno set.
bool remove_id(int id) {
  constexpr int tries = 3;
  for (int tried = 1;; ++tried) {
    if (::shmctl(id, IPC_RMID, nullptr) == 0) return true;
    if (tried == tries) return false;
  }
}

// Creates the segment and attaches it. The id is removed right after the
// attach succeeds; if the attach fails, the segment is removed before the
// error leaves, so no path keeps a segment that nothing can reach. A removal
// the system refuses fails the run (the segment is then left, and the error
// line says why), never passes unseen. A signal that comes meanwhile waits
// until the id is removed (SIGKILL and SIGSTOP cannot wait: a SIGKILL
// between shmget and shmctl still leaves the segment, a window of two
// system calls).
void* create_and_attach(std::size_t bytes) {
  const SignalsHeld held;
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) throw_errno("shmget");
  void* base = ::shmat(id, nullptr, 0);
  if (reinterpret_cast<std::intptr_t>(base) == -1) {  // shmat's (void*)-1
    const int error = errno;
    remove_id(id);
    errno = error;
    throw_errno("shmat");
  }
  if (!remove_id(id)) {
    const int error = errno;
    ::shmdt(base);
    errno = error;
    throw_errno("shmctl");
  }
  return base;
}

}  // namespace

std::size_t segment_bytes(std::uint64_t size) {
  constexpr std::uint64_t limit = std::numeric_limits<std::size_t>::max();
  if (size > max_size || size > (limit - slots_bytes) / sizeof(Node)) {
    throw std::runtime_error("size must be at most " + std::to_string(max_size));
  }
  return slots_bytes + size * sizeof(Node);
}

Segment::Segment(const Options& options)
    : size_(options.size), base_(create_and_attach(segment_bytes(options.size))) {}

Segment::~Segment() { ::shmdt(base_); }

SharedData Segment::data() const {
  auto* bytes = static_cast<unsigned char*>(base_);
  return {reinterpret_cast<std::int32_t*>(bytes),
          reinterpret_cast<Node*>(bytes + slots_bytes)};
}

void Segment::fill(InputGenerator& generator) {
  const SharedData shared = data();
  std::memset(shared.slots, 0xFF, slots_bytes);
  for (std::uint64_t i = 0; i < size_; ++i) {
    shared.nodes[i] = {generator.next(), static_cast<std::int32_t>(i + 1)};
  }
  shared.nodes[size_ - 1].next = NIL;
}

ListView Segment::sort(const SortRun& run) {
  const SharedData shared = data();
  // fill linked the nodes in storage order.
  return {shared.nodes, parallel_sort(shared, 0, Extent{size_, true}, 0, run, 0)};
}

bool Segment::check_result(const ListView& sorted) const {
  // The list holds every node of the segment; the test of its links in
  // storage order decides a correct result, the walk everything else.
  return links_form_sorted_chain(sorted.nodes, size_, sorted.head) || ::check_result(sorted, size_);
}
