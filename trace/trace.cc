#include "trace/trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Microseconds with three decimals, as the format's ts and dur want them.
void append_micros(std::string& out, std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out += text;
}

void append_ids(std::string& out) {
  out += "\"pid\":" + std::to_string(::getpid()) + ",\"tid\":" + std::to_string(::gettid());
}

// The metadata that names this process (its main thread only) or thread.
void append_names(std::string& out, const std::string& name) {
  const bool main_thread = ::getpid() == ::gettid();
  out += "{\"name\":\"";
  out += main_thread ? "process_name" : "thread_name";
  out += "\",\"ph\":\"M\",";
  append_ids(out);
  out += ",\"args\":{\"name\":\"" + name + "\"}}";
}

}  // namespace

TraceFile TraceFile::open_for_run() {
  const char* path = std::getenv(trace_variable);
  if (path == nullptr || *path == '\0') return TraceFile({}, Fd(), false);
  // Children inherit the descriptor through fork; nothing exec'd needs it.
  Fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return TraceFile({}, Fd(), false);
  TraceFile file(path, std::move(fd), true);
  file.append("[\n");
  return file;
}

TraceFile TraceFile::join_run() {
  const char* path = std::getenv(trace_variable);
  if (path == nullptr || *path == '\0') return TraceFile({}, Fd(), false);
  return TraceFile(path, Fd(), false);
}

TraceFile::~TraceFile() {
  if (!owner_ || fd_.get() < 0) return;
  // The last element carries no comma, and the array ends.
  std::string last;
  append_names(last, "root");
  append(last + "\n]\n");
}

void TraceFile::append(std::string_view text) const {
  if (path_.empty()) return;
  if (fd_.get() < 0) {
    fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd_.get() < 0) return;
  }
  // One write per block, so that blocks of processes that end at once do
  // not interleave (appends to a regular file go whole to its end).
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

std::string place_name(std::uint64_t position) {
  if (position == 0) return "root";
  std::string path;
  for (std::uint64_t at = position; at > 0; at = (at - 1) / 2) {
    path.insert(path.begin(), at % 2 == 1 ? 'L' : 'R');
  }
  return path;
}

TraceBlock::TraceBlock(const TraceFile* file, std::uint64_t position)
    : file_(file != nullptr && file->on() ? file : nullptr), position_(position) {
  if (file_ == nullptr) return;
  begin_ns_ = now_ns();
  events_.reserve(16);
}

TraceBlock::~TraceBlock() {
  if (file_ == nullptr) return;
  const std::int64_t end_ns = now_ns();
  const std::string name = place_name(position_);
  std::string out;
  out.reserve(256 * (events_.size() + 2));
  append_names(out, name);
  out += ",\n";
  // The part itself, and the end of the arrow from the parent's start.
  out += "{\"name\":\"" + name + "\",\"cat\":\"part\",\"ph\":\"X\",\"ts\":";
  append_micros(out, begin_ns_);
  out += ",\"dur\":";
  append_micros(out, end_ns - begin_ns_);
  out += ",";
  append_ids(out);
  out += ",\"args\":{\"position\":" + std::to_string(position_) + "}},\n";
  if (position_ != 0) {
    out += "{\"name\":\"start\",\"cat\":\"flow\",\"ph\":\"f\",\"bp\":\"e\",\"id\":" +
           std::to_string(position_) + ",\"ts\":";
    append_micros(out, begin_ns_);
    out += ",";
    append_ids(out);
    out += "},\n";
  }
  for (const Event& event : events_) {
    out += "{\"name\":\"";
    out += event.name;
    out += "\",\"cat\":\"";
    out += event.category;
    out += "\",\"ph\":\"X\",\"ts\":";
    append_micros(out, event.begin_ns);
    out += ",\"dur\":";
    append_micros(out, event.end_ns - event.begin_ns);
    out += ",";
    append_ids(out);
    if (event.child >= 0) {
      out += ",\"args\":{\"child\":\"" + place_name(static_cast<std::uint64_t>(event.child)) + "\"}";
    }
    out += "},\n";
    const std::string_view category = event.category;
    if (category == phase::fork || category == phase::transfer) {
      if (event.child >= 0) {
        out += "{\"name\":\"start\",\"cat\":\"flow\",\"ph\":\"s\",\"id\":" +
               std::to_string(event.child) + ",\"ts\":";
        append_micros(out, event.begin_ns);
        out += ",";
        append_ids(out);
        out += "},\n";
      }
    }
  }
  file_->append(out);
}

TraceBlock::Span::Span(TraceBlock* block, const char* name, const char* category,
                       std::int64_t child)
    : block_(block), name_(name), category_(category), child_(child) {
  if (block_ != nullptr) begin_ns_ = now_ns();
}

TraceBlock::Span::~Span() {
  if (block_ == nullptr) return;
  block_->events_.push_back({name_, category_, child_, begin_ns_, now_ns()});
}
