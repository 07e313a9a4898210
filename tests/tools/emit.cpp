// Test tool: writes what its arguments say, in order, with plain write(2).
//   -o TEXT   TEXT to stdout          -e TEXT   TEXT to stderr
//   -O FILE   FILE's bytes to stdout  -E FILE   FILE's bytes to stderr
//   -l COUNT  COUNT numbered lines to stdout ("<n> xxx...")
//   -L COUNT  COUNT numbered lines to stderr
//   -c        close stdout            -s MS     sleep MS milliseconds
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool copy_file(const char* path, int to) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (op == "-c") {
      ::close(1);
      continue;
    }
    if (!value) {
      std::fprintf(stderr, "emit: %s wants a value\n", op.c_str());
      return 2;
    }
    ++i;
    if (op == "-o") {
      ok = write_all(1, value);
    } else if (op == "-e") {
      ok = write_all(2, value);
    } else if (op == "-O") {
      ok = copy_file(value, 1);
    } else if (op == "-E") {
      ok = copy_file(value, 2);
    } else if (op == "-l" || op == "-L") {
      const long count = std::strtol(value, nullptr, 10);
      for (long n = 0; n < count && ok; ++n)
        ok = write_all(op == "-l" ? 1 : 2, std::to_string(n) + " " + std::string(60, 'x') + "\n");
    } else if (op == "-s") {
      const long ms = std::strtol(value, nullptr, 10);
      timespec left{ms / 1000, (ms % 1000) * 1000000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    } else {
      std::fprintf(stderr, "emit: unknown %s\n", op.c_str());
      return 2;
    }
    if (!ok) return 1;
  }
  return 0;
}
