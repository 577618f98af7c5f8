/*
 * Checks three operations on UTF-8 text: trimming white space, replacing invalid bytes, and
 * splitting into pieces of a limited number of code points. The first two run from tables of input
 * and expected text. The later split tests count code points, not bytes, and join the pieces again
 * to show that nothing was lost.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

namespace vorrelin {
namespace {

struct TrimCase {
    std::string input;
    std::string expected;
};

// Prints the input escaped, since cases hold control characters and broken UTF-8.
void PrintTo(const TrimCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.input);
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode_white_space(GetParam().input), GetParam().expected);
}

// The last two cases hold cut-off sequences. In C2 20 78 the space is not at the start, and E3 80
// is only the beginning of U+3000 (E3 80 80), so both come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(
        TrimCase{" What is your name? ", "What is your name?"}, TrimCase{"", ""}, TrimCase{" \t\r\n ", ""},
        TrimCase{"\u00A0\u3000 Hallo Welt \u2029\u0085", "Hallo Welt"}, TrimCase{"a  b", "a  b"},
        TrimCase{"\u200B x \u200B", "\u200B x \u200B"},  // zero width space is not White_Space
        TrimCase{std::string("\xC2 x", 3), std::string("\xC2 x", 3)}, TrimCase{"x \xE3\x80", "x \xE3\x80"}));

class InvalidUtf8 : public ::testing::TestWithParam<TrimCase> {};

TEST_P(InvalidUtf8, EachByteStartingNoSequenceBecomesTheReplacementCharacter) {
    EXPECT_EQ(with_invalid_utf8_replaced(GetParam().input), GetParam().expected);
}

// One mark replaces each bad byte, not each bad sequence: ED A0 BD gives three, the overlong C0 80
// two and the cut-off E2 82 two. The explicit length 3 keeps the zero byte in its string.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidUtf8,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"plain", "plain"},
                      TrimCase{"Z\u00FCrich \U0001F600 e\u0301", "Z\u00FCrich \U0001F600 e\u0301"},
                      TrimCase{std::string("a\0b", 3), std::string("a\0b", 3)},
                      // A lone surrogate, as Tcl gives out half of a pair.
                      TrimCase{"x\xED\xA0\xBDy", "x\uFFFD\uFFFD\uFFFDy"},
                      TrimCase{"\xC0\x80", "\uFFFD\uFFFD"}, TrimCase{"cut \xE2\x82", "cut \uFFFD\uFFFD"},
                      TrimCase{"\xFF", "\uFFFD"}));

TEST(SplitByCodePoints, PieceSizes) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    for (const Case& c : {Case{120, {50, 50, 20}}, Case{50, {50}}, Case{51, {50, 1}}, Case{0, {}}}) {
        const auto pieces = split_by_code_points(std::string(c.length, 'a'), 50);
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.length;
        for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), c.pieces[i]);
    }
}

TEST(SplitByCodePoints, CharactersOutsideTheBasicPlaneCountOnce) {
    std::string emoji;
    // U+1F600 takes four bytes in UTF-8 and two units in UTF-16, so 60 of them split into 50 and
    // 10 only when counted as code points.
    for (int i = 0; i < 60; ++i) emoji += "\U0001F600";
    const auto pieces = split_by_code_points(emoji, 50);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(count_code_points(pieces[0]), 50u);
    EXPECT_EQ(count_code_points(pieces[1]), 10u);
    EXPECT_EQ(pieces[0] + pieces[1], emoji);
}

// True when `text` is a run of whole UTF-8 sequences: it starts on a lead
// byte, and every lead byte is followed by exactly its continuation bytes.
bool whole_characters(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // A continuation byte (0x80 to 0xBF) cannot lead a sequence, so it gets length 0 and the
        // text is rejected.
        const std::size_t length = lead < 0x80    ? 1
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

TEST(SplitByCodePoints, NoPieceEndsInsideACharacter) {
    std::string text;
    // Each round adds 4 code points in 1 + 2 + 2 + 3 = 8 bytes. A cut at byte 50 would land inside
    // U+0301: six rounds are 48 bytes, then comes "e", then half of the mark.
    for (int i = 0; i < 37; ++i) text += "e\u0301\u00E9\u4E2D";  // combining mark, 2- and 3-byte letters
    const auto pieces = split_by_code_points(text, 50);
    ASSERT_EQ(pieces.size(), 3u);  // 148 code points
    const std::size_t sizes[] = {50, 50, 48};
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(count_code_points(pieces[i]), sizes[i]) << i;
        EXPECT_TRUE(whole_characters(pieces[i])) << i << ": " << ::testing::PrintToString(pieces[i]);
        joined += pieces[i];
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace vorrelin
