#include "release_description.h"

#include <utility>
#include <vector>

namespace {

constexpr std::string_view blanks = " \t\r\n";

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
  std::vector<std::pair<std::string_view, std::string_view>> attributes;  // raw values
  std::size_t end;  // just past '>'
};

// The start tag (or empty-element tag) that opens at text[at] == '<'.
std::optional<tag> read_tag(std::string_view text, std::size_t at) {
  tag t;
  std::size_t i = at + 1;
  std::size_t name_end = text.find_first_of(" \t\r\n/>", i);
  if (name_end == std::string_view::npos || name_end == i) return std::nullopt;
  t.element = text.substr(i, name_end - i);
  i = name_end;
  for (;;) {
    i = text.find_first_not_of(blanks, i);
    if (i == std::string_view::npos) return std::nullopt;
    if (text[i] == '>' || starts(text, i, "/>")) {
      t.end = past(text, i, ">");
      return t;
    }
    std::size_t eq = text.find_first_of(" \t\r\n=/>", i);
    if (eq == std::string_view::npos || eq == i) return std::nullopt;
    std::string_view attribute = text.substr(i, eq - i);
    i = text.find_first_not_of(blanks, eq);
    if (i == std::string_view::npos || text[i] != '=') return std::nullopt;
    i = text.find_first_not_of(blanks, i + 1);
    if (i == std::string_view::npos || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(i + 1, close - i - 1);
    if (value.find('<') != std::string_view::npos) return std::nullopt;
    for (const auto& seen : t.attributes) {
      if (seen.first == attribute) return std::nullopt;
    }
    t.attributes.emplace_back(attribute, value);
    i = close + 1;
    // Attributes are separated by blanks.
    if (i < text.size() && blanks.find(text[i]) == std::string_view::npos && text[i] != '>' &&
        text[i] != '/') {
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

}  // namespace

std::optional<std::string> described_file_name(std::string_view description) {
  std::optional<std::string> name;
  int files = 0;
  for (std::size_t i = description.find('<'); i != std::string_view::npos;
       i = description.find('<', i)) {
    if (starts(description, i, "<!--")) {
      i = past(description, i + 4, "-->");
    } else if (starts(description, i, "<![CDATA[")) {
      i = past(description, i, "]]>");
    } else if (starts(description, i, "<?")) {
      i = past(description, i, "?>");
    } else if (starts(description, i, "<!")) {
      return std::nullopt;  // a document type, which may define entities
    } else if (starts(description, i, "</")) {
      i = past(description, i, ">");
    } else {
      std::optional<tag> t = read_tag(description, i);
      if (!t) return std::nullopt;
      if (local_name(t->element) == "file") {
        ++files;
        name.reset();
        for (const auto& [attribute, value] : t->attributes) {
          if (attribute == "name") name = decode_entities(value);
        }
      }
      i = t->end;
    }
    if (i == std::string_view::npos) return std::nullopt;
  }
  if (files != 1 || !name || !plain_file_name(*name)) return std::nullopt;
  return name;
}
