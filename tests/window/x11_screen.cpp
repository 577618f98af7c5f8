/*
 * Answers questions about an X display from outside the toolkit, through Xlib alone. The three
 * queries each open a connection of their own, which the handle closes on every return path, so no
 * state passes between them except the process-wide error handler they install. Failures come back
 * as an empty optional. A pixel's colour is rebuilt from the image's channel masks, whatever the
 * display's depth.
 */
#include "tests/window/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <memory>

namespace vorrelin::testing {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// The channel of `pixel` selected by `mask`, scaled to 0..255.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
    // An empty mask has no set bit, so the shift loop below would never end.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    // With mask 0xF800 and pixel 0x8000, shift is 11 and max 31, giving 16 * 255 / 31 = 131.
    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::optional<std::uint32_t> screen_pixel(const std::string& display_name, int x, int y) {
    const DisplayHandle display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::nullopt;
    // Xlib's default handler exits the process on a protocol error; with this one, a point off the
    // screen makes XGetImage return null.
    XSetErrorHandler(ignore_x_error);
    const Window root = DefaultRootWindow(display.get());
    XImage* image = XGetImage(display.get(), root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    const std::uint32_t rgb = channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                              channel(pixel, image->blue_mask);
    XDestroyImage(image);
    return rgb;
}

std::optional<unsigned long> top_level_titled(const std::string& display_name, const std::string& title) {
    const DisplayHandle display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::nullopt;
    XSetErrorHandler(ignore_x_error);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count) == 0)
        return std::nullopt;
    std::optional<unsigned long> found;
    // Only direct children of the root are examined, bottom of the stack first, so the lowest of
    // several equal titles wins.
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display.get(), children[i], &name) != 0 && name != nullptr) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::optional<std::pair<int, int>> screen_position(const std::string& display_name, unsigned long window) {
    const DisplayHandle display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::nullopt;
    XSetErrorHandler(ignore_x_error);
    int x = 0;
    int y = 0;
    Window child = 0;
    // Maps the window's own origin into root coordinates, so nesting inside parent windows is
    // accounted for.
    if (XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y,
                              &child) == 0)
        return std::nullopt;
    return std::make_pair(x, y);
}

std::string colour_name(std::uint32_t rgb) {
    // Holds '#', six digits and the terminator; the mask below keeps it to six.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}

}  // namespace vorrelin::testing
