#pragma once
// Pointer and keyboard as a user works them, through the X server's test
// extension (xdotool): events arrive at whatever window is under the pointer,
// since no window manager runs and keyboard focus follows the pointer.

#include <string>

#include "tests/harness/x11_client.h"

namespace vorrelin::testing {

class UserInput {
public:
    explicit UserInput(std::string display_name) : display_name_(std::move(display_name)) {}

    void move_to(int x, int y);
    // Moves the pointer to the middle of `area` and clicks the first button there.
    void click(const ScreenRect& area);
    // Types `text` key by key.
    void type(const std::string& text);
    // One key with its modifiers, in xdotool's names: "Return", "ctrl+slash".
    void press(const std::string& keys);

private:
    void xdotool(std::vector<std::string> arguments);
    std::string display_name_;
};

}  // namespace vorrelin::testing
