#pragma once

// The debug form of a text, as log lines and error texts show values: between double
// quotes, with the quote, the backslash and the control characters escaped, so that a
// line break or a terminal control inside a value cannot fake or hide a line.

#include <string>
#include <string_view>

namespace pomu {

// "text" with \" \\ \n \r \t \0, and every other control character (C0, DEL and the C1
// range U+0080..U+009F) as \u{hex}. Everything else, other non-ASCII text included, is
// kept as it stands.
std::string debug_quoted(std::string_view text);

}  // namespace pomu
