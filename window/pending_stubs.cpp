// Operations whose real versions come with the answer pane, the dialogs and
// the résumé / About controls. Until then they do nothing.

#include "window/vorrelin_gui.h"

namespace vorrelin {

void VorrelinGUI::generate_answer() {}

void VorrelinGUI::_update_response_streaming(const std::string&) {}

void VorrelinGUI::_prompt_for_manual_input() {}

void VorrelinGUI::upload_resume() {}

void VorrelinGUI::toggle_auto_answer() {}

void VorrelinGUI::show_about() {}

}  // namespace vorrelin
