// Operations whose real versions come with the transcript pane, the answer
// pane and the résumé / About controls. Until then they do nothing, except
// that the transcript hand-over already goes through the update queue and the
// trim timer keeps its period.

#include "window/vorrelin_gui.h"

namespace vorrelin {

void VorrelinGUI::update_transcription(const std::string& text) {
    if (text.empty()) return;
    gui_update_queue.try_put([this, text] { _update_display(text); });
}

void VorrelinGUI::_update_display(const std::string&) {}

void VorrelinGUI::trim_transcription() {}

void VorrelinGUI::_periodic_trim() {
    trim_transcription();
    root.after(std::chrono::milliseconds(10000), [this] { _periodic_trim(); });
}

void VorrelinGUI::clear_all() {}

void VorrelinGUI::generate_answer() {}

void VorrelinGUI::_update_response_streaming(const std::string&) {}

void VorrelinGUI::_prompt_for_manual_input() {}

void VorrelinGUI::upload_resume() {}

void VorrelinGUI::toggle_auto_answer() {}

void VorrelinGUI::show_about() {}

}  // namespace vorrelin
