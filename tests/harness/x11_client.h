#pragma once
// What a test sees of the program's windows from outside, as another X client:
// its top-level windows, the X windows Tk makes for its widgets, their pixels,
// the PRIMARY selection, and the close request a window manager would send.
// Xlib stays in the .cpp file: its macros clash with GoogleTest's names.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorrelin::testing {

using XWindowId = unsigned long;

struct ScreenRect {
    int x = 0;  // in root-window coordinates
    int y = 0;
    int width = 0;
    int height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// A window's pixels as the screen shows them; equal images, equal looks.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    bool operator==(const WindowImage&) const = default;
};

class XClient {
public:
    // Throws when the display cannot be opened.
    explicit XClient(const std::string& display_name);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    const std::string& display_name() const { return display_name_; }

    // A viewable top-level window titled exactly `title`, if there is one.
    std::optional<XWindowId> viewable_top_level(const std::string& title);
    // Waits for one; throws when none shows within `timeout`.
    XWindowId wait_for_top_level(const std::string& title, std::chrono::milliseconds timeout);
    // Waits until no viewable top-level window is titled `title`; false after `timeout`.
    bool wait_until_gone(const std::string& title, std::chrono::milliseconds timeout);

    // Children in stacking order from the bottom, which for Tk's windows is
    // the order the widgets were created in.
    std::vector<XWindowId> children(XWindowId window);
    // The window reached by taking child path[0] of `window`, then child
    // path[1] of that one, ...; throws when a step does not exist.
    XWindowId descendant(XWindowId window, const std::vector<int>& path);
    ScreenRect rect(XWindowId window);
    WindowImage image(XWindowId window);

    // The text of the PRIMARY selection as UTF-8, or none when nobody owns it
    // or the owner does not answer within `timeout`.
    std::optional<std::string> primary_selection(std::chrono::milliseconds timeout);

    // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager sends it when the
    // user closes the window from its title bar.
    void send_delete_window(XWindowId window);

private:
    struct State;
    std::string display_name_;
    std::unique_ptr<State> state_;
};

}  // namespace vorrelin::testing
