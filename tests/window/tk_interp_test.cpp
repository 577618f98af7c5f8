// The Tk layer: words reach Tk literally, errors come back as exceptions,
// callbacks and timers, variables, the thread check and the removed `send`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "window/tk/interp.h"

namespace vorrelin::tk {
namespace {

class TkInterpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need an X display (Xvfb)";
        tk_ = std::make_unique<Interp>();
    }
    std::unique_ptr<Interp> tk_;
};

// Texts with Tcl's special characters, as transcripts and file names may hold them.
class LiteralTextTest : public TkInterpTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LiteralTextTest, LabelAndTextBoxShowTheTextAsItIs) {
    const std::string marker = "/tmp/vorrelin-tk-literal-" + std::to_string(getpid());
    std::filesystem::remove(marker);
    std::string text = GetParam();
    const auto at = text.find("MARKER");
    if (at != std::string::npos) text.replace(at, 6, marker);

    Interp& tk = *tk_;
    tk("ttk::label", ".l", "-text", text);
    EXPECT_EQ(tk(".l", "cget", "-text"), text);
    tk("text", ".t");
    tk(".t", "insert", "end", text);
    EXPECT_EQ(tk(".t", "get", "1.0", "end-1c"), text);
    tk.set_var("v", text);
    EXPECT_EQ(tk.get_var("v"), text);
    tk("update");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a command inside the text ran";
}

INSTANTIATE_TEST_SUITE_P(SpecialCharacters, LiteralTextTest,
                         ::testing::Values("[exec touch MARKER]", "$env(HOME) and $::tcl_platform(os)",
                                           "unbalanced { brace", "closing } brace }}",
                                           "quote \" and \\ backslash",
                                           "[Interviewer]: what is {this}? [exec touch MARKER]",
                                           "multi\nline\ttext with ; semicolon", ""));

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
    for (const auto& other : tk.call_list({"winfo", "interps"})) EXPECT_NE(other, name);
}

TEST_F(TkInterpTest, CommandsReceiveTheirWordsAndReportFailures) {
    Interp& tk = *tk_;
    Interp::Arguments seen;
    const std::string name = tk.command("record", [&](const Interp::Arguments& args) { seen = args; });
    tk(name, "one", "[two]", "{");
    EXPECT_EQ(seen, (Interp::Arguments{"one", "[two]", "{"}));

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

TEST_F(TkInterpTest, AFailingButtonCommandShowsNothing) {
    Interp& tk = *tk_;
    const std::string failing =
        tk.command("fail", [](const Interp::Arguments&) { throw std::runtime_error("it broke"); });
    tk("ttk::button", ".b", "-command", failing);
    tk("pack", ".b");
    tk("update");
    // A background error: Tk would open its bgerror dialog unless it is ignored.
    tk("after", "0", List{".b", "invoke"});
    tk.run_events_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tk("winfo", "children", "."), ".b");
}

TEST_F(TkInterpTest, TimersRunOnceInOrderAndNotAfterTheMainWindowIsGone) {
    Interp& tk = *tk_;
    std::vector<int> order;
    tk.after(std::chrono::milliseconds(30), [&] { order.push_back(2); });
    tk.after(std::chrono::milliseconds(0), [&] { order.push_back(1); });
    tk.after(std::chrono::milliseconds(10), [] { throw std::runtime_error("dropped"); });
    EXPECT_EQ(tk.pending_timer_delays().size(), 3u);
    tk.run_events_for(std::chrono::milliseconds(150));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(tk.pending_timer_delays().empty());

    tk.after(std::chrono::milliseconds(0), [&] { order.push_back(3); });
    tk.cancel_timers();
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
        Interp tk;
        tk("ttk::label", ".l", "-text", "x");
        tk("update");
        EXPECT_TRUE(tk.alive());
    }
}

}  // namespace
}  // namespace vorrelin::tk
