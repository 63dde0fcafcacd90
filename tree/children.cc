#include "tree/children.h"

#include <stdexcept>

void reap_children(ChildProcess& left, ChildProcess& right) {
  const bool right_first = first_to_end(left.get(), right.get()) == 1;
  ChildProcess& first = right_first ? right : left;
  ChildProcess& second = right_first ? left : right;
  const char* const first_failed = right_first ? "right child failed" : "left child failed";
  const char* const second_failed = right_first ? "left child failed" : "right child failed";
  // A failure of the first leaves the second owned, so its owner kills it.
  if (!wait_child(first.release()).succeeded()) throw std::runtime_error(first_failed);
  if (!wait_child(second.release()).succeeded()) throw std::runtime_error(second_failed);
}

bool right_ready_first(const ChannelChild& left, const ChannelChild& right) {
  return first_readable(left.channel.get(), right.channel.get()) == 1;
}

void reap_children(ChannelChild& left, ChannelChild& right) {
  left.channel.reset();
  right.channel.reset();
  reap_children(left.process, right.process);
}
