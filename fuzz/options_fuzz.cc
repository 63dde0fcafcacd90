// libFuzzer target: the command line. The input's bytes, split at NUL, are
// the arguments. Every input must give Options within their limits or raise
// a std::exception carrying one of the documented messages.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool documented(std::string_view message) {
  return message == "stoull" || message == "stoi" || message == "stoul" ||
         message == "depth must be non-negative" || message == "size must be positive" ||
         message == "size must be at most 2147483648" || starts_with(message, "missing value for ") ||
         starts_with(message, "unknown argument: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"./fuzz"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  // "--help" ends the process with the usage line, so the arguments are cut
  // where the walk would reach it; what comes before it can still fail.
  std::size_t end = 1;
  while (end < args.size()) {
    const std::string& arg = args[end];
    if (arg == "--help" || arg == "-h") break;
    const bool takes_value = arg == "--size" || arg == "-n" || arg == "--depth" || arg == "-d" ||
                             arg == "--min-size" || arg == "-m" || arg == "--seed";
    end += takes_value ? 2 : 1;
  }
  std::vector<char*> argv;
  for (std::size_t i = 0; i < end && i < args.size(); ++i) argv.push_back(args[i].data());
  try {
    const Options options = parse_options(static_cast<int>(argv.size()), argv.data(), "./fuzz");
    if (options.depth < 0 || options.size == 0 || options.size > max_size) std::abort();
  } catch (const std::exception& error) {
    if (!documented(error.what())) std::abort();
  }
  return 0;
}
