// The transcript pane: lines from both sessions, grouped by speaker, the
// automatic answer trigger, the periodic trim and "Clear".

#include <string>
#include <string_view>

#include "window/vorrelin_gui.h"

namespace vorrelin {

namespace {

constexpr std::string_view role_end = "]: ";
constexpr long kept_lines = 100;

std::string_view strip_brackets(std::string_view part) {
    const auto first = part.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    const auto last = part.find_last_not_of("[]");
    return part.substr(first, last - first + 1);
}

}  // namespace

void VorrelinGUI::update_transcription(const std::string& text) {
    if (text.empty()) return;
    // Called on a session's worker: hand over only, the pane is the interface thread's.
    gui_update_queue.try_put([this, text] { _update_display(text); });
}

void VorrelinGUI::_update_display(const std::string& line) {
    if (line.empty()) return;
    // The line is the speech service's text.
    const std::string text = hide_keys(line);

    std::optional<std::string> current_speaker;
    std::string_view message = text;
    if (text.front() == '[') {
        if (const auto split = text.find(role_end); split != std::string::npos) {
            current_speaker = std::string(strip_brackets(std::string_view(text).substr(0, split)));
            message = std::string_view(text).substr(split + role_end.size());
        }
    }

    // Untagged text has no speaker of its own: it is shown as it is and leaves
    // the speaker run alone.
    if (current_speaker && current_speaker != last_speaker) {
        if (last_speaker) root(transcription_text, "insert", "end", "\n");
        root(transcription_text, "insert", "end",
             "[" + *current_speaker + "]: " + std::string(message) + "\n");
        last_speaker = current_speaker;
    } else {
        root(transcription_text, "insert", "end", std::string(message) + "\n");
    }
    root(transcription_text, "see", "end");

    if (auto_answer_enabled.get() && text.find_first_of("?.!") != std::string::npos) generate_answer();
}

void VorrelinGUI::trim_transcription() {
    // The line of "end-1c" is the pane's last line: what follows its final newline.
    const std::string last = root(transcription_text, "index", "end-1c");
    const long lines = std::stol(last.substr(0, last.find('.')));
    if (lines > kept_lines) {
        root(transcription_text, "delete", "1.0", std::to_string(lines - kept_lines) + ".0");
    }
}

void VorrelinGUI::_periodic_trim() {
    trim_transcription();
    root.after(std::chrono::milliseconds(10000), [this] { _periodic_trim(); });
}

void VorrelinGUI::clear_all() {
    root(transcription_text, "delete", "1.0", "end");
    root(response_text, "delete", "1.0", "end");
    _set_status("Status: Ready");
}

}  // namespace vorrelin
