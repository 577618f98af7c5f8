// Operations whose real versions come with the dialogs and the résumé /
// About controls. Until then they do nothing.

#include "window/vorrelin_gui.h"

namespace vorrelin {

void VorrelinGUI::_prompt_for_manual_input() {}

}  // namespace vorrelin
