// The service keys never reach the screen or the process's output, even when
// a service sends one back: the language-model service over real HTTPS quotes
// the key it was sent, and the window's other exits get keys in their text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answers/gemini_reply.h"
#include "tests/fakes/llm_fake_service.h"
#include "tests/support/fake_keys.h"
#include "tests/support/test_environment.h"
#include "tests/window/window_fakes.h"

namespace vorrelin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sends service keys through the window's outputs and checks that the mark comes out instead. The
// echo tests run a whole answer request against an HTTPS fake that writes the key it received into
// its reply, with standard output and error captured meanwhile. Their expected text comes from the
// program's own reply reader, fed the same reply with the keys already replaced. The exit tests
// skip the service and hand both keys to the status line, the transcript pane and the answer pane.
// An hour's start-up delay keeps the start-up worker idle in both.
const std::string speech_key = fake_speech_key();
const std::string model_key = fake_model_key();
// Taken from KeyHider itself, so the expected texts follow if the mark changes.
const std::string mark(KeyHider::mark);
// The fake service puts the key it was sent wherever this stands.
const std::string echoed_key = "@ECHOED-KEY@";

// Needs a non-empty `what`: an empty one is found at every position, and the text would grow
// without end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // Moving on by the length of `with` steps over the text just put in, so a replacement that
    // contains `what` is not replaced again.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// What the user may see of a text the service sent: every key as the mark.
std::string as_shown(const std::string& sent) {
    // The model key needs no replacement of its own, because the cases write it only as
    // echoed_key; the speech key stands in them literally.
    return replace_all(replace_all(sent, echoed_key, mark), speech_key, mark);
}

// Looks for both keys whichever one the case used. On failure the message prints the text, so call
// it only after captured output has been released.
void expect_no_key(const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find(model_key), std::string::npos) << where << " holds the model key: " << text;
    EXPECT_EQ(text.find(speech_key), std::string::npos) << where << " holds the speech key: " << text;
}

// Whatever this process writes to standard output and standard error, from
// any thread, until release().
class CapturedOutput {
public:
    // Redirects the descriptors rather than the stream buffers, which also catches C stdio and
    // libraries that write to descriptor 1 or 2 directly. Both descriptors then share one file
    // offset, so output and error follow each other in the file instead of overwriting.
    CapturedOutput() : file_(std::tmpfile()) {
        if (file_ == nullptr) throw std::runtime_error("no temporary file");
        // Text buffered before the capture must leave now, or it would land in the file later and
        // count as captured.
        flush_all();
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Puts the real output back when a test leaves early without calling release(). The file is
    // closed last because release() still reads it.
    ~CapturedOutput() {
        if (saved_out_ >= 0) release();
        std::fclose(file_);
    }
    // A copy would close the same file and the same saved descriptors a second time.
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Ends the capture and returns what was written. Meant to be called once, since it gives up
    // the saved descriptors.
    std::string release() {
        // Has to come before the descriptors are restored, otherwise text still in the buffers
        // would go to the real output and be missing from the result.
        flush_all();
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        // Tells the destructor that the output is already restored.
        saved_out_ = saved_err_ = -1;
        std::string written;
        char buffer[4096];
        // Reads by absolute position, since the file's own offset stands at the end after the
        // writes. With 5000 bytes captured, the reads start at 0, 4096 and 5000, and the last
        // returns 0 and ends the loop.
        for (ssize_t got;
             (got = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(written.size()))) > 0;)
            written.append(buffer, static_cast<std::size_t>(got));
        return written;
    }

private:
    // The C++ streams go first because they may pass their text on to stdio's buffers, which
    // fflush(nullptr) then empties for all open output streams.
    static void flush_all() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }

    std::FILE* file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

class KeyHidingTest : public GuiTest {
protected:
    // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves that one out.
    std::string text_of(const std::string& widget) { return tk()(widget, "get", "1.0", "end-1c"); }
};

// One reply of the fake service: HTTP status, reason phrase and body. Reason and body may hold
// echoed_key or the speech key.
struct EchoCase {
    const char* name;
    long status;
    std::string reason;
    std::string body;
};

void PrintTo(const EchoCase& c, std::ostream* out) {
    *out << c.name;
}

// The error piece the user sees for a reply, in the form every error takes,
// or the answer.
std::string shown_for(const EchoCase& c) {
    // The keys are replaced before parsing here, so the test demands that the window shows the
    // same text as if the service had never sent a key. A reply without an answer gives an empty
    // text.
    try {
        return read_generate_content_reply(c.status, as_shown(c.reason), as_shown(c.body)).value_or("");
    } catch (const std::exception& error) {
        return std::string("Error: ") + error.what();
    }
}

class ServiceEchoTest : public KeyHidingTest, public ::testing::WithParamInterface<EchoCase> {
protected:
    void SetUp() override {
        KeyHidingTest::SetUp();
        // Skipping leaves out the test body, but TearDown still runs; unsetting a variable that
        // was not set does no harm.
        if (!have_environment("VORRELIN_TEST_CA_DIR")) GTEST_SKIP() << "VORRELIN_TEST_CA_DIR is not set";
        // Lets the client accept the fake service's certificate. It is set before the test body
        // creates the client.
        setenv("SSL_CERT_FILE", test_ca_file("ca.pem").c_str(), 1);
    }
    void TearDown() override {
        KeyHidingTest::TearDown();
        unsetenv("SSL_CERT_FILE");
    }
};

TEST_P(ServiceEchoTest, TheReplyIsShownWithTheMarkAndTheKeyIsNowhere) {
    const EchoCase& c = GetParam();
    FakeLanguageModelService service(
        json{{"status", c.status}, {"reason", c.reason}, {"body", c.body}, {"echo_key_as", echoed_key}});
    Services services;
    services.deepgram_api = speech_key;
    services.gemini_api = model_key;
    services.language_model_client_factory = gemini_client_factory(service.address());
    services.startup_delay = std::chrono::hours(1);
    make_gui(std::move(services));
    // Creates the client on this thread, so it exists when the answer is requested below.
    gui()._initialize_apis();  // the start-up worker's step, here and now
    ASSERT_TRUE(gui().gemini_client.load());
    tk()(gui().transcription_text, "insert", "end", "[Interviewer]: Why us?\n");

    // Starts only now, to hold the output of the request and little else.
    CapturedOutput output;
    gui().generate_answer();
    const bool finished = finish_answer();
    // Released before the first assertion, so that failure messages reach the real output. The
    // result of finish_answer() waits in `finished` for the same reason.
    const std::string written = output.release();
    ASSERT_TRUE(finished);

    // Proves that the real key went out and could be echoed; without this the checks below could
    // pass with no key in play.
    EXPECT_EQ(service.next_request().header_values("x-goog-api-key"), std::vector<std::string>{model_key});
    const std::string pane = text_of(gui().response_text);
    EXPECT_EQ(pane, shown_for(c));
    // Guards against a pane that is free of keys merely because the echoed part was dropped.
    EXPECT_NE(pane.find(mark), std::string::npos);
    expect_no_key("the answer pane", pane);
    expect_no_key("the status line", status());
    expect_no_key("standard output and error", written);
}

// A reply whose answer is `text`.
std::string answer_body(const std::string& text) {
    // The nesting is candidates[0].content.parts[0].text, with the role beside the parts.
    return json{
        {"candidates",
         json::array({{{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}}}})}}
        .dump();
}

// The key stands at three depths: inside a sentence, as a value in a nested object, and as an
// array element beside an ordinary string.
const std::string refused_key_body =
    json{{"error",
          {{"code", 400},
           {"message", "API key not valid. Please pass a valid API key: " + echoed_key},
           {"status", "INVALID_ARGUMENT"},
           {"details", json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                     {"reason", "API_KEY_INVALID"},
                                     {"metadata",
                                      {{"service", "generativelanguage.googleapis.com"},
                                       {"request",
                                        {{"headers", {{"x-goog-api-key", echoed_key}}},
                                         {"keys", json::array({echoed_key, "other"})}}}}}}})}}}}
        .dump();

// Answers are cut into pieces of 50 characters: each key here spans two.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceEchoTest,
    ::testing::Values(EchoCase{"KeyInTheMessageAndDeepInTheDetails", 400, "Bad Request", refused_key_body},
                      EchoCase{"KeyInTheReasonPhrase", 403, "Forbidden for " + echoed_key, "access denied"},
                      EchoCase{"SpeechKeyInTheDetails", 500, "Internal Server Error",
                               json{{"error", {{"message", "upstream said " + speech_key}}}}.dump()},
                      EchoCase{"KeyInAnAnswerAcrossTwoPieces", 200, "OK",
                               answer_body(std::string(40, 'a') + echoed_key + " end")},
                      EchoCase{"SpeechKeyInAnAnswerAcrossTwoPieces", 200, "OK",
                               answer_body(std::string(30, 'a') + speech_key + " end")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ExitCase {
    const char* name;
    std::function<void(VorrelinGUI& gui)> show;  // puts both keys into the text shown
    // Reads the text back from the widget, so the check covers what is on screen and not what was
    // passed in.
    std::function<std::string(tk::Interp& tk, VorrelinGUI& gui)> shown;
    std::string expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowExitTest : public KeyHidingTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(WindowExitTest, KeysInTheTextShowAsTheMark) {
    const ExitCase& c = GetParam();
    Services services;
    services.deepgram_api = speech_key;
    services.gemini_api = model_key;
    services.startup_delay = std::chrono::hours(1);
    make_gui(std::move(services));
    c.show(gui());
    // Brings updates queued by the cases' threads to the widgets. Those threads are joined inside
    // `show`, so their updates are already posted.
    gui().process_gui_updates();
    EXPECT_EQ(c.shown(tk(), gui()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, WindowExitTest,
    ::testing::Values(
        ExitCase{"StatusLine",
                 [](VorrelinGUI& gui) {
                     // As a worker would post it.
                     std::thread([&gui] {
                         gui.post_status("Error applying audio settings: " + speech_key + " " + model_key);
                     }).join();
                 },
                 [](tk::Interp& tk, VorrelinGUI& gui) { return tk(gui.status_label, "cget", "-text"); },
                 "Error applying audio settings: " + mark + " " + mark},
        ExitCase{"TranscriptPane",
                 [](VorrelinGUI& gui) {
                     std::thread([&gui] {
                         // The expected text ends in a newline although only Tk's own is cut off:
                         // the pane ends each entry with one.
                         gui.update_transcription("[Interviewer]: " + speech_key + " and " + model_key);
                     }).join();
                 },
                 [](tk::Interp& tk, VorrelinGUI& gui) {
                     return tk(gui.transcription_text, "get", "1.0", "end-1c");
                 },
                 "[Interviewer]: " + mark + " and " + mark + "\n"},
        ExitCase{
            "AnswerPane",
            [](VorrelinGUI& gui) {
                // The keys touch with nothing between them, and each must still become a mark of
                // its own.
                gui._update_response_streaming("Error generating response: " + model_key + speech_key);
            },
            [](tk::Interp& tk, VorrelinGUI& gui) { return tk(gui.response_text, "get", "1.0", "end-1c"); },
            "Error generating response: " + mark + mark}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vorrelin::testing
