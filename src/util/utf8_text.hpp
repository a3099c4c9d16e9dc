#pragma once
// Texts cut to a size in bytes for fixed-size records. A cut in the middle of a character
// would make every JSON answer that carries the text invalid UTF-8, so cuts fall on
// character boundaries only.

#include <cstddef>
#include <string_view>

namespace korvane::util {

// Length of the well-formed UTF-8 character at the start of `rest`, 0 when there is none
// (an empty text, a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, a sequence cut short).
std::size_t utf8_character_length(std::string_view rest);

// The longest start of `text` that fits in `max_bytes` and is well-formed UTF-8. The cut
// falls before a character that does not fit whole, and before the first byte that does not
// begin a well-formed character (a stray continuation byte, an overlong form, a surrogate,
// a code point beyond U+10FFFF, a sequence cut short): what follows a bad byte is dropped.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace korvane::util
