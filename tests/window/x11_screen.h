#pragma once
// What a person sees on an X display, read from outside the toolkit: the
// colour of a pixel on the screen and the top-level window with a title.
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorrelin::testing {

// The colour at screen position (x, y) as 0xRRGGBB; none when the display
// cannot be opened or the point is off the screen.
std::optional<std::uint32_t> screen_pixel(const std::string& display_name, int x, int y);

// The id of a top-level window titled exactly `title` (the window a window
// manager would decorate), or none.
std::optional<unsigned long> top_level_titled(const std::string& display_name, const std::string& title);

// Where the top-left corner of `window` is on the screen.
std::optional<std::pair<int, int>> screen_position(const std::string& display_name, unsigned long window);

// "#rrggbb" for 0xRRGGBB, for messages and comparisons with Tk's colours.
std::string colour_name(std::uint32_t rgb);

}  // namespace vorrelin::testing
