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

// The reason why_not_ours gives last: only for an entry that is ours in every
// other way.
inline constexpr const char* writable_by_others = "writable by other users";

// Nothing when path itself (a symbolic link is not followed) is an entry of
// `kind` owned by the program's effective user, a regular file has no other
// name, and neither group nor others may write it; otherwise why not, for a
// message, the first that applies of: the reason lstat failed ("No such file
// or directory"), "a symbolic link", "not a regular file", "not a
// directory", "owned by another user", "a file with more than one link",
// writable_by_others.
std::optional<std::string> why_not_ours(const std::string& path, entry_kind kind);

// Whether an entry stands at path at all (a dangling link counts).
bool entry_exists(const std::string& path);

enum class open_for { reading, writing };

// Opens path close-on-exec without following a link and without blocking (a
// FIFO or device does not hold the call), and keeps it only when fstat shows
// a regular file that why_not_ours would take. An invalid descriptor
// otherwise, with *why (when given) set as for why_not_ours.
sys::unique_fd open_our_file(const std::string& path, std::string* why = nullptr,
                             open_for use = open_for::reading);

// "cannot use <path>: <why>?\n", the message of a step that stops there.
std::string cannot_use(const std::string& path, const std::string& why);
