#include "release_description.h"

#include <utility>

#include "byte_set.h"
#include "name_list.h"

namespace {

constexpr byte_set blanks(" \t\r\n");
constexpr byte_set name_ends(" \t\r\n/>");
constexpr byte_set attribute_name_ends(" \t\r\n=/>");

bool starts(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// Position just past the first `close` at or after `at`, or npos.
std::size_t past(std::string_view text, std::size_t at, std::string_view close) {
  std::size_t found = text.find(close, at);
  return found == std::string_view::npos ? found : found + close.size();
}

std::optional<std::string> decode_entities(std::string_view raw) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : entities) {
      if (starts(raw, i, entity)) {
        out += c;
        i += entity.size();
        known = true;
        break;
      }
    }
    // Character references are not needed for a release name.
    if (!known) return std::nullopt;
  }
  return out;
}

struct tag {
  std::string_view element;
  std::optional<std::string_view> name;  // the raw value of its name attribute
  std::size_t end;                       // just past '>'
};

// The start tag (or empty-element tag) that opens at text[at] == '<'.
// `attributes` is the list of names that the text's tags share.
std::optional<tag> read_tag(std::string_view text, std::size_t at, name_list& attributes) {
  tag t;
  attributes.clear();
  std::size_t i = at + 1;
  std::size_t name_end = scan(text, i, name_ends);
  if (name_end == std::string_view::npos || name_end == i) return std::nullopt;
  t.element = text.substr(i, name_end - i);
  i = name_end;
  for (;;) {
    i = scan(text, i, blanks, false);
    if (i == std::string_view::npos) return std::nullopt;
    if (text[i] == '>' || starts(text, i, "/>")) {
      if (attributes.has_repeat()) return std::nullopt;
      t.end = past(text, i, ">");
      return t;
    }
    std::size_t eq = scan(text, i, attribute_name_ends);
    if (eq == std::string_view::npos || eq == i) return std::nullopt;
    std::string_view attribute = text.substr(i, eq - i);
    i = scan(text, eq, blanks, false);
    if (i == std::string_view::npos || text[i] != '=') return std::nullopt;
    i = scan(text, i + 1, blanks, false);
    if (i == std::string_view::npos || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(i + 1, close - i - 1);
    if (value.find('<') != std::string_view::npos) return std::nullopt;
    attributes.add(attribute);
    if (attribute == "name") t.name = value;
    i = close + 1;
    // Attributes are separated by blanks.
    if (i < text.size() && !name_ends.contains(text[i])) {
      return std::nullopt;
    }
  }
}

// XML writers often bind the Metalink namespace to a prefix ("ml:file").
std::string_view local_name(std::string_view element) {
  std::size_t colon = element.rfind(':');
  return colon == std::string_view::npos ? element : element.substr(colon + 1);
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Just past the comment, CDATA section, processing instruction or end tag
// that opens at text[at] == '<'; `at` itself for a start tag; npos for one
// that does not end and for a document type, which may define entities.
std::size_t past_other_markup(std::string_view text, std::size_t at) {
  switch (at + 1 < text.size() ? text[at + 1] : '\0') {
    case '!':
      if (starts(text, at, "<!--")) return past(text, at + 4, "-->");
      if (starts(text, at, "<![CDATA[")) return past(text, at, "]]>");
      return std::string_view::npos;
    case '?':
      return past(text, at, "?>");
    case '/':
      return past(text, at, ">");
    default:
      return at;
  }
}

}  // namespace

std::optional<std::string> described_file_name(std::string_view description) {
  if (description.size() > largest_release_description) return std::nullopt;
  std::optional<std::string> name;
  int files = 0;
  // One element may carry millions of attributes: a repeat is looked for
  // once, among all of them, not by comparing each with all before it.
  name_list attributes(description, attribute_name_ends);
  for (std::size_t i = description.find('<'); i != std::string_view::npos;
       i = description.find('<', i)) {
    if (std::size_t skipped = past_other_markup(description, i); skipped != i) {
      i = skipped;
    } else {
      std::optional<tag> t = read_tag(description, i, attributes);
      if (!t) return std::nullopt;
      if (local_name(t->element) == "file") {
        // A second file element refuses the description: nothing to decode.
        if (++files > 1) return std::nullopt;
        if (t->name) name = decode_entities(*t->name);
      }
      i = t->end;
    }
    if (i == std::string_view::npos) return std::nullopt;
  }
  if (files != 1 || !name || !plain_file_name(*name)) return std::nullopt;
  return name;
}
