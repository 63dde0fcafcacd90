#include <charconv>
#include <cstdio>
#include <memory>

#include "driver/run.h"
#include "os/os.h"

namespace {

constexpr std::size_t print_buffer_size = std::size_t{1} << 20;

}  // namespace

ValuePrinter::ValuePrinter()
    : buffer_(std::make_unique_for_overwrite<char[]>(print_buffer_size)),
      end_(buffer_.get() + print_buffer_size),
      used_(buffer_.get()) {}

char* ValuePrinter::format(char* out, std::int32_t value) {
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
  flush();
}

std::string format_report(std::string_view label, const Options& options, bool valid,
                          double seconds) {
  char time_text[64];
  std::snprintf(time_text, sizeof time_text, "%g", seconds);
  std::string line = "STAT: program=";
  line += label;
  line += " size=" + std::to_string(options.size);
  line += " depth=" + std::to_string(options.depth);
  line += " min_size=" + std::to_string(options.min_size);
  line += valid ? " valid=1" : " valid=0";
  line += " time=";
  line += time_text;
  line += " sec\n";
  return line;
}

void write_report(std::string_view label, const Options& options, bool valid, double seconds) {
  const std::string line = format_report(label, options, valid, seconds);
  write_all(2, line.data(), line.size(), "write stderr");
}

void write_error(std::string_view message) {
  std::string line = "ERROR: ";
  line += message;
  line += '\n';
  // Nothing is left to report a failure of this write to.
  std::fwrite(line.data(), 1, line.size(), stderr);
}
