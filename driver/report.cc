/*
 * Builds the report line apart from writing it, so its text can be checked without capturing
 * output.
 */
#include "driver/report.h"

#include <cstdio>
#include <string>

#include "os/os.h"

std::string format_report(std::string_view label, const Options& options, bool valid,
                          double seconds) {
  char time_text[64];
  // %g depends on neither size nor depth and stays far below 64 characters for any double.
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

// Unlike write_report it raises nothing, which matters because run_program calls it from its
// exception handler.
void write_error(std::string_view message) {
  std::string line = "ERROR: ";
  line += message;
  line += '\n';
  // Nothing is left to report a failure of this write to.
  std::fwrite(line.data(), 1, line.size(), stderr);
}
