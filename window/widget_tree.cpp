// The widget tree of the main window.

#include <string>

#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {

// A text box with a vertical scroll bar beside it, in a frame of its own: the
// frame is what gets placed, the text widget is what the window keeps.
struct ScrolledText {
    // Only this frame has to be packed or gridded by the caller; make_scrolled_text has already
    // packed the bar and the text inside it.
    std::string frame;
    std::string text;
};

// Both children get paths below the frame, whose parent must already exist:
// ".content.left.transcription" yields ".content.left.transcription.text" and
// ".content.left.transcription.vbar". The caller's options go last in the creation command, so a
// repeated option there overrides an earlier one.
ScrolledText make_scrolled_text(tk::Interp& tk, const std::string& frame,
                                const std::vector<tk::Word>& options) {
    ScrolledText box{frame, frame + ".text"};
    const std::string bar = frame + ".vbar";
    tk("frame", box.frame);
    // The text widget does not exist yet, which is fine because Tk resolves the name only when the
    // bar is moved. Tk appends the scroll position to this command prefix.
    tk("scrollbar", bar, "-command", tk::List{box.text, "yview"});
    // The packer hands out space in order, so packing the bar first makes the text shrink, not the
    // bar, when the frame gets narrow.
    tk("pack", bar, "-side", "right", "-fill", "y");
    std::vector<tk::Word> words{"text", box.text, "-yscrollcommand", tk::List{bar, "set"}};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
    tk("pack", box.text, "-side", "left", "-fill", "both", "-expand", true);
    return box;
}

// The nested list keeps the two-word font family together as one element ahead of the size. The
// insertion cursor needs its own light colour, or it would be hard to see on the dark background.
std::vector<tk::Word> dark_text_options(int font_size) {
    return {"-wrap",
            "word",
            "-font",
            tk::List{"Segoe UI", font_size},
            "-background",
            "#1A1A1A",
            "-foreground",
            "white",
            "-insertbackground",
            "white"};
}

}  // namespace

// Builds parents before children, because Tk rejects a path whose parent does not exist, and keeps
// in members the paths of widgets needed after setup. The root and the content frame lay out their
// children with grid, the control area with pack; mixing both in one container makes Tk fail. A
// second run on the same interpreter would fail on paths already in use.
void VorrelinGUI::_setup_gui() {
    tk::Interp& tk = root;
    // Adapts an operation without parameters to the handler signature by ignoring the Tcl
    // arguments, and returns what _command gives for use as a -command value. The operations
    // capture this, so the object must outlive any call from a widget.
    const auto on_command = [this](std::string_view hint, std::function<void()> operation) {
        return _command(hint,
                        [operation = std::move(operation)](const tk::Interp::Arguments&) { operation(); });
    };

    tk("wm", "geometry", ".", "550x875");

    // A combobox's drop-down is a classic Tk listbox, which ttk styles do not reach. The option
    // database is read when a widget is created, so these entries must come before the comboboxes.
    tk("option", "add", "*TCombobox*Listbox.background", "#3a3a5e");
    tk("option", "add", "*TCombobox*Listbox.foreground", "white");
    tk("option", "add", "*TCombobox*Listbox.selectBackground", "#5a5a7e");
    tk("option", "add", "*TCombobox*Listbox.selectForeground", "white");

    menu_bar = ".menubar";
    tk("menu", menu_bar, "-tearoff", false);
    tk(".", "configure", "-menu", menu_bar);
    help_menu = menu_bar + ".help";
    tk("menu", help_menu, "-tearoff", false);
    tk(menu_bar, "add", "cascade", "-label", "Help", "-menu", help_menu);
    tk(help_menu, "add", "command", "-label", "About", "-command",
       on_command("about", [this] { show_about(); }));

    // Top area: the two panes side by side.
    const std::string content_frame = ".content";
    tk("ttk::frame", content_frame);
    tk("grid", content_frame, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "nsew", "-padx", 5,
       "-pady", 5);

    const std::string left_frame = content_frame + ".left";
    tk("ttk::labelframe", left_frame, "-text", "Transcription");
    tk("grid", left_frame, "-row", 0, "-column", 0, "-sticky", "nsew");
    // The small requested width of 20 characters is a starting size for both panes; the column
    // weights set at the end let them grow with the window.
    std::vector<tk::Word> pane_options{"-width", 20};
    for (const auto& option : dark_text_options(10)) pane_options.push_back(option);
    const ScrolledText transcript = make_scrolled_text(tk, left_frame + ".transcription", pane_options);
    transcription_text = transcript.text;
    tk("pack", transcript.frame, "-fill", "both", "-expand", true, "-padx", 5, "-pady", 5);

    const std::string right_frame = content_frame + ".right";
    tk("ttk::labelframe", right_frame, "-text", "AI Response");
    tk("grid", right_frame, "-row", 0, "-column", 1, "-sticky", "nsew");
    const ScrolledText response = make_scrolled_text(tk, right_frame + ".response", pane_options);
    response_text = response.text;
    tk("pack", response.frame, "-fill", "both", "-expand", true, "-padx", 5, "-pady", 5);

    // Control area, packed top to bottom.
    const std::string control_frame = ".control";
    tk("ttk::frame", control_frame);
    tk("grid", control_frame, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "nsew", "-padx", 5,
       "-pady", 5);

    status_label = control_frame + ".status";
    tk("ttk::label", status_label, "-text", "Status: Ready");
    tk("pack", status_label, "-pady", 5);

    const std::string auto_answer_frame = control_frame + ".auto_answer";
    tk("ttk::frame", auto_answer_frame);
    tk("pack", auto_answer_frame, "-pady", 0);
    // Tk updates the linked variable before it runs the command, so toggle_auto_answer already
    // sees the new state.
    tk("ttk::checkbutton", auto_answer_frame + ".check", "-text", "Auto-Generate Answers", "-variable",
       auto_answer_enabled.name(), "-command", on_command("auto_answer", [this] { toggle_auto_answer(); }));
    tk("pack", auto_answer_frame + ".check", "-side", "left");

    const std::string button_frame = control_frame + ".buttons";
    tk("ttk::frame", button_frame);
    tk("pack", button_frame, "-pady", 5);
    tk("ttk::button", button_frame + ".generate", "-text", "Generate Answer", "-command",
       on_command("generate", [this] { generate_answer(); }));
    tk("pack", button_frame + ".generate", "-side", "left", "-padx", 5);
    tk("ttk::button", button_frame + ".clear", "-text", "Clear", "-command",
       on_command("clear", [this] { clear_all(); }));
    tk("pack", button_frame + ".clear", "-side", "left", "-padx", 5);

    const std::string audio_frame = control_frame + ".audio";
    tk("ttk::labelframe", audio_frame);
    tk("pack", audio_frame, "-fill", "x", "-pady", 5);

    const std::string audio_header_frame = audio_frame + ".header";
    tk("ttk::frame", audio_header_frame);
    tk("pack", audio_header_frame, "-fill", "x");
    tk("ttk::label", audio_header_frame + ".title", "-text", "Audio Device Selection");
    tk("pack", audio_header_frame + ".title", "-side", "left", "-padx", 5);

    // Builds one captioned row and returns the combobox path for the caller to keep. The readonly
    // state lets the user pick an entry but not type one, and the choice reaches the variable
    // through its Tcl name.
    const auto device_row = [&](const std::string& frame, const char* caption,
                                const tk::StringVar& variable) {
        tk("ttk::frame", frame);
        tk("pack", frame, "-fill", "x", "-pady", 2);
        tk("ttk::label", frame + ".caption", "-text", caption);
        tk("pack", frame + ".caption", "-side", "left", "-padx", 5);
        const std::string dropdown = frame + ".dropdown";
        tk("ttk::combobox", dropdown, "-textvariable", variable.name(), "-state", "readonly", "-width", 30);
        // Fills only the drop-down list; the text displayed in the box still comes from the linked
        // variable.
        tk(dropdown, "configure", "-values", tk::List{"Initializing..."});
        tk("pack", dropdown, "-side", "left", "-padx", 5, "-fill", "x", "-expand", true);
        return dropdown;
    };
    mic_dropdown = device_row(audio_frame + ".mic", "Input Microphone:", selected_mic);
    speaker_dropdown = device_row(audio_frame + ".speaker", "Output Speaker:", selected_speaker);

    tk("ttk::button", audio_frame + ".apply", "-text", "Apply Audio Settings", "-command",
       on_command("apply_audio", [this] { apply_audio_settings(); }));
    tk("pack", audio_frame + ".apply", "-pady", 5);

    const std::string resume_frame = control_frame + ".resume";
    tk("ttk::frame", resume_frame);
    tk("pack", resume_frame, "-fill", "x", "-pady", 2);
    tk("ttk::button", resume_frame + ".upload", "-text", "Upload Resume (.txt)", "-command",
       on_command("upload_resume", [this] { upload_resume(); }));
    tk("pack", resume_frame + ".upload", "-side", "left");
    resume_label = resume_frame + ".label";
    tk("ttk::label", resume_label, "-text", "No resume uploaded");
    tk("pack", resume_label, "-side", "left", "-padx", 5);

    const std::string opacity_slider = control_frame + ".opacity";
    // Tk appends the slider's new value to the command, so it arrives as the first argument; at()
    // throws if there is none.
    const std::string on_opacity =
        _command("opacity", [this](const tk::Interp::Arguments& args) { _set_opacity(args.at(0)); });
    // The lower bound of 0.1 keeps the slider from making the window fully invisible.
    tk("ttk::scale", opacity_slider, "-from", 0.1, "-to", 1.0, "-orient", "horizontal", "-command",
       on_opacity);
    // Setting a ttk scale also runs its command, so this passes 1 through _set_opacity and the
    // window starts opaque.
    tk(opacity_slider, "set", 1);
    tk("pack", opacity_slider, "-fill", "x", "-pady", 5);

    const std::string context_frame = control_frame + ".context";
    tk("ttk::frame", context_frame);
    tk("pack", context_frame, "-fill", "x", "-pady", 5);
    tk("ttk::label", context_frame + ".caption", "-text", "Company Background & Role:");
    tk("pack", context_frame + ".caption", "-anchor", "w");
    std::vector<tk::Word> context_options{"-height", 4, "-width", 40};
    for (const auto& option : dark_text_options(9)) context_options.push_back(option);
    const ScrolledText context = make_scrolled_text(tk, context_frame + ".text", context_options);
    context_text = context.text;
    tk("pack", context.frame, "-fill", "x", "-padx", 5);

    // Extra height goes to row 0 with the panes, while the control row keeps its requested height.
    tk("grid", "rowconfigure", ".", 0, "-weight", 1);
    tk("grid", "rowconfigure", ".", 1, "-weight", 0);
    tk("grid", "columnconfigure", ".", 0, "-weight", 1);
    tk("grid", "columnconfigure", ".", 1, "-weight", 1);
    // Equal weights split extra width evenly: 100 more pixels give each pane 50.
    tk("grid", "columnconfigure", content_frame, 0, "-weight", 1);
    tk("grid", "columnconfigure", content_frame, 1, "-weight", 1);
    tk("grid", "rowconfigure", content_frame, 0, "-weight", 1);
}

// Tcl hands the value over as text, such as "0.55". std::stod throws when the text does not begin
// with a number.
void VorrelinGUI::_set_opacity(const std::string& value) {
    root("wm", "attributes", ".", "-alpha", std::stod(value));
}

}  // namespace vorrelin
