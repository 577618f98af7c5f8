// Keys in text bound for the user become a fixed mark.

#include "common/key_hider.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_keys.h"

namespace vorrelin {
namespace {

const std::string speech_key = testing::fake_speech_key();
const std::string model_key = testing::fake_model_key();
const std::string mark(KeyHider::mark);

struct HideCase {
    const char* name;
    // An entry without a value stands for a key that is not set; like an empty one, it must hide
    // nothing.
    std::vector<std::optional<std::string>> keys;
    std::string text;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const HideCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyHiderTest : public ::testing::TestWithParam<HideCase> {};

TEST_P(KeyHiderTest, EveryOccurrenceOfEveryKeyBecomesTheMark) {
    const HideCase& c = GetParam();
    EXPECT_EQ(KeyHider(c.keys)(c.text), c.shown);
}

// In the overlap case "abc" is listed first although it lies inside "xabcx". Replacing keys in
// list order would turn "1xabcx2abc3" into 1x, mark, x2, mark, 3 and leave the ends of the longer
// key showing, so the longer match has to win.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyHiderTest,
    ::testing::Values(
        HideCase{"NoKeys", {}, "any text", "any text"},
        HideCase{"MissingAndEmptyKeysHideNothing", {std::nullopt, std::string()}, "any text", "any text"},
        HideCase{"EmptyTextStaysEmpty", {std::string(), model_key}, "", ""},
        HideCase{"EveryOccurrence",
                 {model_key},
                 "{\"message\": \"API key not valid: " + model_key + "\", \"key\": \"" + model_key + "\"}",
                 "{\"message\": \"API key not valid: " + mark + "\", \"key\": \"" + mark + "\"}"},
        HideCase{"SideBySide", {model_key}, model_key + model_key, mark + mark},
        HideCase{
            "BothKeys", {speech_key, model_key}, speech_key + " and " + model_key, mark + " and " + mark},
        HideCase{"AKeyInsideAnotherGoesWhole",
                 {std::string("abc"), std::string("xabcx")},
                 "1xabcx2abc3",
                 "1" + mark + "2" + mark + "3"},
        HideCase{"PartOfAKeyStays", {model_key}, model_key.substr(0, 20), model_key.substr(0, 20)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(KeyHider, WithAddsAKeyToACopy) {
    const KeyHider speech({speech_key});
    // The call returns a new hider and leaves `speech` as it was: the model key still passes
    // through `speech` unchanged.
    const KeyHider both = speech.with(model_key);
    EXPECT_EQ(both(speech_key + model_key), mark + mark);
    EXPECT_EQ(speech(model_key), model_key);
    // An empty key must be ignored here too, since an empty string matches at every position of a
    // text.
    EXPECT_EQ(KeyHider().with("")("text"), "text");
}

}  // namespace
}  // namespace vorrelin
