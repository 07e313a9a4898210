#include "owned_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::optional<std::string> judge(const struct stat& st, entry_kind kind) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (kind == entry_kind::regular_file && !S_ISREG(st.st_mode)) return "not a regular file";
  if (kind == entry_kind::directory && !S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != geteuid()) return "owned by another user";
  // Writing through one name would change what the other names hold.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "a file with more than one link";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return writable_by_others;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> why_not_ours(const std::string& path, entry_kind kind) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  return judge(st, kind);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

sys::unique_fd open_our_file(const std::string& path, std::string* why, open_for use) {
  int direction = use == open_for::reading ? O_RDONLY : O_WRONLY;
  std::optional<std::string> reason;
  sys::unique_fd fd;
  int opened;
  do {
    opened = open(path.c_str(), direction | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    // O_NOFOLLOW reports a link as ELOOP; say what it is.
    reason = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
  } else {
    fd.reset(opened);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      reason = std::strerror(errno);
    } else {
      reason = judge(st, entry_kind::regular_file);
    }
  }
  if (!reason) return fd;
  if (why) *why = *reason;
  return sys::unique_fd();
}

std::string cannot_use(const std::string& path, const std::string& why) {
  return "cannot use " + path + ": " + why + "?\n";
}
