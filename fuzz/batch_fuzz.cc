// libFuzzer target: one value batch read from a descriptor that holds the
// input's bytes. A complete batch must come back with its count of values; a
// short one must raise "unexpected EOF", an oversized count "input too large"
// or the standard library's length error. AddressSanitizer ends the process
// on an allocation it cannot serve instead of throwing std::bad_alloc, so
// counts that would allocate more than max_values are left out; counts beyond
// what a vector can hold still reach their error paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "os/os.h"
#include "tree/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fd file(::memfd_create("batch", 0));
  if (file.get() < 0) std::abort();
  if (size > 0) write_all(file.get(), data, size);
  if (::lseek(file.get(), 0, SEEK_SET) != 0) std::abort();

  std::uint64_t count = 0;
  if (size >= sizeof count) std::memcpy(&count, data, sizeof count);
  constexpr std::uint64_t max_values = std::uint64_t{1} << 20;
  if (count > max_values && count <= std::vector<std::int32_t>().max_size()) return 0;
  try {
    const std::vector<std::int32_t> values = recv_values(file.get());
    if (size < sizeof count || values.size() != count || size < sizeof count + 4 * count) std::abort();
    if (count > 0 && std::memcmp(values.data(), data + sizeof count, 4 * count) != 0) std::abort();
  } catch (const std::length_error&) {
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    if (message == "input too large") {
      if (count <= max_batch_count) std::abort();
    } else if (message == "unexpected EOF") {
      if (size >= sizeof count && size >= sizeof count + 4 * count) std::abort();
    } else {
      std::abort();
    }
  }
  return 0;
}
