/*
 * Reads UTF-8 one code point at a time and builds trimming, counting, cutting and repairing on one
 * strict forward decoder. A byte that starts no valid sequence is taken as a unit of its own, so
 * each forward loop moves on by at least one byte and ends on any input. Trimming from the right
 * finds a candidate lead byte first and then has the same decoder confirm it.
 */
#include "common/unicode_text.h"

#include <optional>

namespace vorrelin {

namespace {

// When `valid` is false, `code_point` holds just the raw lead byte, so `valid` must be checked
// before it is used.
struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes taken, at least 1
    bool valid;
};

// Decodes the sequence that starts at `text[at]`. An invalid or cut-off
// sequence takes one byte.
Decoded decode_at(std::string_view text, std::size_t at) noexcept {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // as ASCII.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {lead, 1, false};
    }
    if (at + length > text.size()) return {lead, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {lead, 1, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {lead, 1, false};
    }
    return {value, length, true};
}

// Start of the code point that ends right before `end`, if it is valid.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end, std::size_t& start) noexcept {
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const auto byte = static_cast<unsigned char>(text[end - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const Decoded decoded = decode_at(text, end - back);
        // The sequence must end exactly at `end`. In "a" followed by a stray 0x80, the "a" has
        // length 1 but lies 2 back, so nothing is returned.
        if (decoded.valid && decoded.length == back) {
            start = end - back;
            return decoded;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = decode_at(text, begin);
        if (!decoded.valid || !is_unicode_white_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    std::size_t end = text.size();
    // For text that is all white space `begin` is already at the end, so this loop does not run
    // and the result is empty.
    while (end > begin) {
        std::size_t start = 0;
        const auto decoded = decode_before(text, end, start);
        if (!decoded || start < begin || !is_unicode_white_space(decoded->code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).length) ++count;
    return count;
}

std::vector<std::string> split_by_code_points(std::string_view text, std::size_t code_points_per_piece) {
    std::vector<std::string> pieces;
    // With zero the comparison below would never hold, and the text would come out as one uncut
    // piece.
    if (code_points_per_piece == 0) code_points_per_piece = 1;
    std::size_t piece_start = 0;
    std::size_t in_piece = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        at += decode_at(text, at).length;
        if (++in_piece == code_points_per_piece) {
            pieces.emplace_back(text.substr(piece_start, at - piece_start));
            piece_start = at;
            in_piece = 0;
        }
    }
    if (piece_start < text.size()) pieces.emplace_back(text.substr(piece_start));
    return pieces;
}

std::string with_invalid_utf8_replaced(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = decode_at(text, at);
        if (decoded.valid) {
            valid.append(text.substr(at, decoded.length));
        } else {
            // One mark for each bad byte: a cut-off E2 82 gives two. A mark takes three bytes, so
            // the result can outgrow the space reserved.
            valid.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return valid;
}

}  // namespace vorrelin
