// The built programs, for tests that run each of them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

struct ProgramUnderTest {
  std::string path;
  std::string usage_name;  // "./corvail"
  std::string label;       // "pipe"
};

inline const ProgramUnderTest corvail{CORVAIL_PATH, "./corvail", "pipe"};
inline const ProgramUnderTest drenmoor{DRENMOOR_PATH, "./drenmoor", "shm"};
// The one-process baseline: same command line, input, check and report.
inline const ProgramUnderTest stdsort{STDSORT_PATH, "./stdsort", "std"};

inline std::string usage_of(const ProgramUnderTest& program) {
  return "Usage: " + program.usage_name +
         " [--size N] [--depth D] [--min-size M] [--seed S] [--print]\n";
}

// The report line up to " time=", then a number exactly as %g prints it,
// then " sec" and the newline.
inline bool is_report(const std::string& err, const std::string& expected_head) {
  if (err.compare(0, expected_head.size(), expected_head) != 0) return false;
  const std::string tail = err.substr(expected_head.size());
  const std::string::size_type end = tail.find(" sec\n");
  if (end == std::string::npos || end + 5 != tail.size()) return false;
  const std::string number = tail.substr(0, end);
  char* parsed_end = nullptr;
  const double seconds = std::strtod(number.c_str(), &parsed_end);
  char reformatted[64];
  std::snprintf(reformatted, sizeof reformatted, "%g", seconds);
  return *parsed_end == '\0' && seconds >= 0 && number == reformatted;
}

inline std::string report_head(const ProgramUnderTest& program, const std::string& fields) {
  return "STAT: program=" + program.label + " " + fields + " time=";
}

#include <ostream>
inline void PrintTo(const ProgramUnderTest& program, std::ostream* os) { *os << program.label; }
