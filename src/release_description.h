// The release description (a Metalink file) as the download agent saved it:
// which file it names. Pure, over the text in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A description larger than this is not one the mirror publishes: with a
// hash for every 256 KiB piece, a 20 GB release takes a few megabytes.
constexpr std::size_t largest_release_description = 32 * 1024 * 1024;

// The `name` attribute of the description's one `file` element (an element
// whose local name is `file`, with or without a namespace prefix), its five
// predefined entities decoded. Nothing when the text is larger than
// largest_release_description, is not well formed as far as it is read (an
// unclosed tag, comment or quote, a repeated attribute), declares a document
// type (which could define entities), names no file or more than one, or
// when the name is empty or is not one plain file name (a "/" or a NUL in
// it, or "." or ".."). Markup inside comments, CDATA sections and processing
// instructions is not taken for elements. Takes time linear in the size of
// the text, whatever its shape.
std::optional<std::string> described_file_name(std::string_view description);
