// The update queue and the memory clean-up timer.

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {
constexpr int max_items_per_tick = 10;
}

void VorrelinGUI::process_gui_updates() {
    try {
        for (int done = 0; done < max_items_per_tick; ++done) {
            if (gui_update_queue.empty()) break;
            std::optional<UpdateItem> item = gui_update_queue.try_get();
            if (!item) break;
            (*item)();
        }
    } catch (...) {
        // A failing item is dropped; the ones behind it wait for the next tick.
    }
    root.after(std::chrono::milliseconds(50), [this] { process_gui_updates(); });
}

void VorrelinGUI::post_status(std::string message) {
    gui_update_queue.try_put([this, message = std::move(message)] { _set_status(message); });
}

void VorrelinGUI::_set_status(const std::string& text) {
    root(status_label, "configure", "-text", hide_keys(text));
}

void VorrelinGUI::_cleanup_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void VorrelinGUI::_periodic_cleanup() {
    _cleanup_memory();
    root.after(std::chrono::milliseconds(30000), [this] { _periodic_cleanup(); });
}

}  // namespace vorrelin
