/*
 * Parents learn from each child's channel that it has delivered or ended, and from its exit status
 * whether it succeeded. With say_done in use, await_done comes before reap_children, which closes
 * the channels.
 */
#include "tree/children.h"

#include <stdexcept>

bool right_ready_first(const ChannelChild& left, const ChannelChild& right) {
  return first_readable(left.channel.get(), right.channel.get()) == 1;
}

void reap_children(ChannelChild& left, ChannelChild& right) {
  left.channel.reset();
  right.channel.reset();
  // Both have delivered and are ending, so the order of the waits tells
  // nothing sooner: the left first.
  if (!wait_child(left.process.release()).succeeded()) throw std::runtime_error("left child failed");
  // The right process is released only here, so a throw for the left leaves it owned.
  if (!wait_child(right.process.release()).succeeded()) throw std::runtime_error("right child failed");
}

void say_done(int channel) {
  constexpr char done = 1;
  write_all(channel, &done, 1);
}

void await_done(const ChannelChild& left, const ChannelChild& right) {
  const bool right_first = right_ready_first(left, right);
  const ChannelChild& first = right_first ? right : left;
  const ChannelChild& second = right_first ? left : right;
  const auto said = [](const ChannelChild& child) {
    char done = 0;
    // A read of 0 bytes means the channel ended without the word.
    return read_some(child.channel.get(), &done, 1) == 1;
  };
  if (!said(first)) throw std::runtime_error(right_first ? "right child failed" : "left child failed");
  // The second child is the other side, so the names swap.
  if (!said(second)) throw std::runtime_error(right_first ? "left child failed" : "right child failed");
}
