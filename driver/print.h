// The sorted values on standard output (--print).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Appends "<value> " for each value to an output buffer that is written to
// standard output whenever it fills; a failed write raises an error.
class ValuePrinter {
 public:
  ValuePrinter();

  void add(std::int32_t value) {
    if (end_ - used_ < max_width) flush();
    used_ = format(used_, value);
  }
  // Writes the final newline and everything still buffered.
  void finish();

 private:
  static constexpr std::ptrdiff_t max_width = 12;  // "-2147483648 "
  static char* format(char* out, std::int32_t value);
  void flush();

  std::unique_ptr<char[]> buffer_;
  char* end_;
  char* used_;  // [buffer_, used_) holds text not yet written
};

// Each value followed by one space, then a newline, on standard output.
template <class Sequence>
void print_values(const Sequence& sequence) {
  ValuePrinter printer;
  for (std::int32_t value : sequence) printer.add(value);
  printer.finish();
}
