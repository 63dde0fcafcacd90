// The memfd transfer: a half handed up as memfdsort hands it, by its own
// calls. A running child holds its values in a new memfd (result_space),
// as its sort leaves them, seals it and passes it over a Unix socket
// (hand_up); its parent receives and maps it (take_handed): from the
// parent's finding the memfd there to its holding the mapping. That is
// what memfdsort's take does; the rest of a hand up lies elsewhere on its
// path, where this floor would not bound it: the child's fill is its sort's
// writes, its seal and send lie in its parent's wait, and the faults of the
// fresh mapping in the parent's merge (at 10^7 on 2 CPUs a floor that held
// the seal, the send and a read of each page was 2.6 times the take's time).
#include <algorithm>
#include <cstdint>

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

}  // namespace

double memfd_transfer(std::span<const std::int32_t> values) {
  const SocketPair channel = make_socket_pair();
  const Pipe go = make_pipe("pipe");
  const Pipe handed = make_pipe("pipe");
  // The child hands a filled memfd up and says so, and again at each word,
  // until the word to end.
  ChildProcess child = fork_measuring([&] {
    do {
      hand_up(channel.child_end.get(), filled_room(values));
      write_byte(handed.write.get());
    } while (receive_word(go.read.get()) != 0);
  });
  const double seconds = floor_of([&] {
    read_byte(handed.read.get());
    const Instant before = start();
    const MappedHalf half = take_handed(channel.parent_end.get());
    const double taken = own_seconds(before, now());
    send_word(go.write.get(), 1);
    return taken;
  });
  read_byte(handed.read.get());
  take_handed(channel.parent_end.get());
  send_word(go.write.get(), 0);
  reap(child);
  return seconds;
}
