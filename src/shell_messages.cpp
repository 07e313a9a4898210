#include "shell_messages.h"

#include <charconv>

namespace tk {
namespace {

shell_message of_kind(message_kind kind) {
  shell_message m;
  m.kind = kind;
  return m;
}

shell_message malformed() { return of_kind(message_kind::malformed); }

// Parses one field that must fill `text` exactly.
template <typename number>
bool parse_field(std::string_view text, number& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

// Splits the next field off `line` at a single space; the last field has none after it.
std::string_view next_field(std::string_view& line) {
  std::size_t space = line.find(' ');
  std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

shell_message decode_reply(std::string_view bytes, std::string_view line,
                           const std::set<unsigned long>& awaited) {
  shell_message m = of_kind(message_kind::reply);
  std::string_view fields = line.substr(2);
  unsigned long length = 0;
  if (!parse_field(next_field(fields), m.id)) return malformed();
  if (!parse_field(next_field(fields), m.code)) return malformed();
  // The length is the last field: a space after it means more followed.
  if (fields.find(' ') != std::string_view::npos) return malformed();
  if (!parse_field(fields, length)) return malformed();
  if (awaited.count(m.id) == 0) return malformed();
  std::size_t header = line.size() + 1;
  if (length > bytes.size() - header) return of_kind(message_kind::incomplete);
  m.size = header + length;
  m.body = bytes.substr(header, length);
  return m;
}

shell_message decode_callback(std::string_view line) {
  std::string_view name = line.substr(2);
  if (name.empty()) return malformed();
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return malformed();
  }
  shell_message m = of_kind(message_kind::callback);
  m.size = line.size() + 1;
  m.body = name;
  return m;
}

}  // namespace

shell_message decode_message(std::string_view bytes, const std::set<unsigned long>& awaited) {
  // The kind shows in the first two bytes: junk is refused before a line ends.
  if (!bytes.empty() && bytes[0] != 'R' && bytes[0] != 'E') return malformed();
  if (bytes.size() >= 2 && bytes[1] != ' ') return malformed();
  std::size_t eol = bytes.substr(0, max_header_line).find('\n');
  if (eol == std::string_view::npos) {
    return bytes.size() >= max_header_line ? malformed() : shell_message{};
  }
  std::string_view line = bytes.substr(0, eol);
  return line[0] == 'R' ? decode_reply(bytes, line, awaited) : decode_callback(line);
}

}  // namespace tk
