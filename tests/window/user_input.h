#pragma once
// What a user does to the window, done through Tk itself: widgets found as a
// person finds them (by kind and caption) and pressed, clicked or dragged
// with the toolkit's own `invoke` and pointer events.

#include <string>
#include <vector>

#include "window/tk/interp.h"

namespace vorrelin::testing {

// The descendant of `path` of class `widget_class` that shows `text` (any
// text when empty), depth first; "" when there is none.
inline std::string find_widget(tk::Interp& tk, const std::string& path, const std::string& widget_class,
                               const std::string& text = "") {
    for (const auto& child : tk.call_list({"winfo", "children", path})) {
        if (tk("winfo", "class", child) == widget_class &&
            (text.empty() || tk(child, "cget", "-text") == text))
            return child;
        if (auto inner = find_widget(tk, child, widget_class, text); !inner.empty()) return inner;
    }
    return {};
}

// The top-level children of the main window (the open dialogs).
inline std::vector<std::string> open_dialogs(tk::Interp& tk) {
    std::vector<std::string> found;
    for (const auto& child : tk.call_list({"winfo", "children", "."}))
        if (tk("winfo", "class", child) == "Toplevel") found.push_back(child);
    return found;
}

// A press and release of the left button in the middle of `widget`, with the
// pointer entering it first, as a mouse click delivers them.
inline void click(tk::Interp& tk, const std::string& widget) {
    tk("update");
    const int x = std::stoi(tk("winfo", "width", widget)) / 2;
    const int y = std::stoi(tk("winfo", "height", widget)) / 2;
    tk("event", "generate", widget, "<Enter>", "-x", x, "-y", y);
    tk("event", "generate", widget, "<ButtonPress-1>", "-x", x, "-y", y);
    tk("event", "generate", widget, "<ButtonRelease-1>", "-x", x, "-y", y);
    tk("update", "idletasks");
}

// Presses the left button at `from_x` of `widget` (mid-height), drags to
// `to_x` and releases there.
inline void drag(tk::Interp& tk, const std::string& widget, int from_x, int to_x) {
    tk("update");
    const int y = std::stoi(tk("winfo", "height", widget)) / 2;
    tk("event", "generate", widget, "<ButtonPress-1>", "-x", from_x, "-y", y);
    tk("event", "generate", widget, "<B1-Motion>", "-x", to_x, "-y", y);
    tk("event", "generate", widget, "<ButtonRelease-1>", "-x", to_x, "-y", y);
    tk("update", "idletasks");
}

}  // namespace vorrelin::testing
