#include "tests/harness/main_window.h"

#include <thread>

namespace vorrelin::testing {

std::string MainWindow::read_pane_until(XWindowId pane, const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    click(pane);
    std::string text;
    for (;;) {
        // The key reaches the program before the selection request, so the
        // answer holds everything the pane showed when the key arrived.
        input_.press("ctrl+slash");
        text = x_.primary_selection(std::chrono::seconds(5)).value_or("");
        if (done(text) || std::chrono::steady_clock::now() > deadline) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vorrelin::testing
