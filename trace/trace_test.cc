#include "trace/trace.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// A part with room for every event it records writes them all and says
// nothing of drops; one that records more keeps max_events and says how many
// it dropped, in its own event.
TEST(TraceBlock, EventsBeyondItsRoomAreCountedNotLostUnseen) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("forksort-trace-test-" + std::to_string(::getpid()));
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "part.json").string();
  std::ofstream(path).flush();  // as the root makes it
  ::setenv(trace_variable, path.c_str(), 1);
  {
    // A process that joins the run appends each part to the file at once.
    const TraceFile file = TraceFile::join_run();
    for (const int events : {TracePart::max_events, TracePart::max_events + 3}) {
      TraceBlock block(&file, static_cast<std::uint64_t>(events));
      for (int i = 0; i < events; ++i) block.add("step", phase::wait, i, i + 1);
    }
  }
  ::unsetenv(trace_variable);
  std::ifstream source(path);
  const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  EXPECT_EQ(occurrences(text, "\"name\":\"step\""), 2U * TracePart::max_events);
  EXPECT_EQ(occurrences(text, "\"dropped_events\""), 1U);
  EXPECT_NE(text.find("\"position\":" + std::to_string(TracePart::max_events + 3) + ",\"dropped_events\":3}"),
            std::string::npos)
      << text;
}

}  // namespace
