// The messages the Tk shell sends to the bridge, decoded from the bytes
// received so far. Pure: no I/O, nothing kept between calls.
//
//   "R <id> <code> <len>\n" then <len> bytes   the reply to request <id>
//   "E <name>\n"                              a callback
//
// <id> and <len> are unsigned decimal numbers, <code> a decimal int that may
// carry a minus sign; fields are separated by exactly one space and nothing
// else is allowed on the header line.
#pragma once

#include <cstddef>
#include <set>
#include <string_view>

namespace tk {

enum class message_kind {
  incomplete,  // a valid start; more bytes are needed
  reply,
  callback,
  malformed,   // no more bytes can make this a message
};

struct shell_message {
  message_kind kind = message_kind::incomplete;
  std::size_t size = 0;   // bytes the message takes up, header included
  unsigned long id = 0;   // reply only
  int code = 0;           // reply only: 0 success, else a Tcl error or other code
  std::string_view body;  // the reply's result, or the callback's name; points into the input
};

// A header line longer than this is malformed: a real one is far shorter.
constexpr std::size_t max_header_line = 1024;

// Decodes the message at the front of `bytes`. A reply whose id is not in
// `awaited` (the requests sent and not yet answered) is malformed.
shell_message decode_message(std::string_view bytes, const std::set<unsigned long>& awaited);

}  // namespace tk
