#pragma once
// Sends a top-level window the close request a window manager sends when the
// user closes it from its title bar (WM_PROTOCOLS / WM_DELETE_WINDOW).
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.

#include <string>

namespace vorrelin::testing {

// False when the display cannot be opened.
bool send_delete_window(const std::string& display_name, unsigned long window);

}  // namespace vorrelin::testing
