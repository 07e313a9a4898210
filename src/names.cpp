#include "names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "unique_fd.h"

std::optional<version_number> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  version_number value = 0;
  constexpr version_number max = std::numeric_limits<version_number>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<version_number>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The first byte that is not '0', or npos. Whole runs are compared against
// a block of zeros first: memcmp goes many bytes at a time, where
// find_first_not_of looks at one.
std::size_t first_not_zero(std::string_view bytes) {
  static constexpr std::size_t run = 4096;
  static const std::string zeros(run, '0');
  std::size_t at = 0;
  while (bytes.size() - at >= run && bytes.compare(at, run, zeros) == 0) at += run;
  return bytes.find_first_not_of('0', at);
}

// The bytes after the leading zeros, as far as the read that reached them
// brought them; empty at the end of the source. Blocks of zeros are skipped
// whole, so a file of nothing but zeros costs what reading it costs. Sets
// *zeros when there were any, *failed when a read failed.
std::string_view skip_zeros(const chunk_source& next, char* block, std::size_t size,
                            bool* zeros, bool* failed) {
  for (;;) {
    long n = next(block, size);
    if (n < 0) *failed = true;
    if (n <= 0) return {};
    std::string_view got(block, std::min(static_cast<std::size_t>(n), size));
    std::size_t skip = first_not_zero(got);
    *zeros = *zeros || skip > 0;
    if (skip != std::string_view::npos) return got.substr(skip);
  }
}

}  // namespace

std::optional<version_number> read_version(const chunk_source& next) {
  auto block = std::make_unique_for_overwrite<char[]>(version_read_block);
  bool zeros = false, failed = false;
  std::string_view first = skip_zeros(next, block.get(), version_read_block, &zeros, &failed);
  if (failed) return std::nullopt;
  if (first.empty()) return zeros ? std::optional<version_number>(0) : std::nullopt;
  // One byte beyond the longest line tells a line end from a line too long.
  char line[longest_version_line + 1];
  std::size_t got = std::min(first.size(), sizeof line);
  std::copy_n(first.data(), got, line);
  while (got < sizeof line && std::string_view(line, got).find_first_of("\r\n") ==
                                  std::string_view::npos) {
    long n = next(line + got, sizeof line - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += std::min(static_cast<std::size_t>(n), sizeof line - got);
  }
  std::string_view text(line, got);
  std::size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos && got > longest_version_line) return std::nullopt;
  std::string_view digits = text.substr(0, end);
  if (digits.empty() && zeros) return 0;
  return parse_number(digits);
}

std::optional<version_number> read_version_fd(int fd) {
  return read_version(
      [fd](char* buffer, std::size_t size) { return sys::read_some(fd, buffer, size); });
}

std::optional<version_number> read_version_file(const std::string& path) {
  sys::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_version_fd(fd.get());
}

std::string dotted(version_number v) {
  std::string text;
  for (char c : std::to_string(v)) {
    if (!text.empty()) text += '.';
    text += c;
  }
  return text;
}

std::string heal_archive_name(version_number installed) {
  return "quorvane-" + dotted(installed) + "-heal.zip";
}

std::string patch_name(version_number installed, version_number latest) {
  return "quorvane-patch-" + std::to_string(installed) + "-" + std::to_string(latest) + ".pwr";
}

std::string signature_name(version_number installed) {
  return "quorvane" + std::to_string(installed) + ".sig";
}

bool matches_archive_pattern(std::string_view name) {
  constexpr std::string_view pattern = "quorvane-?.?.?.tar.zst";
  if (name.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}
