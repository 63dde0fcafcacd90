// System-call helpers shared by the programs: errno errors, whole reads and
// writes, reaping a pair of children and an owned descriptor.
#pragma once

#include <cstddef>
#include <vector>

#include <sys/types.h>

// Raises std::runtime_error("<context>: <strerror(errno)>").
[[noreturn]] void throw_errno(const char* context);

// Writes all of [data, data + length) to fd, retrying interrupted calls; any
// other failure raises throw_errno(context).
void write_all(int fd, const void* data, std::size_t length, const char* context = "write");

// Reads exactly length bytes into buffer, retrying interrupted calls; end of
// file first raises "unexpected EOF", any other failure throw_errno("read").
void read_all(int fd, void* buffer, std::size_t length);

// Asks the kernel to map writable pages for [data, data + length) in one
// call, instead of one fault per page at first touch. Only regions of at
// least 16 KiB are worth the call; a refusal changes nothing but speed.
void prefault(void* data, std::size_t length);

// Reserves room for count elements and maps its pages before they are written.
template <class T>
void reserve_prefaulted(std::vector<T>& values, std::size_t count) {
  values.reserve(count);
  prefault(values.data(), values.capacity() * sizeof(T));
}

// A vector of count zeros whose pages are mapped before they are written.
template <class T>
std::vector<T> prefaulted_vector(std::size_t count) {
  std::vector<T> values;
  reserve_prefaulted(values, count);
  values.resize(count);
  return values;
}

// Closes fd when it is >= 0, retrying while close is interrupted; other
// failures are ignored, as nothing useful can follow them.
void close_checked(int fd);

// Waits for the left child, then the right one, retrying interrupted waits
// (a wait that fails otherwise counts as a clean exit). Raises "left child
// failed" or "right child failed" for the first that did not exit with 0.
void reap_children(pid_t left, pid_t right);

// Sole owner of one descriptor; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_checked(fd_); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    close_checked(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
