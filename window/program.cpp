/*
 * Runs the program from root window to exit status, taking each replaceable step from a
 * ProgramParts. run_program builds the root, then the window on it, binds the close request and
 * stays in the event loop until that ends. An exception on the way leads to one error box, its
 * text passed through hide_keys first. Both paths then reach finish, while window and root still
 * exist.
 */
#include "window/program.h"

#include <exception>

namespace vorrelin {

ProgramParts default_program_parts(Services services) {
    ProgramParts parts;
    // Must come before services is moved into make_window below, since the move may leave its keys
    // empty.
    parts.hide_keys = KeyHider({services.deepgram_api, services.gemini_api});
    parts.make_root = [] { return std::make_unique<tk::Interp>(); };
    parts.make_window = [services = std::move(services)](tk::Interp& root) {
        return std::make_unique<VorrelinGUI>(root, services);
    };
    parts.show_error = show_error_box;
    parts.finish = [](int) {};
    return parts;
}

void show_error_box(tk::Interp* root, const std::string& message) {
    std::unique_ptr<tk::Interp> own_root;
    if (root == nullptr || !root->alive()) {
        own_root = std::make_unique<tk::Interp>();
        (*own_root)("wm", "withdraw", ".");
        root = own_root.get();
    }
    (*root)("tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Error", "-message", message);
}

int run_program(const ProgramParts& parts) {
    // Declared in this order so that the window goes before its root window.
    std::unique_ptr<tk::Interp> root;
    std::unique_ptr<VorrelinGUI> window;
    int status = 0;
    try {
        root = parts.make_root();
        window = parts.make_window(*root);
        VorrelinGUI* gui = window.get();
        (*root)("wm", "protocol", ".", "WM_DELETE_WINDOW",
                root->command("on_closing", [gui](const tk::Interp::Arguments&) { gui->on_closing(); }));
        root->run_event_loop();
    } catch (...) {
        std::string text;
        try {
            throw;
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
            text = "unknown error";  // not a standard exception: it carries no text of its own
        }
        try {
            // The root is null here when make_root itself threw. A box that was shown leaves
            // status at 0.
            parts.show_error(root.get(), parts.hide_keys("An unexpected error occurred: " + text));
        } catch (...) {
            status = 1;
        }
    }
    parts.finish(status);
    return status;
}

}  // namespace vorrelin
