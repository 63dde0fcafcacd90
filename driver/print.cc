/*
 * Collects formatted values in one buffer, so standard output is written in large blocks.
 */
#include "driver/print.h"

#include <charconv>
#include <memory>

#include "os/os.h"

namespace {

constexpr std::size_t print_buffer_size = std::size_t{1} << 20;

}  // namespace

ValuePrinter::ValuePrinter()
    : buffer_(std::make_unique_for_overwrite<char[]>(print_buffer_size)),
      end_(buffer_.get() + print_buffer_size),
      used_(buffer_.get()) {}

char* ValuePrinter::format(char* out, std::int32_t value) {
  // to_chars adds no terminator; the longest value takes 11 characters, leaving the twelfth for
  // the space.
  out = std::to_chars(out, out + max_width, value).ptr;
  *out = ' ';
  return out + 1;
}

void ValuePrinter::flush() {
  write_all(1, buffer_.get(), static_cast<std::size_t>(used_ - buffer_.get()), "write stdout");
  used_ = buffer_.get();
}

void ValuePrinter::finish() {
  // The last value may have filled the buffer to its very end.
  if (used_ == end_) flush();
  *used_++ = '\n';
  // Needed even for an empty sequence, whose output is the newline alone.
  flush();
}
