/*
 * Turns the command line into Options in one pass from left to right, then checks the limits on
 * the final values.
 */
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "driver/options.h"
#include "os/os.h"

namespace {

// The argument after argv[i], which an option takes whatever it looks like.
std::string value_of(int argc, char** argv, int& i) {
  if (i + 1 >= argc) throw std::runtime_error(std::string("missing value for ") + argv[i]);
  // Advancing the caller's index makes the loop skip the value. In "--size --print" the second
  // word is taken as the size and fails as a number.
  return argv[++i];
}

// A usage line that cannot be written raises "write stdout: ...".
[[noreturn]] void print_usage_and_exit(std::string_view usage_name) {
  const std::string line = usage_line(usage_name);
  write_all(1, line.data(), line.size(), "write stdout");
  std::exit(0);
}

}  // namespace

std::string usage_line(std::string_view usage_name) {
  return "Usage: " + std::string(usage_name) +
         " [--size N] [--depth D] [--min-size M] [--seed S] [--print]\n";
}

Options parse_options(int argc, char** argv, std::string_view usage_name) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--size" || argument == "-n") {
      // A negative number wraps: "-1" becomes 2^64-1, which the max_size check below refuses.
      options.size = std::stoull(value_of(argc, argv, i));
    } else if (argument == "--depth" || argument == "-d") {
      options.depth = std::stoi(value_of(argc, argv, i));
    } else if (argument == "--min-size" || argument == "-m") {
      options.min_size = std::stoull(value_of(argc, argv, i));
    } else if (argument == "--seed") {
      options.seed = static_cast<std::uint32_t>(std::stoul(value_of(argc, argv, i)));
    } else if (argument == "--print") {
      options.print = true;
    } else if (argument == "--help" || argument == "-h") {
      // Exits at once, so later arguments are not looked at and the limits are not checked.
      print_usage_and_exit(usage_name);
    } else {
      throw std::runtime_error("unknown argument: " + std::string(argument));
    }
  }
  // Checked after the loop so that only the last of repeated options counts: "-n 0 -n 5" passes.
  if (options.depth < 0) throw std::runtime_error("depth must be non-negative");
  if (options.size == 0) throw std::runtime_error("size must be positive");
  if (options.size > max_size) {
    throw std::runtime_error("size must be at most " + std::to_string(max_size));
  }
  return options;
}
