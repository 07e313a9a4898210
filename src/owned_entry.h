// Entries of the shared temporary directory that the program may use: its
// own regular files and directories, never reached through a link, through
// a second name, or open to other users' writes.
//
// /var/tmp is writable by every local user but sticky, so an entry found to
// be the user's own stays the user's own: nobody else can rename or replace
// it afterwards. That is what makes a check by path sound there.
#pragma once

#include <optional>
#include <string>

#include "unique_fd.h"

enum class entry_kind { regular_file, directory };

// Why an entry is not used. Only writable_by_others leaves an entry that is
// ours in every other way.
enum class refusal {
  failed,  // the call that examined or changed it failed
  symbolic_link,
  not_regular_file,
  not_directory,
  other_owner,
  more_than_one_link,
  writable_by_others,
};

struct entry_refusal {
  refusal reason;
  int error = 0;  // the errno of a refusal::failed
};

inline entry_refusal failure(int error) { return {refusal::failed, error}; }

// The text for a message: strerror for a failure ("No such file or
// directory"), otherwise "a symbolic link", "not a regular file", "not a
// directory", "owned by another user", "a file with more than one link" or
// "writable by other users".
std::string reason_text(const entry_refusal& why);

// Nothing when path itself (a symbolic link is not followed) is an entry of
// `kind` owned by the program's effective user, a regular file has no other
// name, and neither group nor others may write it; otherwise why not, the
// first that applies in the order of `refusal` (a failed lstat first).
std::optional<entry_refusal> why_not_ours(const std::string& path, entry_kind kind);

// Whether an entry stands at path at all (a dangling link counts).
bool entry_exists(const std::string& path);

enum class open_for { reading, writing };

// Opens path close-on-exec without following a link and without blocking (a
// FIFO or device does not hold the call), and keeps it only when fstat shows
// a regular file that why_not_ours would take. An invalid descriptor
// otherwise, with *why (when given) set as for why_not_ours.
sys::unique_fd open_our_file(const std::string& path, entry_refusal* why = nullptr,
                             open_for use = open_for::reading);

// "cannot use <path>: <why>?\n", the message of a step that stops there.
std::string cannot_use(const std::string& path, const entry_refusal& why);
