#include "memfd/memfd_tree.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tree/batch.h"

namespace {

// The calls of a child's hand up that the system may refuse, by the index
// that goes up with a refusal.
constexpr const char* refusable_calls[] = {"memfd_create", "ftruncate", "mmap", "fcntl"};
enum RefusableCall { call_memfd_create, call_ftruncate, call_mmap, call_fcntl };

const char* call_name(int call) {
  return call >= 0 && call < static_cast<int>(std::size(refusable_calls)) ? refusable_calls[call]
                                                                          : "memfd";
}

// What a child tells its parent beside the descriptor of its memfd: how
// many values it holds, or which call was refused below it, and why.
struct Handed {
  std::uint64_t count;
  std::int32_t refused_call;  // an index of refusable_calls, when refused
  std::int32_t refused;       // 0, or the errno of the refused call
};

// Once these are set, the memfd can neither change nor lose a page, so its
// mapping in the parent stays as the child left it.
constexpr int every_seal = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Sends handed, with memfd's descriptor when it is one, in one message.
void send_handed(int channel, const Handed& handed, int memfd) {
  iovec part{const_cast<Handed*>(&handed), sizeof handed};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (memfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &memfd, sizeof memfd);
  }
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw_errno("sendmsg");
  // The descriptor went with the first byte; the rest follows plainly.
  const auto done = static_cast<std::size_t>(sent);
  if (done < sizeof handed) {
    write_all(channel, reinterpret_cast<const char*>(&handed) + done, sizeof handed - done);
  }
}

// Receives a child's message into handed and returns the descriptor that
// came with it (-1 when none did). A message cut short ends as the stream
// does: "unexpected EOF".
Fd receive_handed(int channel, Handed& handed) {
  iovec part{&handed, sizeof handed};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw_errno("recvmsg");
  Fd memfd;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof fd);
      // The first is the half's; any other is closed at once.
      if (memfd.get() < 0) {
        memfd.reset(fd);
      } else {
        close_checked(fd);
      }
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) throw std::runtime_error("recvmsg: descriptors cut off");
  if (got == 0) throw std::runtime_error("unexpected EOF");
  const auto done = static_cast<std::size_t>(got);
  if (done < sizeof handed) read_all(channel, reinterpret_cast<char*>(&handed) + done, sizeof handed - done);
  return memfd;
}

}  // namespace

HandUpRefused::HandUpRefused(int which, int number)
    : std::runtime_error(std::string(call_name(which)) + ": " + std::strerror(number)),
      call(which),
      error(number) {}

MappedHalf::MappedHalf(MappedHalf&& other) noexcept
    : values_(std::exchange(other.values_, nullptr)), count_(std::exchange(other.count_, 0)) {}

MappedHalf& MappedHalf::operator=(MappedHalf&& other) noexcept {
  if (this != &other) {
    unmap();
    values_ = std::exchange(other.values_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

MappedHalf::~MappedHalf() { unmap(); }

void MappedHalf::unmap() {
  if (values_ != nullptr) ::munmap(const_cast<std::int32_t*>(values_), count_ * sizeof(std::int32_t));
  values_ = nullptr;
  count_ = 0;
}

HalfRoom::HalfRoom(std::size_t count, bool handed_up) : count_(count) {
  const std::size_t bytes = count * sizeof(std::int32_t);
  if (handed_up) {
    memfd_.reset(::memfd_create("memfdsort half", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd_.get() < 0) throw HandUpRefused(call_memfd_create, errno);
    if (::ftruncate(memfd_.get(), static_cast<off_t>(bytes)) != 0) throw HandUpRefused(call_ftruncate, errno);
  }
  if (bytes == 0) return;
  // The memfd's pages are mapped up front, as a merge's memory is, while
  // the children sort.
  void* base = handed_up ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd_.get(), 0)
                         : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    if (handed_up) throw HandUpRefused(call_mmap, errno);
    throw_errno("mmap");
  }
  values_ = static_cast<std::int32_t*>(base);
  if (!handed_up) prefault(values_, bytes);
}

HalfRoom::HalfRoom(HalfRoom&& other) noexcept
    : memfd_(std::move(other.memfd_)),
      values_(std::exchange(other.values_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

HalfRoom& HalfRoom::operator=(HalfRoom&& other) noexcept {
  if (this != &other) {
    unmap();
    memfd_ = std::move(other.memfd_);
    values_ = std::exchange(other.values_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

HalfRoom::~HalfRoom() { unmap(); }

void HalfRoom::unmap() {
  if (values_ != nullptr) ::munmap(values_, count_ * sizeof(std::int32_t));
  values_ = nullptr;
}

Fd HalfRoom::sealed() {
  // No writable mapping may remain when the memfd is sealed against writes.
  unmap();
  if (::fcntl(memfd_.get(), F_ADD_SEALS, every_seal) != 0) throw HandUpRefused(call_fcntl, errno);
  return std::move(memfd_);
}

void hand_up(int channel, HalfRoom sorted) {
  const Handed handed{sorted.size(), 0, 0};
  Fd memfd;
  try {
    memfd = sorted.sealed();
  } catch (const HandUpRefused& refused) {
    pass_refusal(channel, refused);
    throw;
  }
  send_handed(channel, handed, memfd.get());
}

void pass_refusal(int channel, const HandUpRefused& refused) {
  send_handed(channel, {0, refused.call, refused.error}, -1);
}

MappedHalf take_handed(int channel) {
  Handed handed{0, 0, 0};
  const Fd memfd = receive_handed(channel, handed);
  if (handed.refused != 0) throw HandUpRefused(handed.refused_call, handed.refused);
  if (memfd.get() < 0) throw std::runtime_error("no memfd came with the half");
  if (handed.count > max_batch_count) throw std::runtime_error("input too large");
  const std::size_t bytes = handed.count * sizeof(std::int32_t);
  // Only a memfd that can no longer change is mapped: one that could
  // shrink would end the merge with SIGBUS.
  struct stat status {};
  if (::fstat(memfd.get(), &status) != 0) throw_errno("fstat");
  if (static_cast<std::uint64_t>(status.st_size) != bytes) throw std::runtime_error("memfd of the wrong size");
  const int seals = ::fcntl(memfd.get(), F_GET_SEALS);
  if (seals < 0) throw_errno("fcntl");
  if ((seals & every_seal) != every_seal) throw std::runtime_error("memfd not sealed");
  if (bytes == 0) return {};
  void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, memfd.get(), 0);
  if (base == MAP_FAILED) throw_errno("mmap");
  return {static_cast<const std::int32_t*>(base), handed.count};
}

ChannelChild MemfdLink::start(std::span<const std::int32_t> half, const Place& place,
                              const SortRun& run) {
  SocketPair ends = make_socket_pair();
  Fd& parent_end = ends.parent_end;
  Fd& child_end = ends.child_end;
  ChildProcess process = fork_child("fork", [&] {
    parent_end.reset();
    keep_only_own_ends({child_end.get()}, descriptor_of(run.trace));
    HalfRoom sorted;
    try {
      sorted = copy_tree_sort(half, place, run, *this);
    } catch (const HandUpRefused& refused) {
      pass_refusal(child_end.get(), refused);
      throw;
    }
    hand_up(child_end.get(), std::move(sorted));
  });
  child_end.reset();
  return {std::move(process), std::move(parent_end)};
}

MappedHalf MemfdLink::take(ChannelChild& child) const { return take_handed(child.channel.get()); }
