// A set of bytes, for scans that look at each byte once: string_view's
// find_first_of runs memchr over its set for every byte it passes.
#pragma once

#include <cstddef>
#include <string_view>

struct byte_set {
  bool has[256] = {};
  constexpr explicit byte_set(std::string_view bytes) {
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool contains(char c) const { return has[static_cast<unsigned char>(c)]; }
};

// The first position at or after `at` whose byte is in `set` (or, with `in`
// false, is not), or npos.
constexpr std::size_t scan(std::string_view text, std::size_t at, const byte_set& set,
                           bool in = true) {
  for (; at < text.size(); ++at) {
    if (set.contains(text[at]) == in) return at;
  }
  return std::string_view::npos;
}
