/*
 * Replaces each stored key found in a text with a fixed mark. Keys enter only through one adding
 * step, which keeps the list free of empty strings and duplicates and sorted longest first, the
 * order the replacing loop relies on.
 */
#include "common/key_hider.h"

#include <algorithm>

namespace vorrelin {

KeyHider::KeyHider(const std::vector<std::optional<std::string>>& keys) {
    for (const auto& key : keys)
        if (key) add(*key);
}

KeyHider KeyHider::with(const std::string& key) const {
    KeyHider copy = *this;
    copy.add(key);
    return copy;
}

void KeyHider::add(const std::string& key) {
    // An empty key would be found at every position, and the replacing loop would never end.
    if (key.empty() || std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    keys_.push_back(key);
    // A key that holds another one is replaced first, so none of it is left.
    std::stable_sort(keys_.begin(), keys_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string KeyHider::operator()(std::string_view text) const {
    std::string hidden(text);
    for (const std::string& key : keys_) {
        std::size_t at = 0;
        while ((at = hidden.find(key, at)) != std::string::npos) {
            hidden.replace(at, key.size(), mark);
            // Skips the mark just written; a key such as "hidden" would otherwise be found inside
            // it forever.
            at += mark.size();
        }
    }
    return hidden;
}

}  // namespace vorrelin
