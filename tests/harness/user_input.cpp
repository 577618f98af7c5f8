/*
 * Turns each user action into one or two xdotool runs, waiting for each to end, so actions happen
 * in the order of the calls.
 */
#include "tests/harness/user_input.h"

#include <stdexcept>
#include <vector>

#include "tests/harness/processes.h"

namespace vorrelin::testing {

void UserInput::xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"env", "DISPLAY=" + display_name_, "xdotool"});
    // With three words put in front, index 3 is the xdotool command, such as "click".
    if (run_to_end(arguments) != 0) throw std::runtime_error("xdotool failed: " + arguments.at(3));
}

void UserInput::move_to(int x, int y) {
    // --sync waits for the pointer to arrive, so a following click lands there.
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

void UserInput::click(const ScreenRect& area) {
    move_to(area.centre_x(), area.centre_y());
    xdotool({"click", "1"});
}

void UserInput::type(const std::string& text) {
    xdotool({"type", "--delay", "20", "--", text});
}

void UserInput::press(const std::string& keys) {
    xdotool({"key", "--", keys});
}

}  // namespace vorrelin::testing
