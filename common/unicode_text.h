#pragma once
// UTF-8 text helpers: white space as Unicode defines it, and code points.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point) noexcept;

// `text` without Unicode white space at either end. Bytes that are not valid
// UTF-8 count as text, never as white space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// Number of code points in `text`; a byte that starts no valid sequence counts as one.
std::size_t count_code_points(std::string_view text) noexcept;

// Cuts `text` into consecutive pieces of `code_points_per_piece` code points,
// the last holding the rest; no piece ends inside a character. Empty text
// gives no piece.
std::vector<std::string> split_by_code_points(std::string_view text, std::size_t code_points_per_piece);

// `text` with each byte that starts no valid UTF-8 sequence (an encoded
// surrogate, an overlong form, a cut-off sequence) replaced by U+FFFD.
std::string with_invalid_utf8_replaced(std::string_view text);

}  // namespace vorrelin
