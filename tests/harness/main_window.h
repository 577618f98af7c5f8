#pragma once
// The program's main window as a user finds their way around it from outside:
// each control by its place in the window tree, which follows the order in
// which the window builds its widgets (the same on every run), clicked with
// the pointer; the text of a pane read back by selecting all of it.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/user_input.h"
#include "tests/harness/x11_client.h"

namespace vorrelin::testing {

class MainWindow {
public:
    static constexpr const char* title = "Vorrelin";

    MainWindow(XClient& x, UserInput& input, XWindowId top_level)
        : x_(x), input_(input), top_level_(top_level) {}

    XWindowId top_level() const { return top_level_; }
    XWindowId status_line() { return widget({0, 1, 0}); }
    XWindowId auto_answer_box() { return widget({0, 1, 1, 0}); }
    XWindowId clear_button() { return widget({0, 1, 2, 1}); }
    XWindowId upload_button() { return widget({0, 1, 4, 0}); }
    XWindowId context_box() { return widget({0, 1, 6, 1, 1}); }
    XWindowId transcript_pane() { return widget({0, 0, 0, 0, 1}); }
    XWindowId answer_pane() { return widget({0, 0, 1, 0, 1}); }

    void click(XWindowId widget) { input_.click(x_.rect(widget)); }

    // Selects the whole text of `pane` (a click into it, then the select-all
    // key) and reads it back until `done` holds for it; returns the last text
    // read, which is what the pane held when `done` held or `timeout` passed.
    // A Tk text ends in a newline of its own, which the selection includes.
    std::string read_pane_until(XWindowId pane, const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds timeout);

private:
    // The widget's X window: the top-level's first child is the root widget
    // ".", whose children are the panes' area and then the control area.
    XWindowId widget(const std::vector<int>& path) { return x_.descendant(top_level_, path); }

    XClient& x_;
    UserInput& input_;
    XWindowId top_level_;
};

}  // namespace vorrelin::testing
