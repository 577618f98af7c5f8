#include "tests/window/x11_close_request.h"

#include <X11/Xlib.h>

namespace vorrelin::testing {

namespace {
// A window that went away meanwhile is the test's failure to report, not a reason to exit.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}
}  // namespace

bool send_delete_window(const std::string& display_name, unsigned long window) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return false;
    XSetErrorHandler(ignore_x_error);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

}  // namespace vorrelin::testing
