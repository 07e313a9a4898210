/*
 * Decides whether a path names an entry the program may use: no symbolic link, of the wanted kind,
 * owned by the effective user, not writable by group or others, and, if a regular file, with a
 * single link. why_not_ours judges by lstat; open_our_file opens first and judges the descriptor
 * with fstat, returning it only when nothing is refused.
 */
#include "owned_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The checks run in this order, so a link is reported as a link before its kind, owner or mode is
// looked at; nothing means every check passed.
std::optional<entry_refusal> judge(const struct stat& st, entry_kind kind) {
  if (S_ISLNK(st.st_mode)) return entry_refusal{refusal::symbolic_link};
  if (kind == entry_kind::regular_file && !S_ISREG(st.st_mode)) {
    return entry_refusal{refusal::not_regular_file};
  }
  if (kind == entry_kind::directory && !S_ISDIR(st.st_mode)) {
    return entry_refusal{refusal::not_directory};
  }
  if (st.st_uid != geteuid()) return entry_refusal{refusal::other_owner};
  // Writing through one name would change what the other names hold.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return entry_refusal{refusal::more_than_one_link};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return entry_refusal{refusal::writable_by_others};
  return std::nullopt;
}

}  // namespace

std::string reason_text(const entry_refusal& why) {
  switch (why.reason) {
    case refusal::failed: return std::strerror(why.error);
    case refusal::symbolic_link: return "a symbolic link";
    case refusal::not_regular_file: return "not a regular file";
    case refusal::not_directory: return "not a directory";
    case refusal::other_owner: return "owned by another user";
    case refusal::more_than_one_link: return "a file with more than one link";
    case refusal::writable_by_others: return "writable by other users";
  }
  // Reached only for a reason value outside the cases listed.
  return "refused";
}

std::optional<entry_refusal> why_not_ours(const std::string& path, entry_kind kind) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return failure(errno);
  return judge(st, kind);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

sys::unique_fd open_our_file(const std::string& path, entry_refusal* why, open_for use) {
  int direction = use == open_for::reading ? O_RDONLY : O_WRONLY;
  std::optional<entry_refusal> reason;
  sys::unique_fd fd;
  int opened;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting on its other end, and an interrupted open
    // is tried again.
    opened = open(path.c_str(), direction | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    // O_NOFOLLOW reports a link as ELOOP; say what it is.
    reason = errno == ELOOP ? entry_refusal{refusal::symbolic_link} : failure(errno);
  } else {
    fd.reset(opened);
    struct stat st;
    // Judging the open descriptor rather than the path means the entry checked is the one handed
    // back.
    reason = fstat(fd.get(), &st) != 0 ? failure(errno) : judge(st, entry_kind::regular_file);
  }
  if (!reason) return fd;
  // why may be null; it is written only when the entry is refused.
  if (why) *why = *reason;
  return sys::unique_fd();
}

std::string cannot_use(const std::string& path, const entry_refusal& why) {
  return "cannot use " + path + ": " + reason_text(why) + "?\n";
}
