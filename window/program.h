#pragma once
// The program's steps from the root window to the end of the event loop, with
// the pieces that tests replace passed in.

#include <functional>
#include <memory>
#include <string>

#include "common/key_hider.h"
#include "window/tk/interp.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {

struct ProgramParts {
    std::function<std::unique_ptr<tk::Interp>()> make_root;
    std::function<std::unique_ptr<VorrelinGUI>(tk::Interp& root)> make_window;
    // Shows the modal error box and returns once it is dismissed; throws when
    // it cannot be shown. `root` is the root window when one was created.
    std::function<void(tk::Interp* root, const std::string& message)> show_error;
    // Runs with the exit status as soon as the program is done, before anything
    // it built is torn down; the real program ends the process here.
    std::function<void(int status)> finish;
    // Applied to the error box's message, which quotes an exception's text.
    KeyHider hide_keys;
};

// Parts that build the real root window, a window with `services` and the
// toolkit's error box, hiding the keys of `services`; `finish` does nothing.
ProgramParts default_program_parts(Services services);

// Root window, window object, close request bound to on_closing, event loop.
// A failure in any of these shows "An unexpected error occurred: " and the
// error's text in the error box. Returns 0, or 1 when the box itself failed.
int run_program(const ProgramParts& parts);

// The toolkit's modal error box, titled "Error"; on a fresh root window when
// `root` is null or already destroyed.
void show_error_box(tk::Interp* root, const std::string& message);

}  // namespace vorrelin
