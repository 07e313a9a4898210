/*
 * Checks tk::decode_message, which takes the bytes read so far from the shell and the set of reply
 * ids still awaited, and classifies what starts the buffer as a whole reply, a whole callback,
 * incomplete (wait for more) or malformed. A reply is "R id code length", a line feed, then
 * exactly length body bytes; a callback is "E word" and a line feed. The returned size counts only
 * the bytes that message used, so a caller can drop them and decode what follows.
 */
#include "shell_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tk::message_kind;

// Replies decode only for ids in this set, so "R 2" and "R 8" count as malformed; the largest
// unsigned long shows an id at the very top of the range still parses.
const std::set<unsigned long> awaited{0, 1, 7, 18446744073709551615ul};

// id and code are compared only for replies, body and size for replies and callbacks; the defaults
// fill rows that give only a kind.
struct decode_case {
  std::string bytes;
  message_kind kind;
  unsigned long id = 0;
  int code = 0;
  std::string body = "";
  std::size_t size = 0;
};

TEST(ShellMessages, DecodesExactlyTheHeaderLine) {
  const std::string huge = "18446744073709551615";
  // Worked size: "R 1 0 5\nhello" has an 8-byte header plus 5 body bytes, so size is 13 whatever
  // follows. An unended header is awaited at 1002 bytes ("E " plus 1000) but is malformed by 2002
  // or 2006 bytes.
  const decode_case table[] = {
      // Well formed; what follows the message is left alone.
      {"R 1 0 5\nhello", message_kind::reply, 1, 0, "hello", 13},
      {"R 1 0 5\nhelloR 7 0 0\n", message_kind::reply, 1, 0, "hello", 13},
      {"R 7 1 3\na\nb", message_kind::reply, 7, 1, "a\nb", 11},
      {"R 0 0 0\n", message_kind::reply, 0, 0, "", 8},
      {"R 1 -5 0\n", message_kind::reply, 1, -5, "", 9},
      {"R 1 2147483647 0\n", message_kind::reply, 1, 2147483647, "", 17},
      {std::string("R 1 0 3\n\0\n\0", 11), message_kind::reply, 1, 0, std::string("\0\n\0", 3), 11},
      {"R " + huge + " 0 0\n", message_kind::reply, 18446744073709551615ul, 0, "", 27},
      {"E close\n", message_kind::callback, 0, 0, "close", 8},
      {"E install\nR 1 0 0\n", message_kind::callback, 0, 0, "install", 10},
      // Not there yet.
      {"", message_kind::incomplete},
      {"R", message_kind::incomplete},
      {"R 1 0 5", message_kind::incomplete},
      {"R 1 0 5\nhell", message_kind::incomplete},
      {"R 1 0 " + huge + "\n", message_kind::incomplete},
      {"E clo", message_kind::incomplete},
      {"E " + std::string(1000, 'x'), message_kind::incomplete},
      // Wrong kind or spacing.
      {"X 1 0 0\n", message_kind::malformed},
      {"application-specific initialization failed", message_kind::malformed},
      {"R1 0 1\nx", message_kind::malformed},
      {"E\n", message_kind::malformed},
      {"R\n", message_kind::malformed},
      {"R \n", message_kind::malformed},
      {"R  1 0 0\n", message_kind::malformed},
      {"R 1  0 0\n", message_kind::malformed},
      {"R 1 0  0\n", message_kind::malformed},
      {"R 1 0 0 \n", message_kind::malformed},
      {"R 1 0\n", message_kind::malformed},
      {"R 1 0 0 9\n", message_kind::malformed},
      {"R 1 0 0\r\n", message_kind::malformed},
      {"E \n", message_kind::malformed},
      {"E two words\n", message_kind::malformed},
      {"E tab\there\n", message_kind::malformed},
      // Numbers that are no numbers, or do not fit.
      {"R 1 0 -9\n", message_kind::malformed},
      {"R -1 0 0\n", message_kind::malformed},
      {"R +1 0 0\n", message_kind::malformed},
      {"R 1 +0 0\n", message_kind::malformed},
      {"R 1 0 +3\nabc", message_kind::malformed},
      {"R 1 0 3x\nabc", message_kind::malformed},
      {"R 1x 0 0\n", message_kind::malformed},
      {"R 0x1 0 0\n", message_kind::malformed},
      {"R 1 0 18446744073709551616\n", message_kind::malformed},
      {"R 18446744073709551616 0 0\n", message_kind::malformed},
      {"R 1 2147483648 0\n", message_kind::malformed},
      {"R 1 -2147483649 0\n", message_kind::malformed},
      // A header line that never ends.
      {"R 1 0 " + std::string(2000, '1'), message_kind::malformed},
      {"E " + std::string(2000, 'x'), message_kind::malformed},
      // Stray replies: never asked for, or already answered.
      {"R 2 0 0\n", message_kind::malformed},
      {"R 8 0 2\nok", message_kind::malformed},
  };
  for (const decode_case& c : table) {
    tk::shell_message m = tk::decode_message(c.bytes, awaited);
    // Failure messages show at most 40 input bytes, since some rows run to 2000.
    std::string shown = c.bytes.substr(0, 40);
    ASSERT_EQ(m.kind, c.kind) << shown;
    // Incomplete and malformed results carry nothing else worth comparing.
    if (c.kind != message_kind::reply && c.kind != message_kind::callback) continue;
    EXPECT_EQ(m.size, c.size) << shown;
    EXPECT_EQ(m.body, c.body) << shown;
    if (c.kind == message_kind::reply) {
      EXPECT_EQ(m.id, c.id) << shown;
      EXPECT_EQ(m.code, c.code) << shown;
    }
  }
}

// A message cut anywhere short of its end is waited for, never misread.
TEST(ShellMessages, EveryCutShortMessageIsIncomplete) {
  // Every prefix, the empty one included, must be incomplete and only the whole message may
  // decode; the cases cover a body containing its own text, a callback, and the largest id with a
  // negative code.
  for (std::string whole : {"R 7 1 11\nbad option!", "E verify\n", "R 18446744073709551615 -1 0\n"}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      EXPECT_EQ(tk::decode_message(whole.substr(0, n), awaited).kind, message_kind::incomplete)
          << whole.substr(0, n);
    }
    EXPECT_NE(tk::decode_message(whole, awaited).kind, message_kind::incomplete) << whole;
  }
}

}  // namespace
