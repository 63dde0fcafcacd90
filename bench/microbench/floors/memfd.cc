// The memfd transfer: a half handed up as memfdsort hands it, by its own
// calls. A running child holds its values in a new memfd (result_space), as
// its sort leaves them; at its parent's word it seals the memfd and passes
// it over a Unix socket (hand_up), and the parent receives and maps it
// (take_handed) and reads one value of each page: the faults its merge
// takes from a fresh mapping. From the parent's word to its holding every
// page. The memfd is made and filled before the word, since memfdsort's
// child sorts straight into it: the fill is its sort's writes, which the
// sorts' floors hold, and timing it here would count a copy no memfdsort
// makes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <unistd.h>

#include "bench/microbench/floors/floors.h"
#include "bench/microbench/floors/harness.h"
#include "memfd/memfd_tree.h"
#include "os/os.h"

namespace {

// The parent's word to the child: hand up a half (1), or end (0).
void send_word(int fd, char word) { write_all(fd, &word, 1); }

char receive_word(int fd) {
  char word = 0;
  read_all(fd, &word, 1);
  return word;
}

// A memfd below the root, as memfdsort's children make theirs, holding values.
HalfRoom filled_room(std::span<const std::int32_t> values) {
  HalfRoom room = MemfdLink{}.result_space(values.size(), Place{1, 1});
  std::copy(values.begin(), values.end(), room.values().begin());
  return room;
}

// Reads one value of each page of half, so that every page is mapped.
void touch_pages(std::span<const std::int32_t> half) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(std::int32_t);
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < half.size(); i += page) sum += half[i];
  asm volatile("" : : "r"(sum) : "memory");
}

}  // namespace

double memfd_transfer(std::span<const std::int32_t> values) {
  const SocketPair channel = make_socket_pair();
  const Pipe go = make_pipe("pipe");
  const Pipe ready = make_pipe("pipe");
  // The child fills a memfd, says so, and hands it up at the word; until
  // the word to end.
  ChildProcess child = fork_measuring([&] {
    for (;;) {
      HalfRoom room = filled_room(values);
      write_byte(ready.write.get());
      if (receive_word(go.read.get()) == 0) break;
      hand_up(channel.child_end.get(), std::move(room));
    }
  });
  const double seconds = floor_of([&] {
    read_byte(ready.read.get());
    const Instant before = start();
    send_word(go.write.get(), 1);
    const MappedHalf half = take_handed(channel.parent_end.get());
    touch_pages(half);
    return own_seconds(before, now());
  });
  read_byte(ready.read.get());
  send_word(go.write.get(), 0);
  reap(child);
  return seconds;
}
