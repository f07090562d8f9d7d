// Which code points %q keeps unescaped.
#pragma once

namespace orso::format_detail {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_printable(char32_t r);

}  // namespace orso::format_detail
