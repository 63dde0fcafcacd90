#include "trace/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace {

// The shared memory of the parts: a count of the slots taken, then the
// slots. A slot's part is published last (its `ready` flag), so a process
// killed on its way leaves a slot that the root skips.
constexpr std::size_t memory_bytes = std::size_t{64} << 20;  // pages cost only once touched
struct Slot {
  std::uint32_t ready;  // through atomic_ref: 1 once part is whole
  TracePart part;
};
static_assert(std::is_trivially_copyable_v<TracePart>);
constexpr std::size_t first_slot = 64;  // after the count, on a line of its own
constexpr std::size_t slot_count = (memory_bytes - first_slot) / sizeof(Slot);

std::atomic<std::uint64_t>& taken_slots(void* base) {
  return *static_cast<std::atomic<std::uint64_t>*>(base);
}

Slot& slot_at(void* base, std::uint64_t index) {
  return *reinterpret_cast<Slot*>(static_cast<char*>(base) + first_slot + index * sizeof(Slot));
}

// Microseconds with three decimals, as the format's ts and dur want them.
void append_micros(std::string& out, std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out += text;
}

void append_ids(std::string& out, const TracePart& part) {
  out += "\"pid\":" + std::to_string(part.pid) + ",\"tid\":" + std::to_string(part.tid);
}

// The metadata that names a process (by its main thread) or a thread.
void append_names(std::string& out, const TracePart& part, const std::string& name) {
  out += "{\"name\":\"";
  out += part.pid == part.tid ? "process_name" : "thread_name";
  out += "\",\"ph\":\"M\",";
  append_ids(out, part);
  out += ",\"args\":{\"name\":\"" + name + "\"}}";
}

void append_flow(std::string& out, const TracePart& part, const char* end, std::int64_t id,
                 std::int64_t at_ns) {
  out += "{\"name\":\"start\",\"cat\":\"flow\",\"ph\":\"";
  out += end;
  out += "\",";
  if (*end == 'f') out += "\"bp\":\"e\",";
  out += "\"id\":" + std::to_string(id) + ",\"ts\":";
  append_micros(out, at_ns);
  out += ",";
  append_ids(out, part);
  out += "},\n";
}

}  // namespace

std::string format_part(const TracePart& part) {
  const std::string name = place_name(part.position);
  std::string out;
  out.reserve(256 * (static_cast<std::size_t>(part.count) + 3));
  append_names(out, part, name);
  out += ",\n";
  out += "{\"name\":\"" + name + "\",\"cat\":\"part\",\"ph\":\"X\",\"ts\":";
  append_micros(out, part.begin_ns);
  out += ",\"dur\":";
  append_micros(out, part.end_ns - part.begin_ns);
  out += ",";
  append_ids(out, part);
  out += ",\"args\":{\"position\":" + std::to_string(part.position);
  if (part.dropped > 0) out += ",\"dropped_events\":" + std::to_string(part.dropped);
  out += "}},\n";
  if (part.position != 0) {
    append_flow(out, part, "f", static_cast<std::int64_t>(part.position), part.begin_ns);
  }
  for (std::int32_t i = 0; i < part.count; ++i) {
    const TraceEvent& event = part.events[i];
    out += "{\"name\":\"";
    out += event.name;
    out += "\",\"cat\":\"";
    out += event.category;
    out += "\",\"ph\":\"X\",\"ts\":";
    append_micros(out, event.begin_ns);
    out += ",\"dur\":";
    append_micros(out, event.end_ns - event.begin_ns);
    out += ",";
    append_ids(out, part);
    if (event.child >= 0 || event.ready_ns >= 0) {
      out += ",\"args\":{";
      if (event.child >= 0) {
        out += "\"child\":\"" + place_name(static_cast<std::uint64_t>(event.child)) + "\"";
      }
      if (event.ready_ns >= 0) {
        if (event.child >= 0) out += ",";
        out += "\"ready_us\":";
        append_micros(out, event.ready_ns);
      }
      out += "}";
    }
    out += "},\n";
    const std::string_view category = event.category;
    if (event.child >= 0 && (category == phase::fork || category == phase::transfer)) {
      append_flow(out, part, "s", event.child, event.begin_ns);
    }
  }
  return out;
}

TraceFile TraceFile::open_for_run() {
  const char* path = std::getenv(trace_variable);
  if (path == nullptr || *path == '\0') return TraceFile({}, Fd(), false);
  // Children inherit the descriptor through fork; nothing exec'd needs it.
  Fd fd = open_regular_for_append(path, true);
  if (fd.get() < 0) return TraceFile({}, Fd(), false);
  TraceFile file(path, std::move(fd), true);
  if (!file.write_file("[\n")) {
    file.fd_.reset();  // removed: nothing to close
    return TraceFile({}, Fd(), false);
  }
  try {
    file.parts_ = std::make_unique<SharedMapping>(memory_bytes);
    new (file.parts_->data()) std::atomic<std::uint64_t>(0);
  } catch (const std::exception&) {
    file.parts_.reset();  // every part goes to the file then
  }
  return file;
}

TraceFile TraceFile::join_run() {
  const char* path = std::getenv(trace_variable);
  if (path == nullptr || *path == '\0') return TraceFile({}, Fd(), false);
  return TraceFile(path, Fd(), false);
}

TraceFile::~TraceFile() {
  if (!owner_ || fd_.get() < 0) return;
  if (!write_parts_in_memory()) return;
  // The last element carries no comma, and the array ends.
  TracePart root;
  root.pid = own_pid();
  root.tid = root.pid;
  std::string last;
  append_names(last, root, "root");
  write_file(last + "\n]\n");
}

void TraceFile::add(const TracePart& part) const {
  if (path_.empty()) return;
  if (!put_in_memory(part)) write_file(format_part(part));
}

bool TraceFile::put_in_memory(const TracePart& part) const {
  if (parts_ == nullptr) return false;
  const std::uint64_t index = taken_slots(parts_->data()).fetch_add(1, std::memory_order_relaxed);
  if (index >= slot_count) return false;
  Slot& slot = slot_at(parts_->data(), index);
  std::memcpy(&slot.part, &part, sizeof part);
  std::atomic_ref<std::uint32_t>(slot.ready).store(1, std::memory_order_release);
  return true;
}

bool TraceFile::write_parts_in_memory() const {
  if (parts_ == nullptr) return true;
  const std::uint64_t taken = taken_slots(parts_->data()).load(std::memory_order_acquire);
  std::string text;
  for (std::uint64_t index = 0; index < taken && index < slot_count; ++index) {
    Slot& slot = slot_at(parts_->data(), index);
    if (std::atomic_ref<std::uint32_t>(slot.ready).load(std::memory_order_acquire) == 0) continue;
    TracePart part;
    std::memcpy(&part, &slot.part, sizeof part);
    text += format_part(part);
    if (text.size() >= (std::size_t{1} << 20)) {
      if (!write_file(text)) return false;
      text.clear();
    }
  }
  return write_file(text);
}

bool TraceFile::write_file(std::string_view text) const {
  if (path_.empty() || text.empty()) return true;
  if (fd_.get() < 0) {
    // An MPI rank opens the root's file at its first part; where it is gone
    // (never made, or removed after a failed write) there is nothing to add to.
    fd_ = open_regular_for_append(path_.c_str(), false);
    if (fd_.get() < 0) return false;
  }
  // One write per part, so that parts of processes that end at once do not
  // interleave (appends to a regular file go whole to its end).
  if (write_all_or_fail(fd_.get(), text.data(), text.size())) return true;
  // A full file system, a quota, the file size limit: what is there is no
  // longer a trace, and no file is left rather than a cut one, as when it
  // cannot be opened. The run goes on as it would untraced; whoever writes
  // after this adds to the removed file, which goes with the last descriptor.
  remove_if_same_file(path_.c_str(), fd_.get());
  return false;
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
    : file_(file != nullptr && file->on() ? file : nullptr) {
  if (file_ == nullptr) return;
  part_.position = position;
  part_.begin_ns = monotonic_ns();
}

TraceBlock::~TraceBlock() {
  if (file_ == nullptr) return;
  part_.end_ns = monotonic_ns();
  part_.pid = own_pid();
  part_.tid = own_tid();
  file_->add(part_);
}

namespace {

// Whether a phase of this category, until its block reads the scheduler's
// statistics, gives its time off the CPU as its time without one: a phase
// that never blocks (a sort, a merge, the run's own phases). The CPU clock
// costs a system call at each end, so phases that the statistics will
// cover after the first wait (forks, hand downs) do without it.
bool by_cpu_time(std::string_view category) {
  return category == phase::local_sort || category == phase::merge ||
         category == phase::input || category == phase::check || category == phase::output;
}

}  // namespace

TraceBlock::Span::Span(TraceBlock* block, const char* name, const char* category,
                       std::int64_t child)
    : block_(block), name_(name), category_(category), child_(child) {
  if (block_ == nullptr) return;
  if (!block_->schedstat_tried_ && category_ == phase::wait) {
    block_->schedstat_tried_ = true;
    block_->schedstat_ = open_thread_schedstat();
  }
  const std::int64_t now = monotonic_ns();
  // A phase that follows the block's last one at once starts from that
  // one's reading: one read of the statistics per phase, not two.
  constexpr std::int64_t at_once_ns = 2000;
  if (block_->schedstat_.get() >= 0) {
    begin_ready_ns_ = now - block_->last_end_ns_ <= at_once_ns && block_->last_ready_ns_ >= 0
                          ? block_->last_ready_ns_
                          : block_->ready_now();
  }
  if (begin_ready_ns_ < 0 && by_cpu_time(category_)) begin_cpu_ns_ = thread_cpu_ns();
  begin_ns_ = monotonic_ns();
}

TraceBlock::Span::~Span() {
  if (block_ == nullptr) return;
  const std::int64_t end_ns = monotonic_ns();
  const std::int64_t end_ready_ns = block_->ready_now();
  std::int64_t ready_ns = -1;
  if (begin_ready_ns_ >= 0 && end_ready_ns >= begin_ready_ns_) {
    ready_ns = end_ready_ns - begin_ready_ns_;
  } else if (begin_ready_ns_ < 0 && by_cpu_time(category_)) {
    const std::int64_t cpu_ns = thread_cpu_ns() - begin_cpu_ns_;
    ready_ns = std::max<std::int64_t>(0, (end_ns - begin_ns_) - cpu_ns);
  }
  block_->add(name_, category_, begin_ns_, end_ns, child_, ready_ns);
  block_->last_ready_ns_ = end_ready_ns;
  block_->last_end_ns_ = monotonic_ns();
}

void TraceBlock::add(const char* name, const char* category, std::int64_t begin_ns,
                     std::int64_t end_ns, std::int64_t child, std::int64_t ready_ns) {
  if (file_ == nullptr) return;
  if (part_.count == TracePart::max_events) {
    ++part_.dropped;
    return;
  }
  part_.events[part_.count++] = {name, category, child, begin_ns, end_ns, ready_ns};
}
