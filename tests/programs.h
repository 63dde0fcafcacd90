// The two built programs, for tests that run both.
#pragma once

#include <regex>
#include <string>

struct ProgramUnderTest {
  std::string path;
  std::string usage_name;  // "./corvail"
  std::string label;       // "pipe"
};

inline const ProgramUnderTest corvail{CORVAIL_PATH, "./corvail", "pipe"};
inline const ProgramUnderTest drenmoor{DRENMOOR_PATH, "./drenmoor", "shm"};

inline std::string usage_of(const ProgramUnderTest& program) {
  return "Usage: " + program.usage_name +
         " [--size N] [--depth D] [--min-size M] [--seed S] [--print]\n";
}

// The report line up to " time=", then a %g number and " sec".
inline bool is_report(const std::string& err, const std::string& expected_head) {
  static const std::regex time_tail(R"(^(0|[1-9][0-9]*(\.[0-9]*[1-9])?|0\.[0-9]*[1-9]|[1-9](\.[0-9]*[1-9])?e[-+][0-9]{2,}) sec\n$)");
  if (err.compare(0, expected_head.size(), expected_head) != 0) return false;
  return std::regex_match(err.substr(expected_head.size()), time_tail);
}

inline std::string report_head(const ProgramUnderTest& program, const std::string& fields) {
  return "STAT: program=" + program.label + " " + fields + " time=";
}

// The report line without its time, for comparing two runs.
inline std::string without_time(const std::string& err) {
  return err.substr(0, err.find(" time="));
}
