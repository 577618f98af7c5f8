// The main window as Tk sees it: tree, texts, placement, colours, theme,
// title, size, stay-on-top and the opacity slider.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/window/private_display.h"
#include "tests/window/window_fakes.h"
#include "tests/window/x11_screen.h"

namespace vorrelin::testing {
namespace {

// Builds the main window and compares what Tk reports about it with the expected layout, texts,
// colours and theme. Most tests ask Tk for options and geometry by widget path, using paths the
// window exposes as well as fixed names below .content and .control, so renaming or moving a
// widget breaks them. Slider tests also change values and read back the window's opacity. The
// final test leaves the fixture and opens a window on a private display, where it reads actual
// screen pixels.
class WidgetTreeTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_gui();
    }
    // The options that `pack info` or `grid info` reports for a widget.
    std::map<std::string, std::string> placement(const std::string& manager, const std::string& path) {
        const auto words = tk().call_list({manager, "info", path});
        std::map<std::string, std::string> options;
        // Tk answers with a flat list of names and values: "-side top -fill x" becomes -side → top
        // and -fill → x. The bound i + 1 keeps the loop from reading past a list of odd length.
        // Looking up an option that was not reported yields "", so the comparison fails instead of
        // throwing.
        for (std::size_t i = 0; i + 1 < words.size(); i += 2) options[words[i]] = words[i + 1];
        return options;
    }
    std::vector<std::string> children(const std::string& path) {
        return tk().call_list({"winfo", "children", path});
    }
    // Tk lists the children in packing order, which decides both their position and who gets space
    // first.
    std::vector<std::string> packed(const std::string& path) {
        return tk().call_list({"pack", "slaves", path});
    }
};

TEST_F(WidgetTreeTest, TitleSizeAndStayOnTop) {
    // Until the window has been laid out, Tk reports a width and height of 1.
    tk()("update");
    EXPECT_EQ(tk()("wm", "title", "."), "Vorrelin");
    EXPECT_EQ(tk()("winfo", "width", "."), "550");
    EXPECT_EQ(tk()("winfo", "height", "."), "875");
    EXPECT_EQ(tk()("wm", "attributes", ".", "-topmost"), "1");
    // Two flags, for width and height: the user may change both.
    EXPECT_EQ(tk()("wm", "resizable", "."), "1 1");
    EXPECT_EQ(tk()(".", "cget", "-background"), "#1A1A1A");
}

TEST_F(WidgetTreeTest, HandlesPointAtTheirWidgets) {
    struct Handle {
        std::string path;
        std::string widget_class;
    };
    const std::vector<Handle> handles{
        {gui().transcription_text, "Text"},
        {gui().response_text, "Text"},
        {gui().context_text, "Text"},
        {gui().status_label, "TLabel"},
        {gui().resume_label, "TLabel"},
        {gui().mic_dropdown, "TCombobox"},
        {gui().speaker_dropdown, "TCombobox"},
        {gui().menu_bar, "Menu"},
        {gui().help_menu, "Menu"},
    };
    for (const auto& handle : handles) {
        SCOPED_TRACE(handle.path);
        // Asked first because "winfo class" raises a Tcl error for a path that does not exist.
        ASSERT_EQ(tk()("winfo", "exists", handle.path), "1");
        EXPECT_EQ(tk()("winfo", "class", handle.path), handle.widget_class);
    }
}

TEST_F(WidgetTreeTest, RootHoldsTheTopAreaAndTheControlAreaOnAGrid) {
    // Comparing the whole list shows that the frame is alone in its row.
    EXPECT_EQ(tk().call_list({"grid", "slaves", ".", "-row", 0}), std::vector<std::string>{".content"});
    EXPECT_EQ(tk().call_list({"grid", "slaves", ".", "-row", 1}), std::vector<std::string>{".control"});
    for (const char* frame : {".content", ".control"}) {
        SCOPED_TRACE(frame);
        auto info = placement("grid", frame);
        EXPECT_EQ(info["-column"], "0");
        // Each frame spans both root columns, so the window's full width goes to it.
        EXPECT_EQ(info["-columnspan"], "2");
        // Tk reports the sticky sides in this fixed order, whatever order they were given in.
        EXPECT_EQ(info["-sticky"], "nesw");
        EXPECT_EQ(info["-padx"], "5");
        EXPECT_EQ(info["-pady"], "5");
    }
    EXPECT_EQ(tk()(".", "cget", "-menu"), gui().menu_bar);

    struct Weight {
        std::string what, path;
        int index;
        std::string weight;
    };
    // A weight is a share of spare space. Row 0 of the root has 1 and row 1 has 0, so extra height
    // goes to the panes while the control area keeps its own. Equal column weights in .content let
    // the two panes share the width.
    const std::vector<Weight> weights{
        {"rowconfigure", ".", 0, "1"},           {"rowconfigure", ".", 1, "0"},
        {"columnconfigure", ".", 0, "1"},        {"columnconfigure", ".", 1, "1"},
        {"columnconfigure", ".content", 0, "1"}, {"columnconfigure", ".content", 1, "1"},
        {"rowconfigure", ".content", 0, "1"}};
    for (const auto& w : weights) {
        SCOPED_TRACE(w.what + " " + w.path + " " + std::to_string(w.index));
        EXPECT_EQ(tk()("grid", w.what, w.path, w.index, "-weight"), w.weight);
    }
}

TEST_F(WidgetTreeTest, TwoLabelledPanesWithDarkScrolledTextBoxes) {
    const std::vector<std::pair<std::string, std::string>> panes{{".content.left", "Transcription"},
                                                                 {".content.right", "AI Response"}};
    // Matched with panes by index, and the index is also the expected grid column: 0 is the
    // transcript on the left, 1 the response on the right.
    const std::vector<std::string> texts{gui().transcription_text, gui().response_text};
    for (std::size_t i = 0; i < panes.size(); ++i) {
        const auto& [frame, caption] = panes[i];
        SCOPED_TRACE(frame);
        EXPECT_EQ(tk()("winfo", "class", frame), "TLabelframe");
        EXPECT_EQ(tk()(frame, "cget", "-text"), caption);
        auto grid = placement("grid", frame);
        EXPECT_EQ(grid["-row"], "0");
        EXPECT_EQ(grid["-column"], std::to_string(i));
        EXPECT_EQ(grid["-sticky"], "nesw");
        EXPECT_EQ(grid["-padx"], "0");

        const std::string& text = texts[i];
        // The text widget sits in a box of its own inside the pane, so the fill and padding are
        // read from the box, not from the text.
        const std::string box = tk()("winfo", "parent", text);
        EXPECT_EQ(tk()("winfo", "parent", box), frame);
        auto pack = placement("pack", box);
        EXPECT_EQ(pack["-fill"], "both");
        // Together with filling both ways, this makes the text grow with its pane.
        EXPECT_EQ(pack["-expand"], "1");
        EXPECT_EQ(pack["-padx"], "5");
        EXPECT_EQ(pack["-pady"], "5");
        EXPECT_EQ(tk()(text, "cget", "-wrap"), "word");
        EXPECT_EQ(tk()(text, "cget", "-width"), "20");
        // Read as a list because the family name contains a space; as one string, it would depend
        // on Tk's quoting.
        EXPECT_EQ(tk().call_list({text, "cget", "-font"}), (std::vector<std::string>{"Segoe UI", "10"}));
        EXPECT_EQ(tk()(text, "cget", "-background"), "#1A1A1A");
        EXPECT_EQ(tk()(text, "cget", "-foreground"), "white");
        EXPECT_EQ(tk()(text, "cget", "-insertbackground"), "white");
        EXPECT_EQ(tk()(text, "get", "1.0", "end-1c"), "");
        // A text widget reports its scroll position through this command, so an empty one means no
        // scroll bar follows it.
        EXPECT_NE(tk()(text, "cget", "-yscrollcommand"), "") << "no scroll bar";
    }
}

TEST_F(WidgetTreeTest, ControlAreaInItsPackingOrder) {
    // These seven are packed against the top, so the packing order is also their order on the
    // screen from top to bottom.
    const std::vector<std::string> order{".control.status", ".control.auto_answer", ".control.buttons",
                                         ".control.audio",  ".control.resume",      ".control.opacity",
                                         ".control.context"};
    EXPECT_EQ(packed(".control"), order);

    struct Packing {
        std::string path, side, fill, padx, pady, expand;
    };
    // Children packed to the left stand side by side in their row. The two drop-downs are the
    // entries with expand set to 1, so they take the width their captions leave over, while the
    // buttons and labels keep their natural size.
    const std::vector<Packing> packings{
        {".control.status", "top", "none", "0", "5", "0"},
        {".control.auto_answer", "top", "none", "0", "0", "0"},
        {".control.auto_answer.check", "left", "none", "0", "0", "0"},
        {".control.buttons", "top", "none", "0", "5", "0"},
        {".control.buttons.generate", "left", "none", "5", "0", "0"},
        {".control.buttons.clear", "left", "none", "5", "0", "0"},
        {".control.audio", "top", "x", "0", "5", "0"},
        {".control.audio.header", "top", "x", "0", "0", "0"},
        {".control.audio.header.title", "left", "none", "5", "0", "0"},
        {".control.audio.mic", "top", "x", "0", "2", "0"},
        {".control.audio.mic.caption", "left", "none", "5", "0", "0"},
        {".control.audio.mic.dropdown", "left", "x", "5", "0", "1"},
        {".control.audio.speaker", "top", "x", "0", "2", "0"},
        {".control.audio.speaker.caption", "left", "none", "5", "0", "0"},
        {".control.audio.speaker.dropdown", "left", "x", "5", "0", "1"},
        {".control.audio.apply", "top", "none", "0", "5", "0"},
        {".control.resume", "top", "x", "0", "2", "0"},
        {".control.resume.upload", "left", "none", "0", "0", "0"},
        {".control.resume.label", "left", "none", "5", "0", "0"},
        {".control.opacity", "top", "x", "0", "5", "0"},
        {".control.context", "top", "x", "0", "5", "0"},
        {".control.context.caption", "top", "none", "0", "0", "0"},
    };
    for (const auto& p : packings) {
        SCOPED_TRACE(p.path);
        auto info = placement("pack", p.path);
        EXPECT_EQ(info["-side"], p.side);
        EXPECT_EQ(info["-fill"], p.fill);
        // Tk gives a single number when the padding is the same on both sides, so "5" means five
        // pixels on each.
        EXPECT_EQ(info["-padx"], p.padx);
        EXPECT_EQ(info["-pady"], p.pady);
        EXPECT_EQ(info["-expand"], p.expand);
    }
    // The caption is packed at the top without filling, so it would be centred if it were not
    // anchored to the west.
    EXPECT_EQ(placement("pack", ".control.context.caption")["-anchor"], "w");
    EXPECT_EQ(packed(".control.audio"),
              (std::vector<std::string>{".control.audio.header", ".control.audio.mic",
                                        ".control.audio.speaker", ".control.audio.apply"}));
    EXPECT_EQ(packed(".control.buttons"),
              (std::vector<std::string>{".control.buttons.generate", ".control.buttons.clear"}));
    EXPECT_EQ(packed(".control.resume"),
              (std::vector<std::string>{".control.resume.upload", gui().resume_label}));
    // The heading is a separate label in the header row, so the area's own caption has to stay
    // empty or a second title would appear.
    EXPECT_EQ(tk()(".control.audio", "cget", "-text"), "");
}

TEST_F(WidgetTreeTest, TextsOfLabelsAndButtons) {
    const std::vector<std::pair<std::string, std::string>> texts{
        {gui().status_label, "Status: Ready"},
        {".control.auto_answer.check", "Auto-Generate Answers"},
        {".control.buttons.generate", "Generate Answer"},
        {".control.buttons.clear", "Clear"},
        {".control.audio.header.title", "Audio Device Selection"},
        {".control.audio.mic.caption", "Input Microphone:"},
        {".control.audio.speaker.caption", "Output Speaker:"},
        {".control.audio.apply", "Apply Audio Settings"},
        {".control.resume.upload", "Upload Resume (.txt)"},
        {gui().resume_label, "No resume uploaded"},
        {".control.context.caption", "Company Background & Role:"},
    };
    // The path is added to a failure message, since one loop checks the whole table.
    for (const auto& [path, text] : texts) EXPECT_EQ(tk()(path, "cget", "-text"), text) << path;
}

TEST_F(WidgetTreeTest, DropDownsStartReadOnlyWithOneEntryAndNothingChosen) {
    // Pairs each box with the variable it writes to. The addresses point into the window, which
    // outlives this list.
    const std::vector<std::pair<std::string, const tk::StringVar*>> boxes{
        {gui().mic_dropdown, &gui().selected_mic}, {gui().speaker_dropdown, &gui().selected_speaker}};
    for (const auto& [box, variable] : boxes) {
        SCOPED_TRACE(box);
        EXPECT_EQ(tk()(box, "cget", "-state"), "readonly");
        EXPECT_EQ(tk()(box, "cget", "-width"), "30");
        // The link is by variable name: a choice made in the box reaches the window through this
        // variable.
        EXPECT_EQ(tk()(box, "cget", "-textvariable"), variable->name());
        EXPECT_EQ(tk().call_list({box, "cget", "-values"}), std::vector<std::string>{"Initializing..."});
        EXPECT_EQ(tk()(box, "get"), "");
        // A combobox answers -1 when its current value is not among its entries. Here the value is
        // still empty, so the placeholder is listed but not chosen.
        EXPECT_EQ(tk()(box, "current"), "-1");
        // Choosing the one entry writes it into the variable.
        tk()(box, "current", 0);
        // Read by name from the interpreter, which shows that the box wrote to the linked variable
        // and not just to its own display.
        EXPECT_EQ(tk().get_var(variable->name()), "Initializing...");
    }
    EXPECT_FALSE(gui().auto_answer_enabled.get());
    // The check box has to share the window's variable, or ticking it would leave
    // auto_answer_enabled unchanged.
    EXPECT_EQ(tk()(".control.auto_answer.check", "cget", "-variable"), gui().auto_answer_enabled.name());
}

TEST_F(WidgetTreeTest, DropDownListsUseTheListColours) {
    EXPECT_EQ(tk()("option", "get", ".", "x", "x"), "");  // nothing leaks onto other widgets
    tk()("update");
    // ttk creates the pop-up list on demand; this call returns its window, building it if needed.
    // The list inside is a classic Tk listbox that ttk styles do not reach, so its colours are
    // read from the listbox itself.
    const std::string popdown = tk()("ttk::combobox::PopdownWindow", gui().mic_dropdown);
    const std::string list = popdown + ".f.l";
    EXPECT_EQ(tk()(list, "cget", "-background"), "#3a3a5e");
    EXPECT_EQ(tk()(list, "cget", "-foreground"), "white");
    EXPECT_EQ(tk()(list, "cget", "-selectbackground"), "#5a5a7e");
    EXPECT_EQ(tk()(list, "cget", "-selectforeground"), "white");
}

TEST_F(WidgetTreeTest, ContextBox) {
    const std::string text = gui().context_text;
    EXPECT_EQ(tk()(text, "cget", "-wrap"), "word");
    EXPECT_EQ(tk()(text, "cget", "-height"), "4");
    EXPECT_EQ(tk()(text, "cget", "-width"), "40");
    EXPECT_EQ(tk().call_list({text, "cget", "-font"}), (std::vector<std::string>{"Segoe UI", "9"}));
    EXPECT_EQ(tk()(text, "cget", "-background"), "#1A1A1A");
    EXPECT_EQ(tk()(text, "cget", "-foreground"), "white");
    EXPECT_EQ(tk()(text, "cget", "-insertbackground"), "white");
    const std::string box = tk()("winfo", "parent", text);
    EXPECT_EQ(tk()("winfo", "parent", box), ".control.context");
    auto pack = placement("pack", box);
    // Filling sideways without expanding lets the box grow in width but keeps its height of four
    // lines.
    EXPECT_EQ(pack["-fill"], "x");
    EXPECT_EQ(pack["-padx"], "5");
    EXPECT_EQ(pack["-expand"], "0");
    // The boxes take typed text.
    for (const auto& path : {gui().transcription_text, gui().response_text, text}) {
        // Tk ignores an insert into a disabled text widget, so reading the word back shows that
        // the box accepts typing.
        tk()(path, "insert", "end", "typed");
        EXPECT_EQ(tk()(path, "get", "1.0", "end-1c"), "typed");
    }
}

TEST_F(WidgetTreeTest, MenuBarHoldsHelpWithAboutOnly) {
    const std::string bar = gui().menu_bar;
    const std::string help = gui().help_menu;
    // "end" gives the index of the last entry, so "0" means exactly one entry.
    EXPECT_EQ(tk()(bar, "index", "end"), "0");
    EXPECT_EQ(tk()(bar, "type", 0), "cascade");
    EXPECT_EQ(tk()(bar, "entrycget", 0, "-label"), "Help");
    EXPECT_EQ(tk()(bar, "entrycget", 0, "-menu"), help);
    // With a tear-off line, that line would be entry 0 and About would move to 1.
    EXPECT_EQ(tk()(help, "cget", "-tearoff"), "0");
    EXPECT_EQ(tk()(help, "index", "end"), "0");
    EXPECT_EQ(tk()(help, "type", 0), "command");
    EXPECT_EQ(tk()(help, "entrycget", 0, "-label"), "About");
    // Checks that some command is attached, not what it does.
    EXPECT_NE(tk()(help, "entrycget", 0, "-command"), "");
}

TEST_F(WidgetTreeTest, DarkThemeStyleTable) {
    EXPECT_EQ(tk()("ttk::style", "theme", "use"), "clam");
    struct Entry {
        std::string style, option, value;
    };
    const std::vector<Entry> entries{
        {".", "-background", "#1A1A1A"},
        {".", "-foreground", "white"},
        {"TFrame", "-background", "#1A1A1A"},
        {"TLabel", "-background", "#1A1A1A"},
        {"TLabel", "-foreground", "white"},
        {"TButton", "-background", "#40C4FF"},
        {"TButton", "-foreground", "black"},
        {"TButton", "-borderwidth", "0"},
        {"TCheckbutton", "-background", "#1A1A1A"},
        {"TCheckbutton", "-foreground", "white"},
        {"Horizontal.TScale", "-background", "#1A1A1A"},
        {"Horizontal.TScale", "-troughcolor", "#3a3a5e"},
    };
    // This form returns what was set on the named style itself and not what it would inherit from
    // ".". Repeated values, such as the background of TFrame, must therefore be set on each style
    // listed.
    for (const auto& e : entries)
        EXPECT_EQ(tk()("ttk::style", "configure", e.style, e.option), e.value) << e.style << " " << e.option;
}

TEST_F(WidgetTreeTest, OpacitySliderDrivesTheWindowOpacity) {
    const std::string slider = ".control.opacity";
    EXPECT_EQ(tk()("winfo", "class", slider), "TScale");
    EXPECT_EQ(tk()(slider, "cget", "-orient"), "horizontal");
    EXPECT_DOUBLE_EQ(std::stod(tk()(slider, "cget", "-from")), 0.1);
    EXPECT_DOUBLE_EQ(std::stod(tk()(slider, "cget", "-to")), 1.0);
    // The slider has to start at the end that matches a fully opaque window, or the first touch
    // would make the opacity jump.
    EXPECT_DOUBLE_EQ(std::stod(tk()(slider, "get")), 1.0);
    tk()("update");
    EXPECT_DOUBLE_EQ(std::stod(tk()("wm", "attributes", ".", "-alpha")), 1.0);

    struct Move {
        double to;
        double opacity;
    };
    // Values past the ends stay at the ends: never fully transparent.
    for (const Move& move :
         {Move{0.5, 0.5}, Move{0.0, 0.1}, Move{-3.0, 0.1}, Move{1.0, 1.0}, Move{7.0, 1.0}}) {
        SCOPED_TRACE(move.to);
        tk()(slider, "set", move.to);
        tk()("update", "idletasks");
        EXPECT_NEAR(std::stod(tk()("wm", "attributes", ".", "-alpha")), move.opacity, 1e-6);
    }
}

TEST_F(WidgetTreeTest, DraggingTheSliderToItsLeftEndLeavesOpacityPointOne) {
    const std::string slider = ".control.opacity";
    tk()("update");
    const int height = std::stoi(tk()("winfo", "height", slider));
    // The pointer goes down at the left end while the handle stands at the right, at the starting
    // value of 1.0. The motion then continues to 50 pixels outside the widget.
    tk()("event", "generate", slider, "<ButtonPress-1>", "-x", 1, "-y", height / 2);
    tk()("event", "generate", slider, "<B1-Motion>", "-x", -50, "-y", height / 2);
    tk()("event", "generate", slider, "<ButtonRelease-1>", "-x", -50, "-y", height / 2);
    tk()("update", "idletasks");
    // The end of the range is an exact value, not one worked out from a pixel, so the tolerance
    // can be tight.
    EXPECT_NEAR(std::stod(tk()("wm", "attributes", ".", "-alpha")), 0.1, 1e-6);
}

TEST_F(WidgetTreeTest, ExtraHeightGoesToThePanesAndWidthIsShared) {
    tk()("update");
    // Kept as text, since it is compared for equality alone; the pane height is a number because
    // 225 is added to it.
    const std::string control_height = tk()("winfo", "height", ".control");
    const int pane_height = std::stoi(tk()("winfo", "height", ".content"));
    tk()("wm", "geometry", ".", "900x1100");
    tk()("update");
    EXPECT_EQ(tk()("winfo", "height", ".control"), control_height);
    // The window grows from 875 to 1100 pixels, and the whole difference of 225 must go to the
    // panes.
    EXPECT_EQ(std::stoi(tk()("winfo", "height", ".content")), pane_height + 225);
    const int left = std::stoi(tk()("winfo", "width", ".content.left"));
    const int right = std::stoi(tk()("winfo", "width", ".content.right"));
    // An odd number of pixels cannot be halved evenly, so the panes may differ by one.
    EXPECT_NEAR(left, right, 1);
    // Of the 900 pixels, the outer padding of 5 on each side leaves 890, or at most 445 for each
    // of two equal panes. More than 400 shows that they really grew.
    EXPECT_GT(left, 400);
}

// What a person sees of the window on a screen of its own: dark panes and
// context box, the slider's trough on the left and its handle at the right
// end. The picture is kept for a person to look at.
TEST(WidgetTreeScreenTest, DarkPanesAndTheSliderAtItsRightEnd) {
    // The order of these declarations matters. The display must exist and be selected before the
    // interpreter opens its window, and destruction in reverse order takes down the window first,
    // then the interpreter, and the display last.
    PrivateDisplay display;
    DisplayOverride use(display.name());
    tk::Interp root;
    Services services;
    // An hour is far longer than the test, so work waiting for this delay does not start while the
    // pixels are read.
    services.startup_delay = std::chrono::hours(1);
    VorrelinGUI gui(root, std::move(services));
    // Gives the window time to be mapped and drawn; before that the screen would not show its
    // colours.
    root.run_events_for(std::chrono::milliseconds(300));
    root("update");

    // The colour on the screen at a point of `widget`, `x_part` and `y_part` of the way across and down.
    const auto colour_at = [&](const std::string& widget, double x_part, double y_part) {
        // Screen position of the widget plus a fraction of its size: a widget at x = 100 that is
        // 200 wide gives 150 for an x_part of 0.25. Fractions below 1 stay inside the widget.
        const int x = std::stoi(root("winfo", "rootx", widget)) +
                      static_cast<int>(std::stoi(root("winfo", "width", widget)) * x_part);
        const int y = std::stoi(root("winfo", "rooty", widget)) +
                      static_cast<int>(std::stoi(root("winfo", "height", widget)) * y_part);
        const auto rgb = screen_pixel(display.name(), x, y);
        // A pixel that cannot be read becomes "none", which equals no colour, so the equality
        // checks below fail with a readable message.
        return rgb ? colour_name(*rgb) : std::string("none");
    };
    for (const auto& box : {gui.transcription_text, gui.response_text, gui.context_text}) {
        SCOPED_TRACE(box);
        // The same colour as the widgets' #1A1A1A option; names made from pixels are compared in
        // lower case.
        EXPECT_EQ(colour_at(box, 0.5, 0.5), "#1a1a1a");
    }
    EXPECT_EQ(colour_at(".control", 0.01, 0.5), "#1a1a1a");  // the control area's own background

    const std::string slider = ".control.opacity";
    const int width = std::stoi(root("winfo", "width", slider));
    const int middle = std::stoi(root("winfo", "height", slider)) / 2;
    // "identify" names the part of the slider under a point. The handle must be four pixels from
    // the right edge and must not be four pixels from the left.
    EXPECT_NE(root(slider, "identify", width - 4, middle).find("slider"), std::string::npos);
    EXPECT_EQ(root(slider, "identify", 4, middle).find("slider"), std::string::npos);
    EXPECT_EQ(colour_at(slider, 0.25, 0.5), "#3a3a5e");  // the trough shows left of the handle
    // 1.0 - 4.0 / width turns the point four pixels from the right edge back into a fraction, so
    // this samples the handle found above.
    EXPECT_NE(colour_at(slider, 1.0 - 4.0 / width, 0.5), "#3a3a5e");

    const char* artifacts = std::getenv("VORRELIN_ARTIFACTS_DIR");
    // Without the environment variable the picture goes to the current directory.
    const std::filesystem::path dir = artifacts ? artifacts : std::filesystem::current_path().string();
    // The display is named in the command itself, so the picture is taken from the private screen.
    // The exit status is dropped because the picture is for viewing: a machine without the import
    // tool still passes.
    const std::string command = "DISPLAY=" + display.name() + " import -window root '" +
                                (dir / "window.png").string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

}  // namespace
}  // namespace vorrelin::testing
