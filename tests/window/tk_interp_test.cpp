// The Tk layer: words reach Tk literally, errors come back as exceptions,
// callbacks and timers, variables, the thread check and the removed `send`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "tests/window/tcl_payload.h"
#include "window/tk/interp.h"

namespace vorrelin::tk {
namespace {

// GoogleTest builds a new fixture object for each test, so widget paths such as .l and variables
// such as v can be reused without meeting leftovers.
class TkInterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
        // dereference an empty tk_.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (Xvfb)";
        tk_ = std::make_unique<Interp>();
    }
    std::unique_ptr<Interp> tk_;
};

// Texts with Tcl's special characters, as transcripts and file names may hold them.
class LiteralTextTest : public TkInterpTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LiteralTextTest, LabelAndTextBoxShowTheTextAsItIs) {
    const std::string text = GetParam();
    Interp& tk = *tk_;
    tk("ttk::label", ".l", "-text", text);
    EXPECT_EQ(tk(".l", "cget", "-text"), text);
    tk("text", ".t");
    tk(".t", "insert", "end", text);
    // A text widget keeps a line break of its own after its content; end-1c stops one character
    // before the end and leaves it out.
    EXPECT_EQ(tk(".t", "get", "1.0", "end-1c"), text);
    tk.set_var("v", text);
    EXPECT_EQ(tk.get_var("v"), text);
    Interp::Arguments seen;
    tk(tk.command("record", [&](const Interp::Arguments& args) { seen = args; }), text);
    EXPECT_EQ(seen, Interp::Arguments{text});
    tk("update");
    EXPECT_FALSE(testing::injected(tk)) << "a command inside the text ran";
}

// The lone braces and the backslashes are the hard cases: wrapping a word in braces works for
// balanced text but breaks on these.
INSTANTIATE_TEST_SUITE_P(SpecialCharacters, LiteralTextTest,
                         ::testing::Values(testing::tcl_payload, "[Interviewer]: " + testing::tcl_payload,
                                           "$env(HOME) and $::tcl_platform(os)", "unbalanced { brace",
                                           "closing } brace }}", "quote \" and \\ backslash",
                                           "multi\nline\ttext with ; semicolon\n" + testing::tcl_payload,
                                           ""));

struct UnicodeCase {
    const char* name;
    std::string text;
};

void PrintTo(const UnicodeCase& c, std::ostream* out) {
    *out << c.name;
}

// Characters whose UTF-8 differs from Tcl's own string form, or that a
// conversion could reorder or join.
class UnicodeTextTest : public TkInterpTest, public ::testing::WithParamInterface<UnicodeCase> {};

TEST_P(UnicodeTextTest, TextComesBackByteIdenticalFromEveryKindOfResult) {
    const std::string& text = GetParam().text;
    Interp& tk = *tk_;
    tk("text", ".t");
    tk(".t", "insert", "end", text);
    EXPECT_EQ(tk(".t", "get", "1.0", "end-1c"), text);
    // Asking for end includes the widget's own final line break. AllTogether already ends in one,
    // so two in a row must come back there.
    EXPECT_EQ(tk(".t", "get", "1.0", "end"), text + "\n") << "the line break after the text is kept";
    tk("ttk::label", ".l", "-text", text);
    EXPECT_EQ(tk(".l", "cget", "-text"), text);
    tk.set_var("v", text);
    EXPECT_EQ(tk.get_var("v"), text);
    EXPECT_EQ(tk.call_list({"list", text, text}), (std::vector<std::string>{text, text}));
    Interp::Arguments seen;
    tk(tk.command("record", [&](const Interp::Arguments& args) { seen = args; }), text, "after");
    EXPECT_EQ(seen, (Interp::Arguments{text, "after"}));
    // An exception's text is a C string: it ends at the first U+0000.
    const std::string error_text = text.substr(0, text.find('\0'));
    try {
        // For NulCharacter, error_text is just "before". Where a text has no U+0000, find gives
        // npos and substr keeps the whole of it.
        tk("error", text);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), error_text);
    }
    const std::string failing = tk.command("fail", [&](const Interp::Arguments&) { throw Error(text); });
    // catch takes a script, so the name is passed as a one-word list, which evaluates to that
    // command without arguments. It returns 1 for an error and leaves the error text in the
    // variable message.
    EXPECT_EQ(tk("catch", List{failing}, "message"), "1");
    EXPECT_EQ(tk.get_var("message"), error_text);
}

using namespace std::string_literals;

// The two texts with U+0000 need the s suffix: built from a plain literal, a std::string would end
// at the first one, and NulCharacter would shrink to "before".
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeTextTest,
    ::testing::Values(
        UnicodeCase{"Emoji", "grin \U0001F600 rocket \U0001F680"},
        UnicodeCase{"MathematicalBoldLetters", "\U0001D400\U0001D401 = \U0001D7CE"},
        UnicodeCase{"NulCharacter", "before\0after\0"s},
        UnicodeCase{"RightToLeft", "\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 (abc)"},
        UnicodeCase{"CombiningMark", "e\u0301 n\u0303 \u0915\u094D\u0937"},
        UnicodeCase{"AllTogether", "\U0001F600\0\u05E9\u05DC\u05D5\u05DD e\u0301 \U0001D400 [x] {\n"s}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TkInterpTest, TclsOwnFormsOfTextComeBackAsUtf8) {
    Interp& tk = *tk_;
    // Tcl keeps U+0000 as two bytes and U+1F600 as a surrogate pair.
    EXPECT_EQ(tk("format", "a%cb", 0), "a\0b"s);
    // The halves follow from UTF-16: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and lower ten bits 0x200 give 0xDE00. Side by side they have to be joined into one
    // four-byte character.
    EXPECT_EQ(tk("format", "%c%c", 0xD83D, 0xDE00), "\U0001F600");
    // Encoded alone, 0xD83D would be the three bytes ED A0 BD; the expected text has one
    // replacement character for each.
    EXPECT_EQ(tk("format", "%c", 0xD83D), "\uFFFD\uFFFD\uFFFD") << "half a pair is no UTF-8";
}

TEST_F(TkInterpTest, ListWordsStayWholeWords) {
    Interp& tk = *tk_;
    const auto items = tk.call_list({"list", List{"Segoe UI", 10}, List{"a b", "{", "$x"}});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(tk.call_list({"lindex", List{List{"Segoe UI", 10}}, 0}),
              (std::vector<std::string>{"Segoe UI", "10"}));
    EXPECT_EQ(tk.call_list({"lindex", List{List{"a b", "{", "$x"}}, 0}),
              (std::vector<std::string>{"a b", "{", "$x"}));
}

TEST_F(TkInterpTest, TclErrorsBecomeExceptionsWithTheResultText) {
    Interp& tk = *tk_;
    try {
        tk("no_such_command", "x");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("no_such_command"), std::string::npos) << error.what();
    }
    EXPECT_THROW(tk.get_var("never_set"), Error);
    // The interpreter is still usable afterwards.
    EXPECT_EQ(tk("string", "length", "abc"), "3");
}

TEST_F(TkInterpTest, SendIsGoneSoNoOtherClientCanRunCode) {
    Interp& tk = *tk_;
    EXPECT_EQ(tk("info", "commands", "send"), "");
    const std::string name = tk("tk", "appname");
    // winfo interps names the interpreters on the display that send could reach. Other Tk programs
    // may be listed there, so only this one's own name has to be absent.
    for (const auto& other : tk.call_list({"winfo", "interps"})) EXPECT_NE(other, name);
}

TEST_F(TkInterpTest, CommandsReceiveTheirWordsAndReportFailures) {
    Interp& tk = *tk_;
    Interp::Arguments seen;
    const std::string name = tk.command("record", [&](const Interp::Arguments& args) { seen = args; });
    tk(name, "one", "[two]", "{");
    EXPECT_EQ(seen, (Interp::Arguments{"one", "[two]", "{"}));

    // A plain std::runtime_error, not tk::Error, leaves the callable; it crosses Tcl as an error
    // result and reaches the C++ caller as Error with the same text.
    const std::string failing =
        tk.command("fail", [](const Interp::Arguments&) { throw std::runtime_error("it broke"); });
    try {
        tk(failing);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "it broke");
    }
    tk.delete_command(name);
    EXPECT_THROW(tk(name), Error);
}

struct SelfDeleteCase {
    const char* name;
    std::function<void(Interp& tk, const std::string& command)> remove;
};

void PrintTo(const SelfDeleteCase& c, std::ostream* out) {
    *out << c.name;
}

class SelfDeleteTest : public TkInterpTest, public ::testing::WithParamInterface<SelfDeleteCase> {};

TEST_P(SelfDeleteTest, ACommandDeletedWhileItRunsKeepsItsStateUntilItReturns) {
    Interp& tk = *tk_;
    std::string name;
    std::string seen;
    // The captured text lives inside the callable, on the heap: reading it
    // after the delete would read freed memory if the callable went at once.
    name = tk.command("self", [&tk, &name, &seen, remove = GetParam().remove,
                               state = std::string(64, 's')](const Interp::Arguments&) {
        // name is captured by reference because command() returns it only after the callable is
        // built; a copy would hold the still unassigned string.
        remove(tk, name);
        seen = state;
    });
    tk(name);
    EXPECT_EQ(seen, std::string(64, 's'));
    EXPECT_THROW(tk(name), Error);
}

// In Tcl, renaming a command to an empty name deletes it, so the first case removes the command
// without calling delete_command.
INSTANTIATE_TEST_SUITE_P(
    Ways, SelfDeleteTest,
    ::testing::Values(SelfDeleteCase{"Rename", [](Interp& tk, const std::string& c) { tk("rename", c, ""); }},
                      SelfDeleteCase{"DeleteCommand",
                                     [](Interp& tk, const std::string& c) { tk.delete_command(c); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TkInterpTest, AFailingButtonCommandShowsNothing) {
    Interp& tk = *tk_;
    const std::string failing =
        tk.command("fail", [](const Interp::Arguments&) { throw std::runtime_error("it broke"); });
    tk("ttk::button", ".b", "-command", failing);
    tk("pack", ".b");
    tk("update");
    // A background error: Tk would open its bgerror dialog unless it is ignored.
    tk("after", "0", List{".b", "invoke"});
    // Fired by the event loop, the invoke has no caller to hand its error to, unlike a direct
    // call, so Tcl reports it in the background while these events run. A dialog would show up as
    // a second child of the main window.
    tk.run_events_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tk("winfo", "children", "."), ".b");
}

TEST_F(TkInterpTest, TimersRunOnceInOrderAndNotAfterTheMainWindowIsGone) {
    Interp& tk = *tk_;
    std::vector<int> order;
    // Created in the order 30, 0, 10 ms, so the result 1, 2 shows that due time decides. The timer
    // that throws falls between the two and must not keep the later one from running.
    tk.after(std::chrono::milliseconds(30), [&] { order.push_back(2); });
    tk.after(std::chrono::milliseconds(0), [&] { order.push_back(1); });
    tk.after(std::chrono::milliseconds(10), [] { throw std::runtime_error("dropped"); });
    EXPECT_EQ(tk.pending_timer_delays().size(), 3u);
    tk.run_events_for(std::chrono::milliseconds(150));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(tk.pending_timer_delays().empty());

    tk.after(std::chrono::milliseconds(0), [&] { order.push_back(3); });
    tk.cancel_timers();
    // Armed after the cancelling and still waiting when the main window goes, so cancelled timers
    // and timers outlived by the window are tested apart.
    tk.after(std::chrono::milliseconds(20), [&] { order.push_back(4); });
    tk("destroy", ".");
    EXPECT_FALSE(tk.alive());
    tk.run_events_for(std::chrono::milliseconds(100));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(TkInterpTest, VariablesBindToWidgets) {
    Interp& tk = *tk_;
    BooleanVar flag(tk, false);
    StringVar choice(tk, "");
    tk("ttk::checkbutton", ".c", "-variable", flag.name());
    tk("ttk::combobox", ".x", "-textvariable", choice.name(), "-values", List{"a [b]", "c"});
    EXPECT_FALSE(flag.get());
    tk(".c", "invoke");
    EXPECT_TRUE(flag.get());
    choice.set("a [b]");
    EXPECT_EQ(tk(".x", "get"), "a [b]");
    tk(".x", "current", 1);
    EXPECT_EQ(choice.get(), "c");
    EXPECT_NE(flag.name(), choice.name());
}

TEST_F(TkInterpTest, CallsFromAnotherThreadAreRefused) {
    Interp& tk = *tk_;
    // std::launch::async forces a second thread. The default policy may defer the work until get()
    // and run it on this thread, where the call would be allowed.
    auto result = std::async(std::launch::async, [&] {
        try {
            tk("set", "x", "1");
        } catch (const WrongThread&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(result.get());
    EXPECT_THROW(tk.get_var("x"), Error);  // nothing was set
}

TEST(TkInterpStartTest, SeveralInterpretersOneAfterAnother) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    for (int i = 0; i < 3; ++i) {
        // Destroyed at the end of each pass, before the next one is built, so each interpreter has
        // to start up after another was torn down.
        Interp tk;
        tk("ttk::label", ".l", "-text", "x");
        tk("update");
        EXPECT_TRUE(tk.alive());
    }
}

}  // namespace
}  // namespace vorrelin::tk
