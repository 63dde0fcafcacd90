// What a run says on standard error: the report line of a finished run, or
// the error line of a failed one.
#pragma once

#include <string>
#include <string_view>

#include "driver/options.h"

// "STAT: program=<label> size=... depth=... min_size=... valid=... time=<%g> sec\n"
std::string format_report(std::string_view label, const Options& options, bool valid,
                          double seconds);
// Writes the report line to standard error; a line that cannot be written
// whole raises "write stderr: ...", so the run cannot end as a success.
void write_report(std::string_view label, const Options& options, bool valid, double seconds);

// "ERROR: <message>\n" on standard error.
void write_error(std::string_view message);
