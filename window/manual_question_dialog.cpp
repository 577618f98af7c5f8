// The manual question dialog of text-only mode: the interviewer's question is
// typed, written into the transcript pane as an interviewer line, and answered
// like any other transcript.

#include <string>

#include "common/unicode_text.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {

std::string text_input_of(const std::string& dialog) {
    return dialog + ".input.text";
}

}  // namespace

void VorrelinGUI::_prompt_for_manual_input() {
    tk::Interp& tk = root;
    if (submit_manual_input_command.empty()) {
        submit_manual_input_command = _command(
            "manual_submit", [this](const tk::Interp::Arguments& args) { _submit_manual_input(args.at(0)); });
    }
    const std::string dialog = _new_dialog_path("manual_input");
    tk("toplevel", dialog);
    tk("wm", "title", dialog, "Manual Text Input");
    tk("wm", "geometry", dialog, "500x300");
    tk("wm", "transient", dialog, ".");
    tk("grab", "set", dialog);
    tk(dialog, "configure", "-background", "#1A1A1A");

    const std::string label = dialog + ".label";
    tk("ttk::label", label, "-text", "Enter interviewer's question:", "-foreground", "white");
    tk("pack", label, "-pady", tk::List{10, 5});

    // A text box with its scroll bar, in a frame that is what gets packed.
    const std::string input_frame = dialog + ".input";
    const std::string text_input = text_input_of(dialog);
    const std::string bar = input_frame + ".vbar";
    tk("frame", input_frame);
    tk("scrollbar", bar, "-command", tk::List{text_input, "yview"});
    tk("pack", bar, "-side", "right", "-fill", "y");
    tk("text", text_input, "-yscrollcommand", tk::List{bar, "set"}, "-wrap", "word", "-height", 10, "-width",
       50, "-background", "#2A2A2A", "-foreground", "white", "-insertbackground", "white");
    tk("pack", text_input, "-side", "left", "-fill", "both", "-expand", true);
    tk("pack", input_frame, "-fill", "both", "-expand", true, "-padx", 10, "-pady", 5);

    const std::string button_row = dialog + ".buttons";
    tk("ttk::frame", button_row);
    tk("pack", button_row, "-pady", 10);
    tk("ttk::button", button_row + ".submit", "-text", "Submit", "-command",
       tk::List{submit_manual_input_command, dialog});
    tk("pack", button_row + ".submit", "-side", "left", "-padx", 10);
    tk("ttk::button", button_row + ".cancel", "-text", "Cancel", "-command",
       tk::List{_close_dialog_command(), dialog});
    tk("pack", button_row + ".cancel", "-side", "left", "-padx", 10);
}

void VorrelinGUI::_submit_manual_input(const std::string& dialog) {
    const std::string content = root(text_input_of(dialog), "get", "1.0", "end-1c");
    const std::string question(trim_unicode_white_space(content));
    if (question.empty()) {
        // Modal: holds this command until dismissed; the dialog stays as it was.
        if (show_warning) {
            show_warning("Empty Input", "Please enter some text.", dialog);
        } else {
            root("tk_messageBox", "-title", "Empty Input", "-message", "Please enter some text.", "-icon",
                 "warning", "-type", "ok", "-parent", dialog);
        }
        return;
    }
    // Straight into the pane: no speaker grouping, no scrolling, no automatic answer.
    root(transcription_text, "insert", "end", "[Interviewer]: " + question + "\n");
    last_speaker = "Interviewer";
    root("destroy", dialog);
    generate_answer();
}

}  // namespace vorrelin
