#pragma once
// An X display of a test's own, for tests that read the screen, press keys
// or find windows by name: no window of a test running beside it is mistaken
// for theirs and the keyboard is not fought over.

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace vorrelin::testing {

class PrivateDisplay {
public:
    PrivateDisplay()
        : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}),
          name_(":" + server_.read_line()) {}
    const std::string& name() const { return name_; }

private:
    ChildProcess server_;
    std::string name_;
};

// Points DISPLAY somewhere else for the span of a scope; Tk reads it when a
// root window is created.
class DisplayOverride {
public:
    explicit DisplayOverride(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayOverride() {
        if (old_)
            setenv("DISPLAY", old_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    DisplayOverride(const DisplayOverride&) = delete;
    DisplayOverride& operator=(const DisplayOverride&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace vorrelin::testing
