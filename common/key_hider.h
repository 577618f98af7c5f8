#pragma once
// Hides the service keys in text bound for the user: a service may send a key
// back in its error reply, and a library error may quote a request. Whatever
// reaches a pane, the status line, a dialog or standard error passes through
// here first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrelin {

class KeyHider {
public:
    // What stands in the place of a key.
    static constexpr std::string_view mark = "[key hidden]";

    // Hides nothing.
    KeyHider() = default;
    // Hides each of `keys`; empty and missing ones are left out.
    explicit KeyHider(const std::vector<std::optional<std::string>>& keys);

    // A copy that also hides `key`.
    KeyHider with(const std::string& key) const;

    // `text` with every occurrence of every key replaced by the mark.
    std::string operator()(std::string_view text) const;

private:
    void add(const std::string& key);

    std::vector<std::string> keys_;  // none empty; longest first
};

}  // namespace vorrelin
