// How the program uses the shared temporary directory around the download
// agent's runs: what it leaves at a path before the agent saves there, how
// the agent's files are kept from other users, which cached copy counts as
// stale, which archive a saved description names, and what the patch tool
// may be given. Every entry is judged as owned_entry.h says.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// While one lives, the umask also takes group and others' write, so that
// whatever the program creates, and a tool started meanwhile saves, is
// writable by its owner alone. The umask is the process's: keep the scope
// to the start of the tool, with nothing in it that could run other work.
class saving_umask {
 public:
  saving_umask();
  ~saving_umask();
  saving_umask(const saving_umask&) = delete;
  saving_umask& operator=(const saving_umask&) = delete;

 private:
  mode_t outer_;
};

enum class held_content { kept, emptied };

// Before the agent saves to path: leaves there a regular file of ours, so
// that path itself stays ours until the agent opens it. That is all it
// holds: the agent's control files beside a download (<path>.aria2__temp,
// which it creates following a link, and <path>.aria2) are the agent's own
// to open, and a link another user plants there is refused by the kernel
// only where fs.protected_symlinks is 1. Where nothing stands, an empty file is made
// (never through a link) and dated to the epoch, so that a fetch that
// fails leaves no copy that passes as fresh. A file of ours that others may
// write is removed first and made anew the same way. Any other file of ours
// is kept as it is, or with `emptied` cut to 0 bytes through a descriptor
// that did not follow a link. Returns nothing then; otherwise changes
// nothing and returns the message "cannot use <path>: <why>?\n".
std::optional<std::string> hold_refusal(const std::string& path, held_content what);

// Whether the copy open on fd is too old to be used without a fetch: its
// modification time read first, then the clock; more than an hour apart.
// A copy that cannot be examined is stale.
bool copy_is_stale(int fd);

// The release archive in tempdir that the description the agent saved at
// `description` names, when the name is a release name and the entry a
// regular file of ours. Otherwise nothing, and *stop holds the message that
// ends the run: "cannot use <path>: <why>?\n" for a description or an
// archive that stands there but is refused, "no release archive found?\n"
// for a description that names no release archive (or is larger than
// largest_release_description) and for an archive that is absent.
std::optional<std::string> find_release_archive(const std::string& tempdir,
                                                const std::string& description,
                                                std::string* stop);

// Before the patch tool applies local_patch: tempdir/staging made with mode
// 0700 or found to be a directory of ours (one left from before is used as
// it is), and the patch a file of ours. Nothing then; otherwise the message
// that stops the run: "cannot use <staging>: writable by other users?\n",
// "cannot create staging directory?\n" for any other staging that cannot be
// used, or "cannot use <patch>: <why>?\n".
std::optional<std::string> apply_refusal(const std::string& tempdir,
                                         const std::string& local_patch);
