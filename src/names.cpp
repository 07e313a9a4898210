#include "names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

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

std::string_view first_line(std::string_view content) {
  return content.substr(0, content.find_first_of("\r\n"));
}

std::optional<version_number> read_version_file(const std::string& path) {
  sys::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // Stop at the first line end, or as soon as the text can no longer be a
  // number. Leading zeros do not change the number, so all but one are
  // dropped as they come: the verdict must not depend on where reads end.
  constexpr std::size_t longest = std::numeric_limits<version_number>::digits10 + 2;
  std::string line;
  char buffer[256];
  for (;;) {
    long n = sys::read_some(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t end = chunk.find_first_of("\r\n");
    line.append(chunk.substr(0, end));
    if (line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::size_t zeros = std::min(line.find_first_not_of('0'), line.size());
    if (zeros > 1) line.erase(0, zeros - 1);
    if (line.size() > longest) return std::nullopt;
    if (end != std::string_view::npos) break;
  }
  return parse_number(line);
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
