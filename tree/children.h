// A parent's two children: reaping them in the order they end, and the
// child of a channel tree as its parent holds it, with the channel its
// result comes back on.
#pragma once

#include "os/os.h"

// Waits for two owned children in the order they end, so that a failure of
// either is seen at once: raises "left child failed" or "right child failed"
// for the first that did not exit with status 0 (the other is still owned
// then, and its owner kills it), or "waitpid: ..." when a wait fails; else
// both are reaped and owned no longer.
void reap_children(ChildProcess& left, ChildProcess& right);

// A child as its parent holds it when one channel joins them: the parent's
// end of the pipe or socket pair the child's result comes back on.
struct ChannelChild {
  ChildProcess process;
  Fd channel;
};

// Closes both channels, then reap_children of both processes.
void reap_children(ChannelChild& left, ChannelChild& right);

// True when the right child's channel has something to read (its result,
// or its end) before the left's, waiting until one of them has: a parent
// takes that child first, so that a child that has gone is noticed at once
// whichever it is.
bool right_ready_first(const ChannelChild& left, const ChannelChild& right);
