#pragma once
// Made-up service keys in the services' formats (40 lowercase hex digits; a
// four-letter prefix and 35 URL-safe characters). Assembled at run time, so
// that nothing shaped like a real key is written in the source tree.

#include <string>

namespace vorrelin::testing {

inline const std::string& fake_speech_key() {
    static const std::string key = [] {
        std::string digits;
        while (digits.size() < 40) digits += "0123456789abcdef";
        digits.resize(40);
        return digits;
    }();
    return key;
}

inline const std::string& fake_model_key() {
    static const std::string key = [] {
        std::string text = std::string("AI") + "za" + "TEST-made-up-key-";
        text.resize(39, 'x');
        return text;
    }();
    return key;
}

}  // namespace vorrelin::testing
