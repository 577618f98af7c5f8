// The layout values of the two dialogs, read back from Tk as placed: the
// window size given to the window manager and each widget's packing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/window/user_input.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

// Opens each dialog through the program's own entry points, lets Tk lay it out, and compares what
// Tk reports with fixed values. Both tests take the single open dialog, look up its widgets by
// class and caption, check the packing order, then hand rows of expected options to one shared
// checker. The helpers share only the interpreter and window of the base fixture, so the dialog
// has to be open before a lookup. Pending events are handled before the size is read, because Tk
// settles a window's geometry there.
class DialogLayoutTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        Services s;
        s.startup_delay = std::chrono::hours(1);
        make_gui(std::move(s));
    }
    // Any count but one is recorded as a failure without ending the test. With no dialog the
    // result is "", which the callers stop on.
    std::string only_dialog() {
        const auto dialogs = open_dialogs(tk());
        EXPECT_EQ(dialogs.size(), 1u);
        return dialogs.empty() ? std::string() : dialogs.front();
    }
    // `pack info` answers with a flat list of alternating names and values: "-side top -padx 10"
    // becomes {-side: top, -padx: 10}.
    std::map<std::string, std::string> packing(const std::string& widget) {
        const auto words = tk().call_list({"pack", "info", widget});
        std::map<std::string, std::string> options;
        for (std::size_t i = 0; i + 1 < words.size(); i += 2) options[words[i]] = words[i + 1];
        return options;
    }
    std::string parent(const std::string& widget) { return tk()("winfo", "parent", widget); }

    struct Packed {
        std::string what;
        std::string widget;
        std::map<std::string, std::string> options;  // those that must have these values
    };
    // The ASSERT leaves only this function: a missing widget drops the remaining rows, but the
    // calling test goes on. An option Tk did not report reads as "" and so shows up as a mismatch.
    void expect_packing(const std::vector<Packed>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            ASSERT_FALSE(row.widget.empty());
            auto options = packing(row.widget);
            for (const auto& [option, value] : row.options) EXPECT_EQ(options[option], value) << option;
        }
    }
};

TEST_F(DialogLayoutTest, ManualQuestionDialog) {
    gui().text_only_mode = true;
    gui().generate_answer();
    const std::string dialog = only_dialog();
    ASSERT_FALSE(dialog.empty());
    tk()("update");
    // The geometry reads WIDTHxHEIGHT+X+Y. Eight characters cover the size and the plus sign,
    // leaving out the position, which the window manager may choose.
    EXPECT_EQ(tk()("wm", "geometry", dialog).substr(0, 8), "500x300+");

    const std::string label = find_widget(tk(), dialog, "TLabel", "Enter interviewer's question:");
    // The text box is packed inside a container, so the container's packing in the dialog is what
    // counts.
    const std::string input = parent(find_widget(tk(), dialog, "Text"));
    const std::string submit = find_widget(tk(), dialog, "TButton", "Submit");
    const std::string cancel = find_widget(tk(), dialog, "TButton", "Cancel");
    const std::string row = parent(submit);
    EXPECT_EQ(tk().call_list({"pack", "slaves", dialog}), (std::vector<std::string>{label, input, row}));
    EXPECT_EQ(tk().call_list({"pack", "slaves", row}), (std::vector<std::string>{submit, cancel}));
    const std::map<std::string, std::string> centred{
        {"-side", "top"}, {"-fill", "none"}, {"-expand", "0"}, {"-anchor", "center"}};
    // `merge` skips keys that are already present, so `more` can add options but not override one.
    auto with = [](std::map<std::string, std::string> options, std::map<std::string, std::string> more) {
        options.merge(more);
        return options;
    };
    // Tk reports unequal padding as a pair, top first ("10 5"), and equal padding as one number
    // ("10").
    expect_packing({
        {"label: 10 above, 5 below", label, with(centred, {{"-padx", "0"}, {"-pady", "10 5"}})},
        {"text box: fills, 10 left and right, 5 above and below",
         input,
         {{"-side", "top"}, {"-fill", "both"}, {"-expand", "1"}, {"-padx", "10"}, {"-pady", "5"}}},
        {"button row: 10 above and below", row, with(centred, {{"-padx", "0"}, {"-pady", "10"}})},
        {"Submit", submit, {{"-side", "left"}, {"-padx", "10"}, {"-pady", "0"}, {"-fill", "none"}}},
        {"Cancel", cancel, {{"-side", "left"}, {"-padx", "10"}, {"-pady", "0"}, {"-fill", "none"}}},
    });
}

TEST_F(DialogLayoutTest, AboutBox) {
    tk()(gui().help_menu, "invoke", "About");
    const std::string about = only_dialog();
    ASSERT_FALSE(about.empty());
    tk()("update");
    EXPECT_EQ(tk()("wm", "geometry", about).substr(0, 8), "300x200+");

    const std::string label = find_widget(tk(), about, "TLabel");
    const std::string ok = find_widget(tk(), about, "TButton", "OK");
    EXPECT_EQ(tk().call_list({"pack", "slaves", about}), (std::vector<std::string>{label, ok}));
    expect_packing({
        {"text: 20 above and below",
         label,
         {{"-side", "top"}, {"-fill", "none"}, {"-anchor", "center"}, {"-padx", "0"}, {"-pady", "20"}}},
        {"OK: 10 above and below",
         ok,
         {{"-side", "top"}, {"-fill", "none"}, {"-anchor", "center"}, {"-padx", "0"}, {"-pady", "10"}}},
    });
}

}  // namespace
}  // namespace vorrelin::testing
