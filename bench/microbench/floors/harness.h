// The timing harness of the floors program: a stretch's own time (its clock
// time less the time it was ready to run but had no CPU, as a trace counts
// a phase), the floor of repeated measurements, the stamps a child writes
// for its parent, and the same work done by many processes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <vector>

#include "os/os.h"

double seconds_between(std::int64_t begin_ns, std::int64_t end_ns);

// A moment on the clock, with the time this thread had spent ready to run
// but without a CPU until then.
struct Instant {
  std::int64_t wall;
  std::int64_t ready;
};

// The start of a stretch and its end: each reads the clock and the ready
// time in the order that never takes more off a stretch than it waited.
Instant start();
Instant now();

// The seconds from begin to end that this thread had a CPU or needed none:
// what a trace counts as the phase's own.
double own_seconds(const Instant& begin, const Instant& end);

// The own seconds of a stretch that this process began at `begin` and a
// child ended at `done`, where `sent` (now()) was read once this process's
// part was done.
double own_until_child(const Instant& begin, const Instant& sent, std::int64_t done);

// The lower quartile of figures (of three, the least).
double lower_quartile(std::vector<double> figures);

// The floor of repeated measurements (lower_quartile of at least 3 and
// 0.05 s of them, at most 101), after one to warm; each returns its own
// seconds, so that it can leave its set-up out.
double floor_of(const std::function<double()>& measure);

// Timestamps that a child writes and its parent reads.
struct Stamps {
  std::int64_t child_start;
  std::int64_t child_end;
  std::int64_t done;
};

// count Stamps in memory shared with the children forked after it.
class SharedStamps {
 public:
  explicit SharedStamps(std::size_t count = 1);
  Stamps* get() const { return static_cast<Stamps*>(mapping_.data()); }

 private:
  SharedMapping mapping_;
};

// One byte on fd: a process's word that its part is done.
void write_byte(int fd);
// Waits for one byte (or the end) on fd.
void read_byte(int fd);

// The first failure of any process of the program's tree, kept in memory
// they all share, where the reap of a failed child finds it: a child can
// pass its parent nothing but its status. The note is made by the first
// call, which the root makes before its first fork (fork_measuring).
void note_failure(const char* what);
// The failure noted, or nullptr.
const char* noted_failure();

// A child of the floors program that runs body(), as fork_child's, whose
// error, when body raises one, is noted for the reap.
template <class Body>
ChildProcess fork_measuring(Body&& body) {
  noted_failure();  // the note is made before the fork, to be shared
  return fork_child("fork", [&body] {
    try {
      body();
    } catch (const std::exception& error) {
      note_failure(error.what());
      throw;
    }
  });
}

// Reaps child; one that did not succeed raises the first failure noted in
// the tree, or "child failed" when none was (it was killed).
void reap(ChildProcess& child);

// The most processes that do one level's work at once.
inline constexpr std::size_t max_peers = 64;

// measure(i) for i in [0, count), each in a process of its own, all
// released at once when every one is ready: the median of their figures
// (each its own floor_of), the work with as many peers as the tree gives it.
// At most max_peers of them; one alone runs here.
double with_peers(std::size_t count, const std::function<double(std::size_t)>& measure);

// A slice of count values of input for the peer index: the peers of a
// level work on different values, as a tree's processes do.
std::span<const std::int32_t> slice_for(std::span<const std::int32_t> input, std::size_t count,
                                        std::size_t index);
