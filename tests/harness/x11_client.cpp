/*
 * Looks at the program's windows from a second X connection: finds them by title, walks their
 * tree, measures and photographs them, and reads the selected text. Windows can vanish between two
 * requests, so results are checked and a lost window becomes an empty list, no match or an
 * exception, depending on the method. Waiting is done by polling with a deadline. The connection
 * and one helper window live in State and last as long as the client.
 */
#include "tests/harness/x11_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <climits>
#include <stdexcept>
#include <thread>

#include "tests/window/x11_close_request.h"

namespace vorrelin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Windows of the program come and go under our feet; a request about one that
// went away fails that request, it must not end the test process.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

struct XClient::State {
    Display* display = nullptr;
    // Never mapped; it is the address to which the selection's owner delivers its answer.
    Window selection_window = 0;
};

XClient::XClient(const std::string& display_name)
    : display_name_(display_name), state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display_name.c_str());
    if (state_->display == nullptr) throw std::runtime_error("cannot open X display " + display_name);
    // Xlib's default handler ends the process on a protocol error. The handler is process-wide, so
    // it covers other connections of the test too, and failures show only in return values.
    XSetErrorHandler(ignore_x_error);
    state_->selection_window =
        XCreateSimpleWindow(state_->display, DefaultRootWindow(state_->display), 0, 0, 1, 1, 0, 0, 0);
}

XClient::~XClient() {
    XDestroyWindow(state_->display, state_->selection_window);
    XCloseDisplay(state_->display);
}

std::vector<XWindowId> XClient::children(XWindowId window) {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<XWindowId> result;
    // Children come in stacking order, bottom first. New windows go on top of their siblings, so
    // without restacking this is the order of creation, on which paths for descendant() rely. The
    // list belongs to Xlib and must be freed after copying.
    if (XQueryTree(state_->display, window, &root, &parent, &list, &count) != 0) {
        result.assign(list, list + count);
        if (list != nullptr) XFree(list);
    }
    return result;
}

std::optional<XWindowId> XClient::viewable_top_level(const std::string& title) {
    for (const XWindowId window : children(DefaultRootWindow(state_->display))) {
        XWindowAttributes attributes{};
        // A window that closed since the listing is passed over, not treated as an error.
        if (XGetWindowAttributes(state_->display, window, &attributes) == 0) continue;
        // Viewable means that the window and its ancestors are mapped; a window that exists but is
        // not shown yet does not match.
        if (attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(state_->display, window, &name) == 0 || name == nullptr) continue;
        const bool same = title == name;
        XFree(name);
        if (same) return window;
    }
    return std::nullopt;
}

XWindowId XClient::wait_for_top_level(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto window = viewable_top_level(title)) return *window;
        if (Clock::now() > deadline) throw std::runtime_error("no window titled \"" + title + "\" showed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool XClient::wait_until_gone(const std::string& title, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Gone means no viewable window has this title, so one that is merely unmapped or renamed
    // counts as well.
    while (viewable_top_level(title)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

XWindowId XClient::descendant(XWindowId window, const std::vector<int>& path) {
    // Each index picks a child of the window found so far: {0, 1, 0} goes to the first child, its
    // second child, then that one's first. An empty path returns the starting window.
    for (const int index : path) {
        const auto list = children(window);
        if (index < 0 || static_cast<std::size_t>(index) >= list.size())
            throw std::runtime_error("the program's window tree has no child " + std::to_string(index) +
                                     " where one was expected");
        window = list[static_cast<std::size_t>(index)];
    }
    return window;
}

ScreenRect XClient::rect(XWindowId window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(state_->display, window, &attributes) == 0)
        throw std::runtime_error("the window went away");
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, so the window's own corner (0, 0)
    // is translated to root coordinates, which the pointer needs.
    XTranslateCoordinates(state_->display, window, DefaultRootWindow(state_->display), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

WindowImage XClient::image(XWindowId window) {
    const ScreenRect area = rect(window);
    // X refuses this for a window that is not viewable or lies partly off the screen; the result
    // is then null.
    XImage* shot = XGetImage(state_->display, window, 0, 0, static_cast<unsigned>(area.width),
                             static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (shot == nullptr) throw std::runtime_error("cannot read the window's pixels");
    WindowImage result;
    result.width = area.width;
    result.height = area.height;
    result.pixels.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    // Row by row from the top: in an image 100 wide, pixel (3, 2) is at index 203.
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x)
            result.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(shot, x, y)));
    }
    // Frees the pixel data along with the structure.
    XDestroyImage(shot);
    return result;
}

std::optional<std::string> XClient::primary_selection(std::chrono::milliseconds timeout) {
    Display* display = state_->display;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom incremental = XInternAtom(display, "INCR", False);
    const Atom property = XInternAtom(display, "VORRELIN_TEST_SELECTION", False);
    // The selection's owner does the work: it writes the text into the property on our window,
    // then a SelectionNotify event tells us so. Until that event the property must not be read.
    XConvertSelection(display, XA_PRIMARY, utf8, property, state_->selection_window, CurrentTime);
    XFlush(display);
    const auto deadline = Clock::now() + timeout;
    XEvent event{};
    while (!XCheckTypedWindowEvent(display, state_->selection_window, SelectionNotify, &event)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        // Sleeps until the connection has data, for at most 50 ms at a time: with 120 ms left it
        // waits 50, then looks at the queue and the deadline again.
        poll(&connection, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
    // The answer for no owner, or for an owner that cannot supply UTF-8.
    if (event.xselection.property == None) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length counts units of four bytes, hence the division; it asks for everything at once.
    // True deletes the property after a full read, so old text is not left for the next request.
    if (XGetWindowProperty(display, state_->selection_window, property, 0, LONG_MAX / 4, True,
                           AnyPropertyType, &type, &format, &items, &remaining, &data) != Success)
        return std::nullopt;
    std::optional<std::string> text;
    if (type == incremental) {
        // Only a selection of more than the server's largest request comes in
        // pieces; the tests select a few hundred bytes.
        if (data != nullptr) XFree(data);
        throw std::runtime_error("the selection is too large for this reader");
    }
    // Format 8 means single bytes, so items is the length in bytes. Another format leaves the
    // result empty.
    if (format == 8) text = std::string(reinterpret_cast<const char*>(data), items);
    if (data != nullptr) XFree(data);
    return text;
}

void XClient::send_delete_window(XWindowId window) {
    // The qualifier is needed: inside the class the plain name would find this method itself.
    if (!testing::send_delete_window(display_name_, window))
        throw std::runtime_error("cannot open X display " + display_name_);
}

}  // namespace vorrelin::testing
