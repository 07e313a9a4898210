// Owned file descriptors and the few system calls the program makes on them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace sys {

// A file descriptor that is closed when its owner goes away.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct pipe_pair {
  unique_fd read_end;
  unique_fd write_end;
};

// Makes a pipe whose both ends are close-on-exec. Returns false and sets errno
// on failure.
bool make_pipe(pipe_pair& out);

// read(2) retried on EINTR. Returns the byte count, 0 at end of input, or -1
// with errno set.
long read_some(int fd, char* buffer, std::size_t size);

// Writes all of data, retrying on EINTR and short writes. Returns false with
// errno set when the write fails (EPIPE included: SIGPIPE is ignored).
bool write_all(int fd, std::string_view data);

// "what: reason" with the reason taken from errno.
std::string errno_text(std::string_view what, int error);

}  // namespace sys
