// Version numbers and the file names derived from them; pure apart from
// read_version_file and read_version_fd.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using version_number = unsigned long long;

// The text as a whole number: decimal digits only, nothing else (no blank,
// no sign), not empty, and small enough for version_number.
std::optional<version_number> parse_number(std::string_view text);

// The longest first line that can hold a version number, leading zeros
// aside: the digits of the largest version_number. A longer one is no
// version number, whatever it holds.
constexpr std::size_t longest_version_line = 20;

// What read_version asks for in one read while only zeros have come.
constexpr std::size_t version_read_block = 64 * 1024;

// Fills up to `size` bytes of `buffer` with the next bytes of a version
// file; returns how many, 0 at the end, or -1 when the read failed.
using chunk_source = std::function<long(char* buffer, std::size_t size)>;

// The version number on the first line of what `next` delivers: the line
// ends at the first LF, CR LF or lone CR, or at the end; parse_number must
// take the whole line once its leading zeros are dropped ("0000" is 0),
// whatever their count. Nothing when what follows the zeros is longer than
// longest_version_line, not a number, or a read failed. Asks for
// version_read_block bytes at a time while only zeros have come; after the
// read that brings the first other byte, asks only for what fills
// longest_version_line + 1 bytes past the zeros, and stops at the first
// line end, so a source that does not end ends the read too unless it
// gives nothing but zeros. Pure: the result depends on the bytes alone, not
// on how `next` splits them. Time linear in the bytes taken in.
std::optional<version_number> read_version(const chunk_source& next);

// read_version over a descriptor, reads retried on EINTR.
std::optional<version_number> read_version_fd(int fd);

// The installed version file: opened without blocking (a FIFO or a device
// cannot hold Browse) and read only when it is a regular file, a link
// followed. Nothing when it cannot be opened, is no regular file, or holds
// no version number.
std::optional<version_number> read_version_file(const std::string& path);

// 203 -> "2.0.3": the digits of the decimal text, joined by ".".
std::string dotted(version_number v);
// "quorvane-2.0.3-heal.zip"
std::string heal_archive_name(version_number installed);
// "quorvane-patch-203-205.pwr"
std::string patch_name(version_number installed, version_number latest);
// "quorvane203.sig"
std::string signature_name(version_number installed);

// Whether a file name matches "quorvane-?.?.?.tar.zst" as a whole, each "?"
// standing for exactly one character of any kind.
bool matches_archive_pattern(std::string_view name);
