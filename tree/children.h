// A parent's two children, each a process and the channel between them: its
// result, or its word that the result is in place, comes back on it; the
// waits for both, and their reaping.
#pragma once

#include "os/os.h"

// A child as its parent holds it when one channel joins them: the parent's
// end of the pipe or socket pair the child's result, or its word, comes back
// on.
struct ChannelChild {
  ChildProcess process;
  Fd channel;
};

// Of two children that have both delivered: closes both channels, then
// reaps the left and the right, raising "left child failed" or "right child
// failed" for the first that did not exit with status 0 (the other is still
// owned then, and its owner kills it).
void reap_children(ChannelChild& left, ChannelChild& right);

// In a child: tells its parent over channel that its result is in place.
void say_done(int channel);

// Waits for both children's say_done, taking first the one that is ready
// first: raises "left child failed" or "right child failed" for the first
// whose channel ends without it (it ended before its result was in place;
// the other is still owned then, and its owner kills it).
void await_done(const ChannelChild& left, const ChannelChild& right);

// True when the right child's channel has something to read (its result,
// or its end) before the left's, waiting until one of them has: a parent
// takes that child first, so that a child that has gone is noticed at once
// whichever it is.
bool right_ready_first(const ChannelChild& left, const ChannelChild& right);
