/*
 * Guards entries in the shared temporary directory around the download agent and the patch tool,
 * judging each through why_not_ours and open_our_file. Before a save, hold_refusal leaves a file
 * of ours; copy_is_stale judges a cached copy by its age; find_release_archive reads a saved
 * description and checks the archive it names; apply_refusal checks staging and the patch. Each
 * refusal becomes a cannot_use message for the caller to show.
 */
#include "temp_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "names.h"
#include "owned_entry.h"
#include "release_description.h"
#include "unique_fd.h"

namespace {

// In seconds: a copy modified exactly 3600 seconds ago is still fresh, and one modified 3601
// seconds ago is stale.
constexpr long long cache_age_limit = 3600;

const char* const no_archive = "no release archive found?\n";

// O_EXCL with O_NOFOLLOW makes a new file or fails: whatever was planted
// meanwhile is never opened.
std::optional<std::string> make_empty(const std::string& path) {
  int opened;
  do {
    opened = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0644);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    entry_refusal why = failure(errno);
    // When the path is taken, the entry's own refusal, such as a link or another owner, replaces
    // the bare EEXIST reason if why_not_ours gives one.
    if (errno == EEXIST) why = why_not_ours(path, entry_kind::regular_file).value_or(why);
    return cannot_use(path, why);
  }
  sys::unique_fd fd(opened);
  // Dating the new file to the epoch makes copy_is_stale call it stale at once, so an empty file
  // left by a failed fetch never passes as a cached copy.
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  if (futimens(fd.get(), epoch) != 0) return cannot_use(path, failure(errno));
  return std::nullopt;
}

std::optional<std::string> empty_in_place(const std::string& path) {
  entry_refusal why{};
  sys::unique_fd fd = open_our_file(path, &why, open_for::writing);
  if (!fd.valid()) return cannot_use(path, why);
  int cut;
  do {
    cut = ftruncate(fd.get(), 0);
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) return cannot_use(path, failure(errno));
  return std::nullopt;
}

// The whole description in one string sized from fstat, or nothing when it
// is larger than a description can be or the read fails.
std::optional<std::string> read_description(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > largest_release_description) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    long n = sys::read_some(fd, text.data() + filled, text.size() - filled);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  // A file that grew while it was read is not the one the agent saved.
  char more;
  // Only after the whole fstat size has been read does one more read matter: anything but end of
  // file means the file grew, and the text is refused.
  if (filled == static_cast<std::size_t>(st.st_size) && sys::read_some(fd, &more, 1) != 0) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// umask(0) is the only way to read the outer mask; the mask then adds group and others' write, so
// 002 becomes 022 and 022 stays 022.
saving_umask::saving_umask() : outer_(umask(0)) { umask(outer_ | S_IWGRP | S_IWOTH); }

saving_umask::~saving_umask() { umask(outer_); }

std::optional<std::string> hold_refusal(const std::string& path, held_content what) {
  std::optional<entry_refusal> why = why_not_ours(path, entry_kind::regular_file);
  // Another user may hold it open for writing: only a new file is ours alone.
  if (why && why->reason == refusal::writable_by_others) {
    if (unlink(path.c_str()) != 0) return cannot_use(path, failure(errno));
    return make_empty(path);
  }
  // A file of ours is kept or emptied, an absent entry gets a new empty file, and anything else
  // standing there is refused.
  if (!why) return what == held_content::emptied ? empty_in_place(path) : std::nullopt;
  if (!entry_exists(path)) return make_empty(path);
  return cannot_use(path, *why);
}

bool copy_is_stale(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;
  long long m = st.st_mtime;
  long long t = std::time(nullptr);
  return t - m > cache_age_limit;
}

std::optional<std::string> find_release_archive(const std::string& tempdir,
                                                const std::string& description,
                                                std::string* stop) {
  entry_refusal why{};
  sys::unique_fd fd = open_our_file(description, &why);
  if (!fd.valid()) {
    *stop = cannot_use(description, why);
    return std::nullopt;
  }
  *stop = no_archive;
  std::optional<std::string> text = read_description(fd.get());
  std::optional<std::string> name = text ? described_file_name(*text) : std::nullopt;
  if (!name || !matches_archive_pattern(*name)) return std::nullopt;
  std::string path = tempdir + "/" + *name;
  if (!entry_exists(path)) return std::nullopt;
  if (std::optional<entry_refusal> refused = why_not_ours(path, entry_kind::regular_file)) {
    *stop = cannot_use(path, *refused);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> apply_refusal(const std::string& tempdir,
                                         const std::string& local_patch) {
  std::string staging = tempdir + "/staging";
  // The result of mkdir is ignored: a failure, or a directory left from before, is judged by
  // why_not_ours on the next line.
  mkdir(staging.c_str(), 0700);
  std::optional<entry_refusal> why = why_not_ours(staging, entry_kind::directory);
  if (why && why->reason == refusal::writable_by_others) return cannot_use(staging, *why);
  if (why) return "cannot create staging directory?\n";
  why = why_not_ours(local_patch, entry_kind::regular_file);
  if (why) return cannot_use(local_patch, *why);
  return std::nullopt;
}
