// memfdsort's transport: nothing is sent down, since a child holds its half
// in its own copy of its parent's memory from the moment of the fork (as in
// cmasort). A child sorts its half straight into a new memfd (its leaf sort,
// or its merge, writes into the memfd's mapping), seals it against any
// change of size or content, and passes the descriptor to its parent over a
// Unix-domain socket pair (SCM_RIGHTS); the parent maps the memfd and merges
// straight from the mapping. No value is copied between the processes: the
// pages the child filled become the parent's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "driver/options.h"
#include "os/os.h"
#include "tree/children.h"
#include "tree/tree.h"

// The system refused the memfd of a child's half: "<call>: <the system's
// text>" for memfd_create, ftruncate, mmap or fcntl (its seals). A child
// passes it on to its parent, so the root names it.
struct HandUpRefused : std::runtime_error {
  HandUpRefused(int call, int error);
  int call;  // an index into the calls above
  int error;
};

// A child's sorted half as its parent holds it: a read-only mapping of the
// sealed memfd, owned, and unmapped when it goes.
class MappedHalf {
 public:
  MappedHalf() = default;
  MappedHalf(const std::int32_t* values, std::size_t count) : values_(values), count_(count) {}
  MappedHalf(MappedHalf&& other) noexcept;
  MappedHalf& operator=(MappedHalf&& other) noexcept;
  MappedHalf(const MappedHalf&) = delete;
  MappedHalf& operator=(const MappedHalf&) = delete;
  ~MappedHalf();

  operator std::span<const std::int32_t>() const { return {values_, count_}; }

 private:
  void unmap();
  const std::int32_t* values_ = nullptr;
  std::size_t count_ = 0;
};

// Where a call writes its sorted values: below the root a new memfd, mapped
// writable with its pages mapped ahead, which hand_up seals and passes up;
// at the root, where nothing goes up, plain memory. Walked as an array.
class HalfRoom {
 public:
  HalfRoom() = default;
  HalfRoom(std::size_t count, bool handed_up);
  HalfRoom(HalfRoom&& other) noexcept;
  HalfRoom& operator=(HalfRoom&& other) noexcept;
  HalfRoom(const HalfRoom&) = delete;
  HalfRoom& operator=(const HalfRoom&) = delete;
  ~HalfRoom();

  std::span<std::int32_t> values() { return {values_, count_}; }
  const std::int32_t* begin() const { return values_; }
  const std::int32_t* end() const { return values_ + count_; }
  std::size_t size() const { return count_; }
  // Unmaps the values and seals the memfd ("fcntl"); the memfd, for hand_up.
  Fd sealed();

 private:
  void unmap();
  Fd memfd_;
  std::int32_t* values_ = nullptr;
  std::size_t count_ = 0;
};

// In a child: seals the memfd that sorted holds and passes it to the
// parent over channel (SCM_RIGHTS), with the count of its values. A refused
// seal is passed on instead (pass_refusal) and raised as HandUpRefused; a
// failed send raises throw_errno("sendmsg").
void hand_up(int channel, HalfRoom sorted);
// In a child: tells the parent over channel that refused came from below.
void pass_refusal(int channel, const HandUpRefused& refused);
// In a parent: the half a child handed up over channel, mapped, once its
// memfd is found sealed and of the size its count says. A refusal passed
// on raises HandUpRefused; a channel that ends first "unexpected EOF".
MappedHalf take_handed(int channel);

struct MemfdLink {
  std::uint64_t positions() const { return unlimited_positions; }
  void no_children(const Place&) const {}
  // A memfd below the root, plain memory at it.
  HalfRoom result_space(std::size_t count, const Place& place) const { return {count, place.position != 0}; }
  // Creates the pair ("socketpair") and forks ("fork").
  ChannelChild start(std::span<const std::int32_t> half, const Place& place, const SortRun& run);
  // Receives the child's memfd ("recvmsg"), checks its seals and size, and
  // maps it ("mmap").
  MappedHalf take(ChannelChild& child) const;
  void settle(ChannelChild& left, ChannelChild& right) const { reap_children(left, right); }
};
