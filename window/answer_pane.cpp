// Answer requests: one at a time, from the end of the transcript, answered
// on the answer pool and shown piece by piece in the answer pane.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_text.h"
#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {

constexpr std::size_t recent_lines = 10;
constexpr std::string_view placeholder = "Generating response...";
constexpr std::string_view no_generator = "API not connected. Please restart the application.";

// Length of the line break that starts at `text[at]`, or 0. The breaks are
// those of the toolkit's line splitting: \n, \r, \r\n, \v, \f, \x1c to \x1e,
// U+0085, U+2028 and U+2029.
std::size_t line_break_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    switch (byte(at)) {
        case '\r':
            return byte(at + 1) == '\n' ? 2 : 1;
        case '\n':
        case '\v':
        case '\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
            return 1;
        case 0xC2:
            return byte(at + 1) == 0x85 ? 2 : 0;
        case 0xE2:
            return byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9) ? 3 : 0;
        default:
            return 0;
    }
}

// Lines without their breaks; a break at the very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t length = line_break_at(text, at)) {
            lines.push_back(text.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The last lines of the pane's text, trimmed as a whole, joined by "\n".
std::string recent_transcript(std::string_view pane) {
    const auto lines = split_lines(trim_unicode_white_space(pane));
    const std::size_t first = lines.size() > recent_lines ? lines.size() - recent_lines : 0;
    std::string text;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

void VorrelinGUI::generate_answer() {
    if (generating_response.exchange(true)) return;
    try {
        const std::string text = recent_transcript(root(transcription_text, "get", "1.0", "end-1c"));
        if (text.empty()) {
            if (text_only_mode) _prompt_for_manual_input();
            generating_response = false;
            return;
        }
        _set_status("Status: Generating Response");
        root(response_text, "delete", "1.0", "end");
        root(response_text, "insert", "end", std::string(placeholder) + "\n\n");
        company_background =
            std::string(trim_unicode_white_space(root(context_text, "get", "1.0", "end-1c")));
        std::string additional_context =
            "Resume: " + resume_text + "\n\nCompany Background & Role: " + company_background;
        executor.submit(stream_response(text, std::move(additional_context)));
    } catch (...) {
        // What was already shown stays; only the guard is given back.
        generating_response = false;
    }
}

std::function<void()> VorrelinGUI::stream_response(std::string text, std::string additional_context) {
    // Each step is short and runs under the gate; after the window object is
    // gone the steps do nothing, while the wait for the service is outside it.
    auto load_generator = answer_gate_.wrap(
        [this](std::shared_ptr<const GeminiClient>& generator) { generator = gemini_client.load(); });
    auto post_piece = answer_gate_.wrap([this](const std::string& piece) {
        gui_update_queue.try_put([this, piece] { _update_response_streaming(piece); });
    });
    auto finish = answer_gate_.wrap([this] {
        generating_response = false;
        post_status("Status: Ready");
    });
    return [text = std::move(text), additional_context = std::move(additional_context),
            load_generator = std::move(load_generator), post_piece = std::move(post_piece),
            finish = std::move(finish)] {
        try {
            try {
                std::shared_ptr<const GeminiClient> generator;
                load_generator(generator);
                if (generator) {
                    AnswerStream stream = generator->generate_response_stream(text, additional_context);
                    while (std::optional<std::string> piece = stream.next()) post_piece(*piece);
                } else {
                    post_piece(std::string(no_generator));
                }
            } catch (const std::exception& error) {
                post_piece(std::string("Error generating response: ") + error.what());
            } catch (...) {
                post_piece(std::string("Error generating response: unknown error"));
            }
        } catch (...) {
            // Even the error could not be posted; the guard is still given back.
        }
        finish();
    };
}

void VorrelinGUI::_update_response_streaming(const std::string& piece) {
    const std::string first_line = root(response_text, "get", "1.0", "2.0");
    if (trim_unicode_white_space(first_line) == placeholder) root(response_text, "delete", "1.0", "end");
    // Error texts may quote what a service or a library sent back.
    root(response_text, "insert", "end", hide_keys(piece));
    root(response_text, "see", "end");
}

}  // namespace vorrelin
