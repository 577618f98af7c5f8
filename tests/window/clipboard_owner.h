#pragma once
// Another Tk program on the test's display that owns the clipboard, so that a
// paste goes through the toolkit's selection path as it does for the user.

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_environment.h"

namespace vorrelin::testing {

class ClipboardOwner {
public:
    explicit ClipboardOwner(const std::string& text)
        : wish_({"wish", source_path("tests/window/own_clipboard.tcl"), hex_of(text)}) {
        const std::string line = wish_.read_line();
        if (line != "owned") throw std::runtime_error("the clipboard owner said: " + line);
    }

private:
    static std::string hex_of(const std::string& bytes) {
        std::string hex;
        char pair[3];
        for (const char byte : bytes) {
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
            hex += pair;
        }
        return hex;
    }

    ChildProcess wish_;
};

}  // namespace vorrelin::testing
