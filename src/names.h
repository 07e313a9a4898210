// Version numbers and the file names derived from them; pure apart from
// read_version_file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

using version_number = unsigned long long;

// The text as a whole number: decimal digits only, nothing else (no blank,
// no sign), not empty, and small enough for version_number.
std::optional<version_number> parse_number(std::string_view text);

// The first line of a version file's content: up to the first LF, CR LF or
// lone CR, or the whole text when it has none.
std::string_view first_line(std::string_view content);

// Reads the first line of the file at path and converts it with
// parse_number. Nothing when the file cannot be opened or read, or its first
// line is not a version number. Reads no further than it must.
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
