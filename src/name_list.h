// The names of one tag's attributes, say, as pieces of one text, and whether
// any of them repeats. The check costs time linear in the count and in the
// names' length whatever the names are, since the hash it groups them by is
// keyed afresh in every process (keyed_hash.h). It keeps 8 bytes for each
// name beyond the first few, and for its check a table of 16 bytes at the
// most for each name of the largest group it looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "byte_set.h"

class name_list {
 public:
  // Each name given to add starts within text and ends just before the
  // first byte after its start that is in `ends` (or at the end of text).
  // text must outlive the list and be no larger than 4 GiB.
  name_list(std::string_view text, const byte_set& ends);

  // Empties the list and keeps its memory, for the next tag.
  void clear();

  // Allocates nothing while the list holds no more than a few names.
  void add(std::string_view name);

  // Whether two of the names added are equal.
  bool has_repeat();

 private:
  static constexpr std::size_t few = 8;

  std::string_view name_at(std::uint32_t at) const;
  bool repeat_in_group(std::span<const std::uint64_t> group);

  std::string_view text_;
  byte_set ends_;
  std::string_view few_[few];
  std::size_t count_ = 0;
  // Beyond the first few: the keyed hash's high 32 bits, then the name's
  // offset in text, in one word for each name.
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> table_;  // open addressing over one group of keys
};
