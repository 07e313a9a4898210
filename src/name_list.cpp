#include "name_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "keyed_hash.h"

namespace {

using key = std::uint64_t;

std::uint32_t hash_of(key k) { return static_cast<std::uint32_t>(k >> 32); }
std::uint32_t offset_of(key k) { return static_cast<std::uint32_t>(k); }

// Up to this many keys, one table holds them all within the cache.
constexpr std::size_t one_group = 4096;
constexpr int top_bits = 11;
constexpr std::size_t buckets = std::size_t{1} << top_bits;

std::size_t bucket_of(key k) { return hash_of(k) >> (32 - top_bits); }

// Groups the keys by the top bits of their hash, in place: the keys are all
// the memory it needs besides the counts. Returns where each group ends.
std::array<std::uint32_t, buckets> group_by_top_bits(std::span<key> keys) {
  std::array<std::uint32_t, buckets> next{}, end{};
  for (key k : keys) ++end[bucket_of(k)];
  std::uint32_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    next[b] = sum;
    sum += end[b];
    end[b] = sum;
  }
  // Each key goes straight to its group, swapping out the one there.
  for (std::size_t b = 0; b < buckets; ++b) {
    while (next[b] < end[b]) {
      key k = keys[next[b]];
      for (std::size_t to = bucket_of(k); to != b; to = bucket_of(k)) {
        std::swap(k, keys[next[to]++]);
      }
      keys[next[b]++] = k;
    }
  }
  return end;
}

}  // namespace

name_list::name_list(std::string_view text, const byte_set& ends) : text_(text), ends_(ends) {}

void name_list::clear() {
  count_ = 0;
  keys_.clear();
}

void name_list::add(std::string_view name) {
  if (count_ < few) {
    few_[count_++] = name;
    return;
  }
  auto keyed = [this](std::string_view n) {
    return (keyed_hash(n) & 0xffffffff00000000ull) |
           static_cast<std::uint32_t>(n.data() - text_.data());
  };
  if (keys_.empty()) {
    // Room for a name in every third byte of the text left, more than
    // attributes can fill (each takes a="" and a blank at the least):
    // reserved once, touched only as it fills, kept for the tags after.
    keys_.reserve(std::max(keys_.capacity(),
                           static_cast<std::size_t>(text_.data() + text_.size() - name.data()) / 3 +
                               few + 1));
    for (std::string_view kept : few_) keys_.push_back(keyed(kept));
  }
  keys_.push_back(keyed(name));
  ++count_;
}

std::string_view name_list::name_at(std::uint32_t at) const {
  return text_.substr(at, scan(text_, at, ends_) - at);
}

bool name_list::has_repeat() {
  if (keys_.empty()) {
    for (std::size_t i = 0; i < count_; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (few_[i] == few_[j]) return true;
      }
    }
    return false;
  }
  // Equal names have equal hashes. A long list is grouped by them first and
  // each group looked at alone, in a table small enough for the cache: with
  // the hash keyed, every group but a repeated name's holds about the same
  // share of the names.
  if (keys_.size() <= one_group) return repeat_in_group(keys_);
  std::array<std::uint32_t, buckets> end = group_by_top_bits(keys_);
  for (std::size_t b = 0, start = 0; b < buckets; start = end[b++]) {
    if (repeat_in_group(std::span<const key>(keys_).subspan(start, end[b] - start))) return true;
  }
  return false;
}

// Open addressing over the hash's low bits; a slot holds the key's place in
// the group plus one, 0 when empty. Only names of one hash are compared,
// and a repeated name is found at its second coming.
bool name_list::repeat_in_group(std::span<const std::uint64_t> group) {
  std::size_t mask = std::bit_ceil(2 * group.size()) - 1;
  if (table_.size() <= mask) table_.resize(mask + 1);
  std::fill_n(table_.begin(), mask + 1, 0u);
  for (std::size_t i = 0; i < group.size(); ++i) {
    std::uint32_t hash = hash_of(group[i]);
    std::size_t slot = hash & mask;
    for (; table_[slot] != 0; slot = (slot + 1) & mask) {
      key there = group[table_[slot] - 1];
      if (hash_of(there) == hash && name_at(offset_of(there)) == name_at(offset_of(group[i]))) {
        return true;
      }
    }
    table_[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return false;
}
