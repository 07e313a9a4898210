#include "line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "line_cases.h"

namespace {

// Feeds bytes in pieces of `piece` bytes, taking lines out after each feed as
// a reader would.
std::vector<std::string> split(std::string_view bytes, std::size_t piece) {
  line_splitter splitter;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    splitter.feed(bytes.substr(at, piece));
    while (auto line = splitter.next_line()) lines.push_back(std::move(*line));
  }
  if (auto rest = splitter.finish()) lines.push_back(std::move(*rest));
  EXPECT_EQ(splitter.pending(), 0u);
  EXPECT_FALSE(splitter.finish());
  return lines;
}

class line_splitter_table : public testing::TestWithParam<line_case> {};

TEST_P(line_splitter_table, whole_feed) {
  const auto& c = GetParam();
  EXPECT_EQ(split(c.bytes, std::max<std::size_t>(c.bytes.size(), 1)), c.lines);
}

TEST_P(line_splitter_table, one_byte_at_a_time) {
  const auto& c = GetParam();
  EXPECT_EQ(split(c.bytes, 1), c.lines);
}

TEST_P(line_splitter_table, odd_pieces) {
  const auto& c = GetParam();
  EXPECT_EQ(split(c.bytes, 7), c.lines);
  EXPECT_EQ(split(c.bytes, 4093), c.lines);
}

INSTANTIATE_TEST_SUITE_P(cases, line_splitter_table, testing::ValuesIn(line_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(line_splitter, cr_gives_the_line_before_the_next_byte) {
  line_splitter splitter;
  splitter.feed("prompt\r");
  EXPECT_EQ(splitter.next_line(), "prompt");
  EXPECT_FALSE(splitter.next_line());
  // The LF that then arrives belongs to the CR already taken.
  splitter.feed("\nnext\n");
  EXPECT_EQ(splitter.next_line(), "next");
  EXPECT_FALSE(splitter.next_line());
  EXPECT_FALSE(splitter.finish());
}

TEST(line_splitter, pending_counts_unsplit_bytes) {
  line_splitter splitter;
  splitter.feed("ab\ncd");
  EXPECT_EQ(splitter.pending(), 5u);
  EXPECT_EQ(splitter.next_line(), "ab");
  EXPECT_EQ(splitter.pending(), 2u);
  EXPECT_FALSE(splitter.next_line());
  EXPECT_EQ(splitter.pending(), 2u);
  EXPECT_EQ(splitter.finish(), "cd");
  EXPECT_EQ(splitter.pending(), 0u);
}

TEST(line_splitter, reusable_after_finish) {
  line_splitter splitter;
  splitter.feed("a\r");
  EXPECT_EQ(splitter.next_line(), "a");
  EXPECT_FALSE(splitter.finish());
  // A new stream starting with LF is an empty line, not the old CR's partner.
  splitter.feed("\nb");
  EXPECT_EQ(splitter.next_line(), "");
  EXPECT_EQ(splitter.finish(), "b");
}

TEST(line_splitter, many_short_lines_in_one_feed_after_a_long_one) {
  // Lines taken out of one big buffer, mixed with feeds, must keep order and
  // lose nothing when the splitter compacts its buffer.
  line_splitter splitter;
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += std::to_string(i) + "\n";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += 100000) {
    splitter.feed(std::string_view(bytes).substr(at, 100000));
    while (auto line = splitter.next_line()) lines.push_back(*line);
  }
  ASSERT_EQ(lines.size(), 50000u);
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
}

}  // namespace
